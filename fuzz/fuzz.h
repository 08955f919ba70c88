#pragma once
// What every fuzz target shares: loggers that format each line but write it
// nowhere, a private scratch directory, and a reader that takes typed pieces
// off the input. A target includes this and defines LLVMFuzzerTestOneInput.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "logging/registry.h"
#include "request/request.h"

namespace velmor::fuzz {

// Once per process. Loggers stay at trace level, so that every log line the
// code under test writes about the input is formatted; host programs are
// looked up in an empty directory, so nothing found on the search path runs.
inline void Setup() {
  static const bool done = [] {
    auto discard = [](std::string_view) {};
    logging::Main().SetOutput(discard);
    logging::Main().SetLevel(logging::Level::kTrace);
    auto http = std::make_shared<logging::Logger>();
    http->SetOutput(discard);
    http->SetLevel(logging::Level::kTrace);
    request::SetLogger(http);
    static char dir[] = "/tmp/velmor-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    // The engine runs each input in a new process: each removes its own.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    ::setenv("TMPDIR", dir, 1);
    const std::string empty = std::string(dir) + "/no-programs";
    std::filesystem::create_directory(empty);
    ::setenv("PATH", empty.c_str(), 1);
    return true;
  }();
  (void)done;
}

// The private directory Setup made (TMPDIR).
inline std::string ScratchDir() { return std::getenv("TMPDIR"); }

// Writes `data` to `name` in the scratch directory; returns its path.
inline std::string WriteScratchFile(std::string_view name, std::string_view data) {
  const std::string path = ScratchDir() + "/" + std::string(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
  return path;
}

// Takes pieces off the front of the input; past its end every piece is empty
// or zero, so a target never needs to test the length.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // At most `n` bytes.
  std::string_view Bytes(std::size_t n) {
    const auto piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  // Up to (not including) the next `separator`, which is dropped; the rest
  // when there is none.
  std::string_view Until(char separator) {
    const auto end = rest_.find(separator);
    const auto piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }
  std::string_view Rest() { return Bytes(rest_.size()); }

 private:
  std::string_view rest_;
};

// Stops the process where a fuzz target finds its own invariant broken, so
// the engine keeps the input as a crash.
inline void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace velmor::fuzz
