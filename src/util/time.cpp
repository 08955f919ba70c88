/*
 * Converts Time values to RFC 3339 text and back, and durations to Go-style text and back.
 * Formatting shifts the instant by the stored offset and splits it with floor division, so
 * instants before 1970 still get an in-range day and time of day. Parsing checks the fixed-width
 * layout, then the fraction and the zone, and converts through chrono calendar days with overflow
 * checks. Time(TimePoint) takes its offset from the machine's zone at that instant.
 */
#include "util/time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmor::util {
namespace {

// Seconds east of UTC that the local zone had at that instant, read from tm_gmtoff. It is 0 when
// localtime_r fails.
int LocalOffsetAt(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Rounds toward negative infinity. FloorDiv(-1, 1000000000) is -1 where / gives 0, so a time half
// a second before 1970 falls in the second 23:59:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string FormatWith(const Time& t, bool fraction) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  const std::int64_t nanos = t.UnixNano();
  const std::int64_t seconds = FloorDiv(nanos, 1'000'000'000);
  const std::int64_t frac = nanos - seconds * 1'000'000'000;
  // Calendar fields come from local wall time, which is seconds plus the offset: 10:00:00Z with
  // offset 10800 prints as 13:00:00+03:00.
  const std::int64_t local = seconds + t.OffsetSeconds();
  const auto days = std::chrono::sys_days(std::chrono::days(FloorDiv(local, 86400)));
  const std::chrono::year_month_day ymd(days);
  const std::int64_t sod = local - FloorDiv(local, 86400) * 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  std::string out = buf;
  if (fraction && frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits = buf;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const int offset = t.OffsetSeconds();
  if (offset == 0) {
    out += 'Z';
  } else {
    const int a = std::abs(offset);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Time::Time(TimePoint point)
    : point_(point),
      offset_(LocalOffsetAt(FloorDiv(point.time_since_epoch().count(), 1'000'000'000))),
      set_(true) {}

Time Time::Now() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time Time::FromUnixNano(std::int64_t nanos) {
  return Time(TimePoint(std::chrono::nanoseconds(nanos)));
}

std::string Time::Format() const { return FormatWith(*this, true); }
std::string Time::FormatSeconds() const { return FormatWith(*this, false); }

std::optional<Time> ParseTime(std::string_view s) {
  // Reads exactly n decimal digits at pos into out. It fails when the text is too short or a
  // character is not a digit.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // Positions 0 to 18 are fixed width, with T, t or a blank between date and time. Requiring 20
  // characters ensures a zone or a fraction follows.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read and dropped, which truncates rather than rounds. Shorter
      // fractions are scaled up, so .5 gives 500000000.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The zone must be exactly ±hh:mm, hours up to 23 and minutes up to 59.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 passes and rolls into the next minute when added below. ymd.ok() then rejects days
  // the month does not have.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  // The zero time's own text maps back to the default value, not to an instant in year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return Time();
  }
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Wall time minus the offset is UTC: 13:00+03:00 becomes 10:00Z.
  const std::int64_t unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262.
  std::int64_t unix_nanos;
  // Instants outside the 64-bit nanosecond range give nullopt instead of wrapping.
  if (__builtin_mul_overflow(unix_seconds, std::int64_t{1'000'000'000}, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return std::nullopt;
  }
  return Time(Time::TimePoint(std::chrono::nanoseconds(unix_nanos)), offset);
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  // Prints whole units, then the remainder as digits of the unit's width with trailing zeros
  // dropped: fraction(1500000, 1000000) gives "1.5".
  auto fraction = [](std::uint64_t value, std::uint64_t unit) {
    std::string s = std::to_string(value / unit);
    std::uint64_t rest = value % unit;
    if (rest) {
      std::string f;
      for (std::uint64_t p = unit / 10; p > 0; p /= 10) {
        f += static_cast<char>('0' + rest / p % 10);
      }
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = fraction(u, 1'000) + "µs";
  } else if (u < 1'000'000'000) {
    out = fraction(u, 1'000'000) + "ms";
  } else {
    // From one second up, hours and minutes are split off, and minutes are shown whenever hours
    // are. 3723500000000 gives 1h2m3.5s, and 3600 s gives 1h0m0s.
    const std::uint64_t hours = u / 3'600'000'000'000ULL;
    u -= hours * 3'600'000'000'000ULL;
    const std::uint64_t minutes = u / 60'000'000'000ULL;
    u -= minutes * 60'000'000'000ULL;
    if (hours) out += std::to_string(hours) + "h";
    if (hours || minutes) out += std::to_string(minutes) + "m";
    out += fraction(u, 1'000'000'000) + "s";
  }
  return negative ? "-" + out : out;
}

std::optional<Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      value = value * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    std::size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    const std::string_view unit = s.substr(i, j - i);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return std::nullopt;
    total += value * scale;
    s.remove_prefix(j);
  }
  if (total > 9.2233720368547758e18L) return std::nullopt;
  const auto nanos = static_cast<std::int64_t>(std::llround(total));
  return Duration(negative ? -nanos : nanos);
}

}  // namespace velmor::util
