// Text helpers that several layers need: trimming, ASCII case folding (protocol tokens,
// header names, schemes and hosts are ASCII; other bytes, UTF-8 included, stay as they
// are), UTF-8 decoding and HTML escaping.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

// s without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// s without trailing slashes: how a base address is joined with a path.
std::string_view TrimTrailingSlashes(std::string_view s);

// The parts with sep between them: {"a", "b"} and ", " give "a, b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The non-empty parts of s between the separators: "a::b:" gives {"a", "b"}.
std::vector<std::string> SplitNonEmpty(std::string_view s, char sep);

// --- ASCII case folding --------------------------------------------------------------
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when compared without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
// Whether any of the needles occurs in s, without regard to ASCII case.
bool ContainsFoldAny(std::string_view s, std::initializer_list<std::string_view> needles);

// --- UTF-8 ---------------------------------------------------------------------------
// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when none
// does: a stray continuation byte, a cut sequence, an overlong form, a surrogate or a
// value above U+10FFFF.
size_t ValidRuneLen(std::string_view s, size_t i);
// How far to step from s[i] to the next code point: over a valid sequence, else one byte.
inline size_t RuneStep(std::string_view s, size_t i) {
  size_t n = ValidRuneLen(s, i);
  return n ? n : 1;
}
// Code points in s, each byte that starts no valid sequence counting as one.
size_t RuneCount(std::string_view s);
// Byte offset of the code point with index k, counted as RuneCount does (s.size() when k
// is past the end).
size_t RuneOffset(std::string_view s, size_t k);

// --- HTML ----------------------------------------------------------------------------
// s as HTML text or a quoted attribute value: & < > " ' become character references and a
// NUL byte becomes U+FFFD; every other byte stays as it is.
std::string HTMLEscape(std::string_view s);

}  // namespace encoding
