/*
 * Works on raw bytes: the trimming functions return a narrower view into the caller's memory, so
 * that memory must outlive the result, while joining, splitting, folding and escaping build new
 * strings. The UTF-8 functions rest on ValidRuneLen, which RuneStep turns into a step of at least
 * one byte; RuneCount and RuneOffset therefore reach the end of malformed input too and agree on
 * indexes.
 */
#include "platform/encoding/text.h"

#include <algorithm>
#include <cstdint>

namespace encoding {

namespace {
// Independent of the locale and defined for negative char values, unlike std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    // Once no separator is left, at is npos and substr takes the whole remainder, so the last part
    // passes the same emptiness test.
    if (std::string_view part = s.substr(0, at); !part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerASCII(x) == ToLowerASCII(y); });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ContainsFoldAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  std::string folded = ToLower(s);
  // An empty needle is found in every string and gives true; an empty list gives false.
  for (std::string_view n : needles)
    if (folded.find(ToLower(n)) != std::string::npos) return true;
  return false;
}

// Reads s[i] before any length check, so i must be below s.size().
size_t ValidRuneLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // e0 80 80 would be an overlong U+0000, and ed a0 80 would be the surrogate U+D800.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    // f4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must precede the reads below, which go up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += RuneStep(s, i)) ++n;
  return n;
}

size_t RuneOffset(std::string_view s, size_t k) {
  size_t i = 0;
  for (; k > 0 && i < s.size(); --k) i += RuneStep(s, i);
  return i;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input, so the ampersands of inserted references are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace encoding
