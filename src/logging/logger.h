#pragma once
// A structured logger: level, text output, and sinks ("hooks") fired in the
// order they were added, one entry at a time, before the line is written.
// A sink must not block: the writers of every worker wait behind it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/entry.h"
#include "logging/level.h"
#include "logging/text_formatter.h"
#include "verrors/verrors.h"

namespace velmor::logging {

// A sink of a logger's entries.
class Hook {
 public:
  virtual ~Hook() = default;
  // The levels at which the sink fires.
  virtual std::vector<Level> Levels() const {
    return {std::begin(kAllLevels), std::end(kAllLevels)};
  }
  virtual verrors::Error Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  using Writer = std::function<void(std::string_view)>;

  // Writes to standard error, with the coloured form when it is a terminal.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }

  void SetFormatter(TextFormatter formatter);
  TextFormatter Formatter() const;
  // Replaces the output (tests capture lines this way).
  void SetOutput(Writer writer);
  // What a fatal entry calls after writing; the default ends the process with the status.
  void SetExitFunc(std::function<void(int)> exit);
  void AddHook(std::shared_ptr<Hook> hook);

  Entry WithField(std::string key, util::Json value) {
    return Entry(this).WithField(std::move(key), std::move(value));
  }
  Entry WithFields(const verrors::Fields& fields) { return Entry(this).WithFields(fields); }
  Entry WithError(const verrors::Error& err) { return Entry(this).WithError(err); }
  Entry NewEntry() { return Entry(this); }

  void Trace(std::string m) { Entry(this).Trace(std::move(m)); }
  void Debug(std::string m) { Entry(this).Debug(std::move(m)); }
  void Info(std::string m) { Entry(this).Info(std::move(m)); }
  void Warn(std::string m) { Entry(this).Warn(std::move(m)); }
  void Error(std::string m) { Entry(this).Error(std::move(m)); }
  [[noreturn]] void Fatal(std::string m) { Entry(this).Fatal(std::move(m)); }
  template <typename... A>
  void Debugf(std::string_view f, const A&... a) {
    Entry(this).Debugf(f, a...);
  }
  template <typename... A>
  void Infof(std::string_view f, const A&... a) {
    Entry(this).Infof(f, a...);
  }
  template <typename... A>
  void Warnf(std::string_view f, const A&... a) {
    Entry(this).Warnf(f, a...);
  }
  template <typename... A>
  void Errorf(std::string_view f, const A&... a) {
    Entry(this).Errorf(f, a...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Entry(this).Fatalf(f, a...);
  }

  // Stamps, filters, fires the sinks and writes one entry. Fatal and panic
  // entries are not ended here; Entry does that after this returns.
  void Write(Entry entry, Level level, std::string message);
  // Ends the process (or what SetExitFunc installed).
  [[noreturn]] void Exit(int code);

 private:
  using Hooks = std::vector<std::shared_ptr<Hook>>;

  std::atomic<Level> level_{Level::kInfo};
  // Held while the sinks fire and the line is written, so a logger's entries
  // are written one at a time. Taken before mu_, never the other way round.
  std::mutex write_mu_;
  // Guards the settings below, held only to read or change them: a sink, or
  // a reader of its entries, may ask for them while an entry is written.
  mutable std::mutex mu_;
  TextFormatter formatter_;
  Writer writer_;
  std::function<void(int)> exit_;
  std::shared_ptr<const Hooks> hooks_ = std::make_shared<const Hooks>();  // replaced, never changed
};

// Writes text straight to standard error, bypassing every logger.
void WriteStderr(std::string_view text);

}  // namespace velmor::logging
