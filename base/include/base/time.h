#pragma once
// Time text: UTC RFC 3339 with exactly three fraction digits and "Z".

#include <cstdint>
#include <string>

namespace base {

// Current system time as time text, e.g. 2026-01-14T15:30:12.026Z.
std::string now_rfc3339();
// Milliseconds since 1970-01-01 UTC (negative allowed) as time text; a value
// outside the years 0000 to 9999 gives the epoch's text.
std::string millis_to_rfc3339(int64_t millis);
// Current system time in milliseconds since the epoch.
int64_t now_millis();
// Compact stamp for file names: 20260114T153012026Z.
std::string compact_stamp(int64_t millis);

}  // namespace base
