/*
 * Writes cookies as Set-Cookie text and reads them back from Cookie fields, with the same name and
 * value checks in both directions. Bad input is not reported as an error: writing gives an empty
 * string, and reading skips the pair.
 */
#include "platform/http/cookie.h"

namespace http {

namespace {

// Taking unsigned char makes bytes from 0x80 up fail the upper bound instead of turning negative.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool ValidValue(std::string_view v) {
  for (unsigned char c : v)
    if (!ValidValueByte(c)) return false;
  return true;
}

}  // namespace

std::string Cookie::SetCookieValue() const {
  if (!ValidHeaderName(name) || !ValidValue(value)) return "";
  // A value with a blank or comma goes in quotes, as user agents expect.
  bool quote = value.find_first_of(" ,") != std::string::npos;
  std::string out = name + "=" + (quote ? "\"" + value + "\"" : value);
  // A path or domain with a bad byte is left out, and the cookie is still written.
  if (!path.empty() && ValidValue(path)) out += "; Path=" + path;
  if (!domain.empty() && ValidValue(domain)) out += "; Domain=" + domain;
  if (maxAge > 0) out += "; Max-Age=" + std::to_string(maxAge);
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::lax: out += "; SameSite=Lax"; break;
    case SameSite::strict: out += "; SameSite=Strict"; break;
    case SameSite::none: out += "; SameSite=None"; break;
    case SameSite::unset: break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& h) {
  std::vector<Cookie> out;
  for (const std::string& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimOWS(rest.substr(0, semi));
      // Moves on before the checks below, whose continue would otherwise loop on the same pair.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // The first equals sign splits the pair: "a=b=c" has the value "b=c".
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      // The size test keeps a lone quote from matching as both ends; ValidValue then rejects it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!ValidHeaderName(name) || !ValidValue(value)) continue;
      Cookie c;
      c.name = std::string(name);
      c.value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

const Cookie* FindCookie(const std::vector<Cookie>& cookies, std::string_view name) {
  // The result points into cookies and is valid only while that vector is unchanged.
  for (const Cookie& c : cookies)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace http
