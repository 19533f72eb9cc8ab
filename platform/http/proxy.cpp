/*
 * Decides whether a request goes through a proxy or straight to its host. The settings are kept as
 * plain text and are not checked when they are read from the environment. ProxyFor picks one by
 * the URL's scheme, rules out loopback hosts and no-proxy entries, and parses the proxy address
 * last, so a bad address is an error just for requests that would use it. Host and exception list
 * are lower-cased before they are compared, and IP addresses are compared as bytes, so different
 * spellings of one address still match.
 */
#include "platform/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/os/env.h"

namespace http {

namespace {

std::string Env(const char* upper, const char* lower) {
  // An upper-case variable that is set but empty counts as unset and falls through to the
  // lower-case one.
  if (std::string v = os::Getenv(upper); !v.empty()) return v;
  return os::Getenv(lower);
}

// An address in network byte order, 4 or 16 bytes long; size 0 when s is no IP.
struct IP {
  std::array<uint8_t, 16> b{};
  size_t size = 0;
};

IP ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) ip.size = 4;
  else if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) ip.size = 16;
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.size == 4) return ip.b[0] == 127;
  if (ip.size != 16) return false;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip.b.data(), kOne, 16) == 0) return true;
  // ::ffff:127.x.x.x
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), kMapped, 12) == 0 && ip.b[12] == 127;
}

bool InPrefix(const IP& ip, const IP& net, int bits) {
  // The sizes must agree, so a host that is a name (size 0) is in no block, and an IPv4 host is
  // not in an IPv6 one. The bound on bits also keeps the loop inside the array.
  if (ip.size != net.size || bits < 0 || bits > static_cast<int>(8 * ip.size)) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits count from the top of each byte: bit 9 is byte 1, mask 0x40.
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip.b[byte] & mask) != (net.b[byte] & mask)) return false;
  }
  return true;
}

// True when the entry of a no-proxy list covers host (lower case) and port.
bool Matches(std::string entry, const std::string& host, const IP& hostIP, const std::string& port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    IP net = ParseIP(entry.substr(0, slash));
    char* end = nullptr;
    long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
    return net.size && end && *end == '\0' && InPrefix(hostIP, net, static_cast<int>(bits));
  }
  std::string entryPort;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives entry
  // "::1" and port "8080".
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    // A lone colon starts a port. An entry with several, such as "2001:db8::1", is an IPv6 address
    // without brackets and stays whole.
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  IP entryIP = ParseIP(entry);
  if (entryIP.size)
    return hostIP.size == entryIP.size && std::memcmp(hostIP.b.data(), entryIP.b.data(), entryIP.size) == 0;
  // "*.example.com" becomes ".example.com", so both spellings take the subdomain branch below.
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.empty()) return false;
  auto endsWith = [&](const std::string& suffix) {
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (entry[0] == '.') return endsWith(entry);  // subdomains only
  // The added dot keeps the match on a label boundary: "example.com" covers "a.example.com" but
  // not "notexample.com".
  return host == entry || endsWith("." + entry);
}

// The address without "user:password@", so that an error never shows the password.
std::string WithoutUserinfo(const std::string& text) {
  size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

}  // namespace

base::Result<std::optional<URL>> ProxyConfig::ProxyFor(const URL& u) const {
  const std::string& setting = u.scheme == "https" ? httpsProxy : u.scheme == "http" ? httpProxy : std::string();
  if (setting.empty()) return std::optional<URL>();
  std::string host = encoding::ToLower(u.host);
  IP hostIP = ParseIP(host);
  if (host == "localhost" || IsLoopback(hostIP)) return std::optional<URL>();

  std::string port = u.PortOrDefault();
  std::string list = encoding::ToLower(noProxy);
  // Blanks become commas, so "a.com, b.com" splits into "a.com", an empty entry and "b.com"; the
  // loop skips empty entries.
  for (char& c : list)
    if (c == ' ' || c == '\t') c = ',';
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!entry.empty() && Matches(entry, host, hostIP, port)) return std::optional<URL>();
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }

  std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto p = ParseURL(text);
  if (p.err || p.value.host.empty()) return base::Errorf("invalid proxy address %q", WithoutUserinfo(text));
  if (p.value.scheme != "http") return base::Errorf("proxy scheme %q not supported", p.value.scheme);
  return std::optional<URL>(std::move(p.value));
}

ProxyConfig ProxyFromEnvironment() {
  ProxyConfig c;
  c.httpProxy = Env("HTTP_PROXY", "http_proxy");
  c.httpsProxy = Env("HTTPS_PROXY", "https_proxy");
  c.noProxy = Env("NO_PROXY", "no_proxy");
  return c;
}

}  // namespace http
