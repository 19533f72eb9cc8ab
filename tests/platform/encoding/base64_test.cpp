/*
 * Checks base64 in the padded standard alphabet and the unpadded URL one, in both directions.
 * Known pairs fix the alphabet and padding, a table of malformed inputs fixes the offset each
 * error reports, and a round trip over growing data covers the lengths and byte values that the
 * tables leave out.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using encoding::Base64Decode;
using encoding::Base64Encode;
using encoding::Base64URLDecode;
using encoding::Base64URLEncode;

TEST(Base64, EncodesWithPadding) {
  // One leftover byte gives two characters and two pads, two bytes give three and one. The bytes
  // fb ff 00 split into the 6-bit groups 62, 63, 60 and 0, hence +/8A; the explicit length keeps
  // the final zero byte in the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.err) << text << ": " << r.err.Message();
    EXPECT_EQ(r.value, plain);
  }
}

TEST(Base64, DecodeSkipsLineBreaksAndReportsTheBadOffset) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // Offsets count the raw text, line breaks included, so the x in the row with a newline after the
  // padding is at 5. A group cut short without padding is reported at its start: Zm9vZ fails at 4,
  // where the second group begins. A missing second pad is reported at the end of the input, 3 for
  // Zg=.
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar", true},
      {"\nZ\rm\n8\r=\n", "fo", true},
      {"Zm9vYg=\n=", "foob", true},
      {"Zh==", "f", true},  // unused low bits are not checked
      {"Zg", "illegal base64 data at input byte 0", false},
      {"Z", "illegal base64 data at input byte 0", false},
      {"Zm9", "illegal base64 data at input byte 0", false},
      {"Zm9vZ", "illegal base64 data at input byte 4", false},
      {"Zg=", "illegal base64 data at input byte 3", false},
      {"Zg=x", "illegal base64 data at input byte 2", false},
      {"=Zg=", "illegal base64 data at input byte 0", false},
      {"Zm9v!", "illegal base64 data at input byte 4", false},
      {"Zm9v YmFy", "illegal base64 data at input byte 4", false},
      {"Zm\xffv", "illegal base64 data at input byte 2", false},
      {"Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"Zm8=\nx", "illegal base64 data at input byte 5", false},
      {"Zm8-", "illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    if (c.ok) {
      ASSERT_FALSE(r.err) << c.text << ": " << r.err.Message();
      EXPECT_EQ(r.value, c.want) << c.text;
    } else {
      EXPECT_EQ(r.err.Message(), c.want) << c.text;
    }
  }
}

TEST(Base64, URLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLDecode("-_8").value, "\xfb\xff");
  EXPECT_EQ(Base64URLDecode("Zg").value, "f");
  // Padding is refused like a foreign character, at the first pad. A single character, below,
  // holds only 6 bits and cannot make a byte.
  EXPECT_EQ(Base64URLDecode("Zg==").err.Message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(Base64URLDecode("+/8").err.Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64URLDecode("Z").err.Message(), "illegal base64 data at input byte 0");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int n = 0; n < 300; n++) {
    ASSERT_EQ(Base64Decode(Base64Encode(data)).value, data);
    ASSERT_EQ(Base64URLDecode(Base64URLEncode(data)).value, data);
    // The multiplier 37 is odd, so the first 256 bytes take each value once, starting 11, 48, 85.
    // Appending after the checks means length 0 is tested too.
    data += static_cast<char>((n * 37 + 11) & 0xff);
  }
}

}  // namespace
