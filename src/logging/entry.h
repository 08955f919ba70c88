#pragma once
// One log entry under construction: fields are added by chaining, then a
// level call writes it through its logger.
#include <string>
#include <string_view>
#include <utility>

#include "logging/level.h"
#include "logging/text_formatter.h"
#include "util/format.h"
#include "util/time.h"
#include "verrors/verrors.h"

namespace velmor::logging {

class Logger;

class Entry {
 public:
  explicit Entry(Logger* logger) : logger_(logger) {}

  Entry WithField(std::string key, util::Json value) const& {
    Entry e = *this;
    e.fields_[std::move(key)] = std::move(value);
    return e;
  }
  Entry WithField(std::string key, util::Json value) && {
    fields_[std::move(key)] = std::move(value);
    return std::move(*this);
  }
  Entry WithFields(const verrors::Fields& fields) const& { return Entry(*this).WithFields(fields); }
  Entry WithFields(const verrors::Fields& fields) && {
    for (const auto& [k, v] : fields) fields_[k] = v;
    return std::move(*this);
  }
  // The field "error" with the error's text.
  Entry WithError(const verrors::Error& err) const& { return WithField("error", err.String()); }
  Entry WithError(const verrors::Error& err) && {
    return std::move(*this).WithField("error", err.String());
  }
  Entry WithTime(util::Time t) && {
    time_ = t;
    return std::move(*this);
  }

  void Log(Level level, std::string message) const;
  void Trace(std::string m) const { Log(Level::kTrace, std::move(m)); }
  void Debug(std::string m) const { Log(Level::kDebug, std::move(m)); }
  void Info(std::string m) const { Log(Level::kInfo, std::move(m)); }
  void Warn(std::string m) const { Log(Level::kWarn, std::move(m)); }
  void Error(std::string m) const { Log(Level::kError, std::move(m)); }
  // Writes the entry, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string m) const;
  // Writes the entry, then throws PanicError.
  [[noreturn]] void Panic(std::string m) const;

  template <typename... A>
  void Tracef(std::string_view f, const A&... a) const {
    Trace(util::Sprintf(f, a...));
  }
  template <typename... A>
  void Debugf(std::string_view f, const A&... a) const {
    Debug(util::Sprintf(f, a...));
  }
  template <typename... A>
  void Infof(std::string_view f, const A&... a) const {
    Info(util::Sprintf(f, a...));
  }
  template <typename... A>
  void Warnf(std::string_view f, const A&... a) const {
    Warn(util::Sprintf(f, a...));
  }
  template <typename... A>
  void Errorf(std::string_view f, const A&... a) const {
    Error(util::Sprintf(f, a...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Fatal(util::Sprintf(f, a...));
  }

  // Set when the entry is written.
  Logger* GetLogger() const { return logger_; }
  const verrors::Fields& Fields() const { return fields_; }
  const util::Time& Time() const { return time_; }
  Level GetLevel() const { return level_; }
  const std::string& Message() const { return message_; }
  // The logger's format when the entry was written, so that readers of the
  // entry never need the logger again.
  const TextFormatter& Format() const { return format_; }

 private:
  friend class Logger;
  Logger* logger_;
  verrors::Fields fields_;
  util::Time time_;
  Level level_ = Level::kInfo;
  std::string message_;
  TextFormatter format_;
};

// Thrown by a panic-level entry after it is written; the worker guards catch it.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace velmor::logging
