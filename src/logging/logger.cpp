#include "logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velmor::logging {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger::Logger()
    : formatter_{.colors = ::isatty(STDERR_FILENO) == 1},
      writer_(WriteStderr),
      exit_([](int code) { std::_Exit(code); }) {}

void Logger::SetFormatter(TextFormatter formatter) {
  std::lock_guard lock(mu_);
  formatter_ = formatter;
}

TextFormatter Logger::Formatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetOutput(Writer writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  auto hooks = std::make_shared<Hooks>(*hooks_);
  hooks->push_back(std::move(hook));
  hooks_ = std::move(hooks);
}

namespace {
// Set while this thread fires a logger's sinks. A sink that logs (the database
// pool reporting a lost connection, say) must not re-enter the sinks under the
// logger's lock; such an entry goes to the output alone.
thread_local bool firing_sinks = false;

verrors::Error FireGuarded(Hook& hook, const Entry& entry) {
  try {
    return hook.Fire(entry);
  } catch (const std::exception& e) {
    return verrors::Error::Plain(e.what());
  } catch (...) {
    return verrors::Error::Plain("unknown fault in log sink");
  }
}
}  // namespace

void Logger::Write(Entry entry, Level level, std::string message) {
  if (!IsLevelEnabled(level)) return;
  entry.level_ = level;
  entry.message_ = std::move(message);
  if (entry.time_.IsZero()) entry.time_ = util::Time::Now();
  if (firing_sinks) {
    WriteStderr(FormatText(entry, TextFormatter{}));
    return;
  }
  std::lock_guard write(write_mu_);
  std::shared_ptr<const Hooks> hooks;
  Writer writer;
  {
    std::lock_guard lock(mu_);
    entry.format_ = formatter_;
    hooks = hooks_;
    writer = writer_;
  }
  firing_sinks = true;
  for (const auto& hook : *hooks) {
    const auto levels = hook->Levels();
    if (std::ranges::find(levels, level) == levels.end()) continue;
    if (auto err = FireGuarded(*hook, entry)) {
      WriteStderr(util::Sprintf("Failed to fire hook: %v\n", err.String()));
      break;
    }
  }
  firing_sinks = false;
  try {
    writer(FormatText(entry, entry.format_));
  } catch (...) {
    // An output that fails loses this line; logging never fails its caller.
  }
}

void Logger::Exit(int code) {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  exit(code);
  std::_Exit(code);  // an exit function that returns still ends the process
}

void Entry::Log(Level level, std::string message) const {
  logger_->Write(*this, level, std::move(message));
}

void Entry::Fatal(std::string message) const {
  logger_->Write(*this, Level::kFatal, std::move(message));
  logger_->Exit(1);
}

void Entry::Panic(std::string message) const {
  logger_->Write(*this, Level::kPanic, message);
  throw PanicError(message);
}

}  // namespace velmor::logging
