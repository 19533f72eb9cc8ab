// Small text helpers of the display: durations, host names, first lines and padding,
// counted in code points.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace rivirivevi {

// "87ms" below a second, "1.5s" from there.
std::string formatLatency(std::chrono::nanoseconds d);
// Without a leading "https://", then a leading "http://".
std::string_view trimScheme(std::string_view s);
// Without "https://" or "http://" and everything from the first "/".
std::string hostOf(std::string_view url);
// The first label of a hostname; the whole name when it has no "." or starts with one.
std::string shortID(std::string_view hostname);
// The text before the first line end, without surrounding white space.
std::string firstLine(std::string_view text);
// Padding to n characters (code points); longer texts come back unchanged.
std::string padRight(std::string_view s, size_t n);
std::string leftPad(std::string_view s, size_t n);
// Code points in s; each invalid byte counts as one.
size_t runeCount(std::string_view s);

// The first head and the last tail of the total code points of s, joined by "…".
std::string shortenMiddle(std::string_view s, size_t total, size_t head, size_t tail);

}  // namespace rivirivevi
