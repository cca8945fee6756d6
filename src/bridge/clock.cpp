/*
 * Reads the system clock and turns Unix times into UTC calendar fields and ISO 8601 text. The
 * current-time helpers all start from now_ms, and both formatters get their fields from
 * civil_from_unix_secs.
 */
#include "bridge/clock.h"

#include <chrono>

#include <fmt/core.h>

namespace orrivel {

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so
  // it becomes 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_secs() { return now_ms() / 1000; }

CivilTime civil_from_unix_secs(int64_t secs) {
  // Days-from-civil inverse (Howard Hinnant's algorithm), exact for the whole int64 day range
  // that fits a year in int64.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years here run from March, so January and February belong to the next calendar year: day 0
  // gives 1969 and month 1, hence 1970.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilTime{y, static_cast<unsigned>(m), static_cast<unsigned>(d), static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

std::string format_iso8601_secs(int64_t unix_secs) {
  const CivilTime t = civil_from_unix_secs(unix_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string format_iso8601_ms(uint64_t unix_ms) {
  const CivilTime t = civil_from_unix_secs(static_cast<int64_t>(unix_ms / 1000));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, unix_ms % 1000);
}

std::string now_iso8601_ms() { return format_iso8601_ms(now_ms()); }
std::string now_iso8601_secs() { return format_iso8601_secs(static_cast<int64_t>(now_secs())); }

}  // namespace orrivel
