/*
 * Converts bytes to and from Base64 in two forms, standard with padding and URL-safe without. One
 * Encode and one Decode serve both, steered by an Alphabet table built at compile time. Both work
 * in groups of three bytes against four symbols, packed into a 24-bit integer, and treat a shorter
 * final group separately. Decoding stops at the first fault and returns an error with a byte
 * offset.
 */
#include "platform/encoding/base64.h"

#include <array>
#include <cstdint>

#include "platform/base/format.h"

namespace encoding {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values run from 0 to 63, so 0xff can't clash with one.
constexpr uint8_t kInvalid = 0xff;

// chars maps a value to its symbol and map does the reverse, indexed by the unsigned byte.
struct Alphabet {
  const char* chars;
  bool padded;
  std::array<uint8_t, 256> map;
};

constexpr Alphabet MakeAlphabet(const char* chars, bool padded) {
  Alphabet a{chars, padded, {}};
  for (auto& v : a.map) v = kInvalid;
  for (int i = 0; i < 64; i++) a.map[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  return a;
}

constexpr Alphabet kStd = MakeAlphabet(kStdAlphabet, true);
constexpr Alphabet kURL = MakeAlphabet(kURLAlphabet, false);

std::string Encode(const Alphabet& a, std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += a.chars[v >> 18 & 63];
    out += a.chars[v >> 12 & 63];
    out += a.chars[v >> 6 & 63];
    out += a.chars[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, and the missing low bits stay zero. "M" is 0x4D, so the symbols are
  // 19 and 16, "TQ", followed by "==" if padded.
  uint32_t v = uint32_t(p[i]) << 16;
  if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
  out += a.chars[v >> 18 & 63];
  out += a.chars[v >> 12 & 63];
  if (rest == 2) out += a.chars[v >> 6 & 63];
  if (a.padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

base::Error Corrupt(size_t at) { return base::Errorf("illegal base64 data at input byte %d", at); }

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

// Decodes quantum by quantum. Line breaks are skipped wherever they appear, padding may
// only close the last quantum, and the reported offset is where the input went wrong.
base::Result<std::string> Decode(const Alphabet& a, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    int len = 4;
    bool last = false;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        // The input ended between groups, which is the normal exit for empty input and for whole
        // groups.
        if (j == 0) return out;
        // One symbol holds only 6 bits, too few for a byte, and the padded form must fill its last
        // group.
        if (j == 1 || a.padded) return Corrupt(si - j);
        len = j;
        last = true;
        break;
      }
      char in = src[si++];
      uint8_t v = a.map[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment, so a line break uses up no place in the group.
        j--;
        continue;
      }
      if (!a.padded || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return Corrupt(si - 1);
      // After two symbols a second padding sign is required, possibly after line breaks; after
      // three, the one already read is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) si++;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        si++;
      }
      while (si < src.size() && IsNewline(src[si])) si++;
      if (si < src.size()) return Corrupt(si);  // data after the padding
      // Two symbols yield one byte and three yield two: "TQ==" has values 19 and 16, and the top 8
      // bits of v are 0x4D, "M".
      len = j;
      last = true;
      break;
    }
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (len == 4) out += static_cast<char>(v & 0xff);
    if (last) return out;
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(kStd, data); }
base::Result<std::string> Base64Decode(std::string_view text) { return Decode(kStd, text); }
std::string Base64URLEncode(std::string_view data) { return Encode(kURL, data); }
base::Result<std::string> Base64URLDecode(std::string_view text) { return Decode(kURL, text); }

}  // namespace encoding
