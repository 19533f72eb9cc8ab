// Cookies: the pairs of "Cookie" fields and the attributes of "Set-Cookie".
#include <gtest/gtest.h>

#include "platform/http/cookie.h"

namespace {

// Feeds raw header fields to the cookie reader and a filled-in struct to the formatter, comparing
// whole results so that order, dropped entries and exact spelling all count.
TEST(Cookie, ReadsThePairsOfEveryField) {
  http::Header h;
  // Quotes and outer spaces are stripped and an empty value is kept; a space in the name, a
  // backslash in the value or an empty name drops only that pair.
  h.Add("Cookie", "a=1; b=\"two\";c=3 ;;bad name=x; d=with\\slash; =novalue; e=");
  h.Add("Cookie", "a=again");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : http::ReadCookies(h)) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "two"}, {"c", "3"}, {"e", ""}, {"a", "again"}}));
  auto cookies = http::ReadCookies(h);
  ASSERT_NE(http::FindCookie(cookies, "a"), nullptr);
  // Both "a" pairs stay in the list, and lookup returns the first, so "again" does not replace
  // "1".
  EXPECT_EQ(http::FindCookie(cookies, "a")->value, "1");
  EXPECT_EQ(http::FindCookie(cookies, "zz"), nullptr);
}

TEST(Cookie, SetCookieAttributes) {
  http::Cookie c;
  c.name = "__velmor_pw";
  c.value = "abc";
  c.path = "/";
  c.maxAge = 604800;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::Cookie::SameSite::lax;
  EXPECT_EQ(c.SetCookieValue(), "__velmor_pw=abc; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  // A semicolon would end the value and start an attribute, so the whole result is empty.
  c.value = "a;b";
  EXPECT_EQ(c.SetCookieValue(), "");
}

}  // namespace
