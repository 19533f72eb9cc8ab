/*
 * Keeps fields in one vector in arrival order and finds them by a linear scan with EqualFold, so
 * the caller's spelling of a name does not matter. Add alone puts a name into canonical form, and
 * Set goes through it for a name not yet present. Add, Set and AppendWire take names and values as
 * they come; checking them is a separate call to ValidHeaderName and ValidHeaderValue. The list
 * and number helpers work on values already taken out of a header.
 */
#include "platform/http/header.h"

#include <algorithm>

#include "platform/encoding/text.h"

namespace http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours '@' and
  // '[' become '`' and '{', which stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

using encoding::EqualFold;

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? encoding::ToUpperASCII(c) : encoding::ToLowerASCII(c);
    // A hyphen makes the next letter upper case: "x-REAL-ip" becomes "X-Real-Ip".
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value = std::string(value);
  // Starts after first, so the updated field stays: A, B, A becomes A, B.
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Header::AppendWire(std::string& out) const {
  for (const Field& f : fields_) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const Header::Field& f : h.Fields()) {
    if (!EqualFold(f.name, name)) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (EqualFold(item, token)) return true;
      // Without a comma, substr above took the whole remainder, so this was the last item.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  // Eighteen digits stay below 10^18, which int64_t holds, so the loop cannot overflow. On failure
  // out is left untouched.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int64_t ParseContentLength(std::string_view v) {
  int64_t n;
  // -1 cannot be mistaken for a length, since ParseDecimal accepts no sign.
  return ParseDecimal(v, n) ? n : -1;
}

}  // namespace http
