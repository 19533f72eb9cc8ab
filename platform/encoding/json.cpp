/*
 * Writes JSON text directly into strings, without building a document tree. JSONObject collects
 * its members in body_, each added by Key followed by a value, and Done puts the braces around
 * them. Strings pass through AppendJSONString, which escapes them and replaces invalid UTF-8,
 * while numbers and raw values are appended as text.
 */
#include "platform/encoding/json.h"

#include <charconv>
#include <cmath>

#include "platform/encoding/text.h"

namespace encoding {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Room for the quotes and unescaped text; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // HTML-sensitive characters are escaped so the text is safe inside a page.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      // Each invalid byte becomes its own replacement character, and scanning resumes at the next
      // byte.
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xe2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xfe) == 0xa8) {
      // The two encodings differ only in the lowest bit of their last byte, 0xa8 or 0xa9.
      out += static_cast<uint8_t>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string JSONNumber(double v) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded, or it would fall under the small-number test and print with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as v. The range for
  // fixed form keeps the text well within buf.
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Go writes a one-digit negative exponent without its leading zero: 1e-07 is 1e-7.
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// A non-empty body_ means a member came before, so the comma goes in first. Repeated keys are not
// detected.
void JSONObject::Key(std::string_view key) {
  if (!body_.empty()) body_ += ',';
  AppendJSONString(body_, key);
  body_ += ':';
}

JSONObject& JSONObject::Str(std::string_view key, std::string_view v) {
  Key(key);
  AppendJSONString(body_, v);
  return *this;
}

JSONObject& JSONObject::Int(std::string_view key, int64_t v) {
  Key(key);
  body_ += std::to_string(v);
  return *this;
}

JSONObject& JSONObject::Uint(std::string_view key, uint64_t v) {
  Key(key);
  body_ += std::to_string(v);
  return *this;
}

JSONObject& JSONObject::Float(std::string_view key, double v) {
  Key(key);
  body_ += JSONNumber(v);
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view key, bool v) {
  Key(key);
  body_ += v ? "true" : "false";
  return *this;
}

// v is inserted unescaped, so it must already be one complete JSON value.
JSONObject& JSONObject::Raw(std::string_view key, std::string_view v) {
  Key(key);
  body_ += v;
  return *this;
}

// Leaves body_ unchanged, so members can still be added afterwards; with none the result is "{}".
std::string JSONObject::Done() const { return "{" + body_ + "}"; }

}  // namespace encoding
