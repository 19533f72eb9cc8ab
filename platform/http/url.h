// URLs, percent-encoding and query/form values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace http {

// One query or form value: a blank as "+", every byte but ASCII letters, digits and
// "-" "_" "." "~" percent-encoded (so ":" and "/" are too).
std::string QueryEscape(std::string_view s);
// The reverse of QueryEscape: "+" is a blank; a bad "%" sequence is an error.
base::Result<std::string> QueryUnescape(std::string_view s);
// One path segment: like a whole path, but "/", ";", "," and "?" are encoded too.
std::string PathEscape(std::string_view segment);
// A whole path: every byte percent-encoded except ASCII letters and digits,
// "-" "_" "." "~" and "$" "&" "+" "," "/" ":" ";" "=" "@".
std::string EscapePath(std::string_view path);
// Decodes "%XX" sequences; "+" stays "+".
base::Result<std::string> PathUnescape(std::string_view s);

// Query or form values: keys in byte order, the values of a key in the order added.
class Values {
 public:
  // The first value of key, or empty.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }

  // "a=1&b=x+y": keys sorted, each key and value QueryEscape'd, pairs joined by "&".
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2" strictly: a bad escape or a ";" separator is an error. Pairs
// without "=" have an empty value; empty pairs are skipped.
base::Result<Values> ParseQuery(std::string_view query);

struct URL {
  std::string scheme;  // lower case, no ":"
  std::string opaque;  // "mailto:x" keeps "x" here; empty for hierarchical URLs
  std::string user;    // decoded
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;    // name or address, IPv6 without brackets
  std::string port;    // as written; empty when none was given
  std::string path;    // decoded
  std::string rawPath; // the path as written, when parsed
  std::string rawQuery;  // without "?"
  bool forceQuery = false;  // written with a "?" but an empty query
  std::string fragment;  // decoded, without "#"

  // host, or host:port when a port was given, with brackets around IPv6: the form a Host
  // header carries.
  std::string HostPort() const;
  // The port, or the scheme's default ("443" for https, "80" for http), or empty.
  std::string PortOrDefault() const;
  // host:port for dialling, with the scheme's default port filled in.
  std::string DialAddr() const;
  // The path as written when it is a valid encoding of path, else EscapePath(path).
  std::string EscapedPath() const;
  // What a request line carries: the escaped path ("/" when empty), then "?" and the raw
  // query when there is one or the URL ended in "?". "*" stays "*".
  std::string RequestURI() const;
  // The whole URL. A relative path whose first segment holds ":" gets "./" in front.
  std::string String() const;
  // Like String, with a password shown as "xxxxx".
  std::string Redacted() const;
  // The raw query parsed leniently: bad pairs are left out.
  Values Query() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses an absolute URL or a relative reference.
base::Result<URL> ParseURL(std::string_view text);
// Parses a request target: "*", an origin-form path with an optional query, or an
// absolute URL. A "#" is part of the path here, as clients never send fragments.
base::Result<URL> ParseRequestURI(std::string_view target);

}  // namespace http
