#pragma once
// Time stamps and durations as the service prints and stores them.
//
// `Time` is an instant with nanosecond precision plus the zone offset it was
// read or taken in, so that a parsed time prints back in its own zone. The
// default value is the zero time, which prints as 0001-01-01T00:00:00Z.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::util {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  // The instant in the local zone of this machine at that instant.
  explicit Time(TimePoint point);
  Time(TimePoint point, int offset_seconds) : point_(point), offset_(offset_seconds), set_(true) {}

  static Time Now();
  static Time FromUnixNano(std::int64_t nanos);

  bool IsZero() const { return !set_; }
  TimePoint Point() const { return point_; }
  std::int64_t UnixNano() const { return point_.time_since_epoch().count(); }
  int OffsetSeconds() const { return offset_; }
  Time In(int offset_seconds) const { return set_ ? Time(point_, offset_seconds) : Time(); }
  Time Local() const { return set_ ? Time(point_) : Time(); }
  // The zero time stays zero: it means "never", not year 1.
  Time Add(Duration d) const { return set_ ? Time(point_ + d, offset_) : Time(); }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string Format() const;
  // RFC 3339 to the second, as log lines print it.
  std::string FormatSeconds() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.point_ == b.point_);
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    return a.point_ <=> b.point_;
  }

 private:
  TimePoint point_{};
  int offset_ = 0;
  bool set_ = false;
};

// Parses RFC 3339 ("2025-04-10T08:25:11.5+03:00", "…Z"), up to nine fractional
// digits. The zero time's text gives the zero value; other instants outside
// the years 1677 to 2262 give nothing.
std::optional<Time> ParseTime(std::string_view text);

// Go-style duration text: "1h2m3.5s", "150ms", "0s", "-2m".
std::string FormatDuration(Duration d);
// Parses chains of decimal numbers with units ns, us, µs, ms, s, m, h ("1h30m",
// "2.5s", "-1m"); "0" alone is zero. Anything else gives nothing.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace velmor::util
