#pragma once
// How the runtime writes an error into a log line: the error's text as
// `error`, then its fields and its type as `error_type` when it is a
// VelmorError.
#include "logging/entry.h"
#include "verrors/verrors.h"

namespace velmor::processors {

inline logging::Entry WithErrorFields(logging::Entry entry, const verrors::Error& err) {
  entry = std::move(entry).WithError(err);
  if (const auto* v = err.AsVelmorError()) {
    entry = std::move(entry).WithFields(v->Fields()).WithField("error_type", v->ErrType());
  }
  return entry;
}

// True when `err` is a VelmorError of that type.
inline bool IsErrorType(const verrors::Error& err, std::string_view type) {
  const auto* v = err.AsVelmorError();
  return v != nullptr && v->IsType(type);
}

}  // namespace velmor::processors
