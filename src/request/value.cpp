/*
 * Implements Value's lenient conversions for query arguments. MustBool matches the text exactly
 * against a fixed list of true words, and MustTime tries each time form in turn until one fits.
 */
#include <charconv>

#include "request/request.h"

namespace velmor::request {
namespace {

std::optional<util::Time> BareDate(std::string_view s) {
  // yyyy-mm-dd with leading zeros
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    for (std::size_t i = at; i < at + n; ++i) {
      // Digits are checked by hand because from_chars would accept a sign, letting "-999-01-01"
      // through.
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return std::from_chars(s.data() + at, s.data() + at + n, out).ec == std::errc();
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                         std::chrono::day(d)};
  // ok() rejects impossible dates such as 2023-02-30.
  if (!date.ok()) return std::nullopt;
  return util::Time(std::chrono::sys_days(date), 0);
}

}  // namespace

bool Value::MustBool() const {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (*this == t) return true;
  }
  return false;
}

util::Time Value::MustTime() const {
  // A parse that gives the zero time falls through to the other forms.
  if (auto t = util::ParseTime(*this); t && !t->IsZero()) return *t;
  if (auto t = BareDate(*this)) return *t;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(data(), data() + size(), seconds);
  // The whole text must be a nonzero integer strictly within ±9,000,000,000 seconds; "2024-02-30"
  // fails BareDate, and here from_chars stops at the first '-', so it too gives the zero time.
  if (ec == std::errc() && end == data() + size() && !empty() && seconds != 0 &&
      seconds > -9'000'000'000 && seconds < 9'000'000'000) {
    return util::Time(util::Time::TimePoint(std::chrono::seconds(seconds)));
  }
  return util::Time();
}

}  // namespace velmor::request
