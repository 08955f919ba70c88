/*
 * Formats a util::Time as the wall-clock date and time at the time's own offset. An optional
 * fraction of a second follows, with trailing zeros removed, then the numeric offset and a zone
 * name. The zone name comes from the local time zone only when that zone's offset at the instant
 * matches; otherwise the offset is repeated.
 */
#include "processors/api/time_text.h"

#include <cstdlib>
#include <ctime>

#include "util/format.h"

namespace velmor::processors::api {
namespace {

// Seconds of the offset are dropped. For example, 10800 gives "+0300", -16200 gives "-0430" and 0
// gives "+0000".
std::string Offset(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int m = std::abs(seconds) / 60;
  return util::Sprintf("%c%02d%02d", sign, m / 60, m % 60);
}

// The zone's abbreviation when the offset is this machine's at that instant,
// "UTC" for offset 0, otherwise the offset again.
std::string ZoneName(const util::Time& t) {
  // A zero offset always reads "UTC", whatever this machine's zone is.
  if (t.OffsetSeconds() == 0) return "UTC";
  const std::time_t secs =
      std::chrono::floor<std::chrono::seconds>(t.Point()).time_since_epoch().count();
  std::tm tm{};
  // tm_gmtoff and tm_zone are the glibc/BSD fields of struct tm. With a different local zone, a
  // +0300 time reads "+0300 +0300".
  if (::localtime_r(&secs, &tm) && tm.tm_gmtoff == t.OffsetSeconds() && tm.tm_zone)
    return tm.tm_zone;
  return Offset(t.OffsetSeconds());
}

}  // namespace

std::string TimeText(const util::Time& t) {
  if (t.IsZero()) return "0001-01-01 00:00:00 +0000 UTC";
  // Adding the offset turns the UTC instant into wall-clock time before it is split into day and
  // time of day.
  const auto local = t.Point() + std::chrono::seconds(t.OffsetSeconds());
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);
  std::string text =
      util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is printed in nine digits, then trailing zeros are trimmed: 500000000 becomes
  // ".5" and 120000000 becomes ".12".
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = util::Sprintf("%09d", ns);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " " + Offset(t.OffsetSeconds()) + " " + ZoneName(t);
}

}  // namespace velmor::processors::api
