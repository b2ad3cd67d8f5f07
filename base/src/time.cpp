/*
 * Turns milliseconds since the Unix epoch into UTC text, either RFC 3339 or a compact stamp
 * without separators. Both forms go through to_civil, which splits the count into calendar fields.
 */
#include "base/time.h"

#include <chrono>

#include <fmt/format.h>

namespace base {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, milli;
};

Civil to_civil(int64_t millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{millis}};
  // Rounds down, not towards zero, so the time of day is never negative: -1 falls on 1969-12-31
  // with 23:59:59.999 left over.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count()),
               static_cast<unsigned>(hms.subseconds().count())};
}

}  // namespace

int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string millis_to_rfc3339(int64_t millis) {
  // Four-digit years only: 0000-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z.
  constexpr int64_t kFirst = -62167219200000, kLast = 253402300799999;
  // Anything outside the range is written as the epoch, which keeps the text at 24 characters.
  if (millis < kFirst || millis > kLast) millis = 0;
  const Civil c = to_civil(millis);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.milli);
}

std::string now_rfc3339() { return millis_to_rfc3339(now_millis()); }

// Has no range check of its own: the 19 characters hold for years 0 to 9999.
std::string compact_stamp(int64_t millis) {
  const Civil c = to_civil(millis);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.milli);
}

}  // namespace base
