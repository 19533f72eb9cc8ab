// Dates in HTTP header fields (Last-Modified, If-Modified-Since, ...).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate), whole seconds.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);

// Reads the three date forms a client may send: IMF-fixdate, the obsolete RFC 850 form
// ("Monday, 02-Jan-06 15:04:05 GMT") and the C asctime form ("Mon Jan  2 15:04:05 2006").
// None when the text is none of them or names an impossible date.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s);

}  // namespace http
