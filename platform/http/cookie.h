// Cookies: the pairs of a request's "Cookie" fields and the "Set-Cookie" field of a reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

struct Cookie {
  std::string name;
  std::string value;

  // Set-Cookie attributes; empty or zero: left out.
  std::string path;
  std::string domain;
  int64_t maxAge = 0;  // seconds; > 0: "Max-Age=N"
  bool secure = false;
  bool httpOnly = false;
  enum class SameSite { unset, lax, strict, none };
  SameSite sameSite = SameSite::unset;

  // "name=value; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax". Empty when the
  // name is no token or the value holds a byte a cookie cannot carry.
  std::string SetCookieValue() const;
};

// Every well-formed pair of every "Cookie" field of h, in order. A value in double quotes
// loses them; pairs whose name is no token or whose value holds a byte a cookie cannot
// carry are dropped.
std::vector<Cookie> ReadCookies(const Header& h);

// The first cookie named name, or null.
const Cookie* FindCookie(const std::vector<Cookie>& cookies, std::string_view name);

}  // namespace http
