// Wall-clock readings in the forms the stored records use.
#pragma once

#include <cstdint>
#include <string>

namespace orrivel {

// Unix time; 0 when the clock reads before 1970.
uint64_t now_ms();
uint64_t now_secs();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC).
std::string now_iso8601_ms();
// "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string now_iso8601_secs();

struct CivilTime {
  int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour, minute, second;
};

// UTC calendar date and time of a signed Unix second count, proleptic Gregorian.
CivilTime civil_from_unix_secs(int64_t secs);

std::string format_iso8601_ms(uint64_t unix_ms);
std::string format_iso8601_secs(int64_t unix_secs);

}  // namespace orrivel
