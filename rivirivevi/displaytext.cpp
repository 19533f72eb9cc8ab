/*
 * Trims, pads, shortens and formats text for the display. Padding and shortening count code points
 * through the encoding helpers, so multi-byte characters are not cut and columns are not thrown
 * off by byte lengths. firstLine and hostOf build on the trimming helpers here.
 */
#include "rivirivevi/displaytext.h"

#include "platform/base/format.h"
#include "platform/encoding/text.h"

namespace rivirivevi {

namespace {

// Needs i < s.size(). On true, len is the byte length of the space; on false it stays 1 even for a
// multi-byte character, so the caller must find that step itself.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = s[i];
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  size_t n = encoding::RuneStep(s, i);
  if (n == 1) return false;
  std::string_view r = s.substr(i, n);
  static const std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                             "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                             "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                             "\u3000"};
  for (std::string_view sp : kSpaces)
    if (r == sp) {
      len = n;
      return true;
    }
  return false;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, len;
  while (start < s.size() && isSpaceAt(s, start, len)) start += len;
  // The end moves only past characters that are not spaces, so inner spaces stay and trailing ones
  // drop: " a b " gives start 1 and end 4, hence "a b".
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (isSpaceAt(s, i, len)) {
      i += len;
    } else {
      i += encoding::RuneStep(s, i);
      end = i;
    }
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

size_t runeCount(std::string_view s) { return encoding::RuneCount(s); }

// The total must be the code point count of s and at least tail, as the unsigned subtraction would
// wrap. "abcdefghij" with 10, 3 and 2 gives "abc…ij".
std::string shortenMiddle(std::string_view s, size_t total, size_t head, size_t tail) {
  std::string out(s.substr(0, encoding::RuneOffset(s, head)));
  out += "…";
  out += s.substr(encoding::RuneOffset(s, total - tail));
  return out;
}

std::string padRight(std::string_view s, size_t n) {
  size_t have = runeCount(s);
  std::string out(s);
  if (have < n) out.append(n - have, ' ');
  return out;
}

std::string leftPad(std::string_view s, size_t n) {
  size_t have = runeCount(s);
  std::string out;
  if (have < n) out.assign(n - have, ' ');
  out += s;
  return out;
}

std::string formatLatency(std::chrono::nanoseconds d) {
  // Whole milliseconds, cut and not rounded: 999.9 ms shows as "999ms", and 1500 ms as "1.5s".
  int64_t ms = d.count() / 1'000'000;
  if (ms >= 1000) return base::Sprintf("%.1fs", static_cast<double>(d.count()) / 1e9);
  return base::Sprintf("%dms", ms);
}

std::string_view trimScheme(std::string_view s) {
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return s;
}

std::string hostOf(std::string_view url) {
  std::string_view s = trimScheme(url);
  // A port stays part of the result; without a slash, find gives npos and the whole rest is taken.
  return std::string(s.substr(0, s.find('/')));
}

std::string shortID(std::string_view hostname) {
  size_t dot = hostname.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(hostname);
  return std::string(hostname.substr(0, dot));
}

// Trimming also removes the "\r" of a "\r\n" line end.
std::string firstLine(std::string_view text) { return trimSpace(text.substr(0, text.find('\n'))); }

}  // namespace rivirivevi
