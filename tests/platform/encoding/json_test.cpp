/*
 * Fixes the exact text of the JSON writers, since the checks compare bytes and not parsed values.
 * Strings and numbers are tested alone first, then JSONObject combines them in one chained build,
 * whose output is also read back by nlohmann::json as an independent parser.
 */
#include "platform/encoding/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

using encoding::JSONNumber;
using encoding::JSONObject;
using encoding::JSONString;

TEST(JSON, StringsEscapeLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82|", R"("\ufffd\ufffd|")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSONString(in), want) << want;
}

TEST(JSON, NumbersAreShortestInGoForm) {
  // Plain digits are used from 1e-6 up to, but not including, 1e21; outside that an exponent
  // appears, without zero padding, as in 1e-7. JSON has no NaN or infinity, so both become null.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(JSONNumber(v), want);
  // Shortest must not mean lossy: reading the text back has to give exactly the same double.
  for (double v : {0.1, 1.0 / 3, 2.5e-8, 6.02214076e23, 1234.5678e-3})
    EXPECT_EQ(std::stod(JSONNumber(v)), v);
}

TEST(JSON, ObjectKeepsKeyOrderAndParses) {
  // Keys come out in call order. The Uint value is the largest 64-bit one, which a signed or
  // double path would spoil, and Raw inserts its text unquoted.
  std::string s = JSONObject()
                      .Str("event", "request")
                      .Int("status", -1)
                      .Uint("bytes", 18446744073709551615ull)
                      .Float("duration", 0.25)
                      .Bool("ok", true)
                      .Raw("nested", R"({"a":[1,2]})")
                      .Str("<k>", "")
                      .Done();
  EXPECT_EQ(s, R"({"event":"request","status":-1,"bytes":18446744073709551615,"duration":0.25,)"
               R"("ok":true,"nested":{"a":[1,2]},"\u003ck\u003e":""})");
  auto j = nlohmann::json::parse(s);
  // The escaped key must parse back to its original characters.
  EXPECT_EQ(j["<k>"], "");
  EXPECT_EQ(j["nested"]["a"][1], 2);
  EXPECT_EQ(JSONObject().Done(), "{}");
}

}  // namespace
