// Wall-clock texts in local time: RFC 3339 for files and events, short forms for people.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace os {

using WallTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05-07:00" in local time, whole seconds; "Z" when the offset is zero.
std::string RFC3339(WallTime t);
// "2006-01-02T15:04:05Z": as RFC3339, in UTC.
std::string RFC3339UTC(WallTime t);
// As RFC3339, with the fraction of the second up to nine digits, trailing zeros dropped.
std::string RFC3339Nano(WallTime t);
// Reads an RFC 3339 time ("T" and "Z" in upper case, optional fraction); none when the
// text is not one, names an impossible date, or lies outside what WallTime holds (the
// years 1678 to 2261 are always inside).
std::optional<WallTime> ParseRFC3339(std::string_view s);
// "15:04:05" in local time.
std::string ClockTime(WallTime t);
// "2006/01/02 15:04:05" in local time.
std::string LogStamp(WallTime t);

}  // namespace os
