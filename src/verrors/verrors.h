#pragma once
// The structured error of every layer: a type word callers test, a message
// that is also the error's text, and named fields that travel into log lines
// and HTTP error bodies.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/format.h"
#include "util/json.h"

namespace velmor::verrors {

// Named context values. Keys are kept sorted, as log lines print them.
using Fields = std::map<std::string, util::Json, std::less<>>;
using ErrorType = std::string;

// The type words in use; their texts reach log lines and HTTP error bodies.
inline constexpr std::string_view kUnexpectedAnswer = "unexpected answer";
inline constexpr std::string_view kParseDataError = "parse data error";
inline constexpr std::string_view kDeviceNotFound = "device not found";
inline constexpr std::string_view kUnknownDevice = "unknown device";
inline constexpr std::string_view kSendTimeout = "unable to send command by timeout";
inline constexpr std::string_view kNoReply = "no reply";
inline constexpr std::string_view kEmptyReply = "empty reply from device";
inline constexpr std::string_view kUnsuccessfulAnswer = "unsuccessful answer from device";
inline constexpr std::string_view kBadCRC = "bad CRC";
inline constexpr std::string_view kDecodeFailed = "decode failed";
inline constexpr std::string_view kWrongDeviceCommand = "wrong device command";
inline constexpr std::string_view kCircleConnectionNil = "circle connection is nil";
inline constexpr std::string_view kNotCircle = "connection is not circle";
inline constexpr std::string_view kSetDeadlineFailed = "set deadline failed";
inline constexpr std::string_view kReadFailed = "read from connection failed";
inline constexpr std::string_view kListenFailed = "listen failed";
inline constexpr std::string_view kNetworkFailed = "network operation failed";
inline constexpr std::string_view kResolveFailed = "resolve address  failed";  // two blanks
inline constexpr std::string_view kConnectionFailed = "connection failed";
inline constexpr std::string_view kPanic = "panic";
inline constexpr std::string_view kDatabaseError = "database error";
inline constexpr std::string_view kLoginFailed = "user not found or password incorrect";
inline constexpr std::string_view kAuthError = "auth error";
inline constexpr std::string_view kWrongCirclePortType = "wrong circle port type";
inline constexpr std::string_view kWrongLevel = "wrong level";
inline constexpr std::string_view kWrongType = "wrong type";
inline constexpr std::string_view kSystemFailure = "system failure";
inline constexpr std::string_view kOSError = "os error";
inline constexpr std::string_view kBackupFail = "backup fail";
inline constexpr std::string_view kCreateFileError = "create file error";
inline constexpr std::string_view kOpenFileError = "open file error";
inline constexpr std::string_view kReadWriteFileError = "read/write file error";
inline constexpr std::string_view kCloseZipError = "close ZIP file error";
inline constexpr std::string_view kWrongFile = "wrong file";
inline constexpr std::string_view kNilValue = "given value is nil";

// A field source: anything that offers Fields(), or a Fields table itself.
template <typename T>
concept FieldSource = std::same_as<std::remove_cvref_t<T>, Fields> || requires(const T& t) {
  { t.Fields() } -> std::convertible_to<Fields>;
};

class VelmorError {
 public:
  VelmorError() = default;

  // A new error with an empty message and the union of the sources' fields;
  // a later source wins for a key two sources share.
  template <FieldSource... Sources>
  static VelmorError New(const Sources&... sources) {
    VelmorError e;
    (e.Merge(sources), ...);
    return e;
  }

  VelmorError& Type(std::string_view type) {
    type_ = type;
    return *this;
  }
  VelmorError& Message(std::string message) {
    msg_ = std::move(message);
    return *this;
  }
  template <typename... Args>
  VelmorError& Messagef(std::string_view format, const Args&... args) {
    msg_ = util::Sprintf(format, args...);
    return *this;
  }
  VelmorError& With(std::string key, util::Json value) {
    fields_[std::move(key)] = std::move(value);
    return *this;
  }

  bool IsType(std::string_view type) const { return type_ == type; }
  const ErrorType& ErrType() const { return type_; }
  const verrors::Fields& Fields() const { return fields_; }
  verrors::Fields& MutableFields() { return fields_; }
  const std::string& String() const { return msg_; }

  // A log entry on `logger` with `error`, every field, then `error_type`.
  template <typename Logger>
  auto LoggerEntry(Logger& logger) const {
    return logger.WithField("error", msg_).WithFields(fields_).WithField("error_type", type_);
  }
  // `entry` extended by every field, then `error_message` and `error_type`.
  template <typename LogEntry>
  LogEntry Entry(LogEntry entry) const {
    return std::move(entry)
        .WithFields(fields_)
        .WithField("error_message", msg_)
        .WithField("error_type", type_);
  }

  // {"message":…, "error_type":…, "payload":{…}}, members in that order.
  util::Json JSON() const;
  // The JSON form as text; empty when the fields cannot be encoded.
  std::string JSONBytes() const;

 private:
  void Merge(const verrors::Fields& f) {
    for (const auto& [k, v] : f) fields_[k] = v;
  }
  template <typename S>
  requires(!std::same_as<std::remove_cvref_t<S>, verrors::Fields>) void Merge(const S& source) {
    Merge(verrors::Fields(source.Fields()));
  }

  std::string msg_;
  verrors::Fields fields_;
  ErrorType type_;
};

// An error value that may be empty: nothing, a plain error (from the system
// or a library), or a VelmorError. Cheap to copy; never changed once made.
class Error {
 public:
  Error() = default;
  Error(VelmorError e) : impl_(std::make_shared<const Impl>(std::move(e))) {}
  static Error Plain(std::string text) {
    return Error(std::make_shared<const Impl>(std::move(text)));
  }
  template <typename... Args>
  static Error Errorf(std::string_view format, const Args&... args) {
    return Plain(util::Sprintf(format, args...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text ("" for no error).
  std::string String() const;
  const VelmorError* AsVelmorError() const {
    return impl_ ? std::get_if<VelmorError>(impl_.get()) : nullptr;
  }

 private:
  using Impl = std::variant<std::string, VelmorError>;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The error itself when it is a VelmorError, otherwise none. No unwrapping.
inline const VelmorError* ErrorAsVelmorError(const Error& e) { return e.AsVelmorError(); }

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace velmor::verrors
