/*
 * Keeps the named loggers whose level can be changed at run time, under one mutex. Register fills
 * the slots. ChangeLevel validates the name and the level, copies the target pointers under the
 * lock, and sets the levels after releasing it. Main() is a separate logger that is created on
 * first use.
 */
#include "logging/registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::logging {
namespace {

struct Registry {
  std::mutex mu;  // guards the slots below
  std::shared_ptr<Logger> main;
  std::shared_ptr<Logger> http;
  std::vector<std::shared_ptr<Logger>> commands;
};

// A function-local static, built on the first call, so registration works even during static
// initialisation.
Registry& Loggers() {
  static Registry r;
  return r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Logger& Main() {
  // Never destroyed: workers may still log while the process exits.
  static Logger* main = new Logger();
  return *main;
}

void Register(std::string_view name, std::shared_ptr<Logger> logger) {
  auto& r = Loggers();
  std::lock_guard lock(r.mu);
  const std::string n = Lower(name);
  // Any other name is ignored without an error.
  if (n == "main")
    r.main = std::move(logger);
  else if (n == "http")
    r.http = std::move(logger);
  else if (n == "commands")
    r.commands.push_back(std::move(logger));
}

verrors::Error ChangeLevel(std::string_view name, std::string_view level) {
  const std::string n = Lower(name);
  if (n != "main" && n != "http" && n != "commands") {
    return verrors::VelmorError::New()
        .Type(verrors::kWrongType)
        .Messagef("Wrong log type: %s", name);
  }
  auto parsed = ParseLevel(level);
  if (!parsed) {
    return verrors::VelmorError::New()
        .Type(verrors::kWrongLevel)
        .Messagef("unable to parse log level: %s", parsed.error().String());
  }
  // The targets are copied so that SetLevel runs outside r.mu, and the shared_ptrs keep the
  // loggers alive even if Register replaces a slot meanwhile.
  std::vector<std::shared_ptr<Logger>> targets;
  {
    auto& r = Loggers();
    std::lock_guard lock(r.mu);
    if (n == "main")
      targets = {r.main};
    else if (n == "http")
      targets = {r.http};
    else
      targets = r.commands;
  }
  for (const auto& logger : targets) {
    // An empty slot, such as "http" before registration, is skipped, and the call still succeeds.
    if (logger) logger->SetLevel(*parsed);
  }
  return {};
}

}  // namespace velmor::logging
