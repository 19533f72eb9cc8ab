// HTTP header fields: names kept in canonical form ("Content-Type", "X-Real-Ip"),
// looked up without regard to case, every value kept in the order it arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen
// upper case, the rest lower case. A name holding a character that is not allowed in a
// field name (a blank, a colon, a control byte) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty token (the characters a field name may hold).
bool ValidHeaderName(std::string_view name);
// True when value holds no CR, LF or NUL (so it cannot split into a second field).
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // Appends one more value for name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  // The first value, or empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  // Every field in order of arrival.
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }

  // "Name: value\r\n" for every field, in order.
  void AppendWire(std::string& out) const;

 private:
  std::vector<Field> fields_;
};

// s without the blanks and tabs around it, as around a field value or a list item.
std::string_view TrimOWS(std::string_view s);

// True when the comma-separated list in any value of name holds token (case-insensitive),
// as for "Connection: keep-alive, Upgrade".
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token);

// A plain decimal number of at most 18 digits (no sign, no blanks), as lengths and byte
// positions are written.
bool ParseDecimal(std::string_view s, int64_t& out);
// A "Content-Length" value; -1 when it is empty or not a plain decimal.
int64_t ParseContentLength(std::string_view v);

}  // namespace http
