// Compact JSON output that matches what the conduit and the application expect from us:
// keys in the order written, no spaces, and strings escaped the way Go's encoder does
// (", \ and the line controls as \" \\ \n \r \t, other controls as \u00XX; <, >, & as
// \u003c \u003e \u0026; U+2028 and U+2029 escaped; each invalid UTF-8 byte as \ufffd).
// Decoding uses nlohmann::json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace encoding {

void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);
// Shortest text that reads back as the same double, in Go's form (1e+21, 0.000001, 1e-7).
// JSON has no NaN or infinity: those are written as null.
std::string JSONNumber(double v);

class JSONObject {
 public:
  JSONObject& Str(std::string_view key, std::string_view v);
  JSONObject& Int(std::string_view key, int64_t v);
  JSONObject& Uint(std::string_view key, uint64_t v);
  JSONObject& Float(std::string_view key, double v);
  JSONObject& Bool(std::string_view key, bool v);
  // v must already be valid JSON (a nested object or array).
  JSONObject& Raw(std::string_view key, std::string_view v);
  // "{...}"
  std::string Done() const;

 private:
  void Key(std::string_view key);
  std::string body_;
};

}  // namespace encoding
