/*
 * Parses URLs and query strings into decoded parts and writes them back as text. Parse cuts the
 * text from the outside in: fragment, scheme, query, then authority and path, and percent-decodes
 * a part only after it has been cut out, so an encoded delimiter never splits anything. Both the
 * decoded path and its original spelling are kept, and EscapedPath chooses between them when
 * RequestURI, String or Redacted writes the URL. Escape and Unescape do the encoding for all
 * parts, with a set of kept characters for each place in the URL.
 */
#include "platform/http/url.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/net/conn.h"

namespace http {

namespace {

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). '@' gives 0x60 and
// '[' gives 0x7b, both just outside the range.
bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool In(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Returns -1 for a character that is not a hex digit.
int HexVal(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-encodes every byte that is neither unreserved nor in keep.
std::string Escape(std::string_view s, std::string_view keep, bool blankAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || In(c, keep)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reverses Escape and fails on a "%" without two hex digits after it. "%41" gives 4 * 16 + 1 = 65,
// the letter A. The result may hold any byte, zero included.
base::Result<std::string> Unescape(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Checked before the digits are read: for "%4", i + 3 is 3 and the size is 2, so the escape
      // is cut short.
      if (i + 3 > s.size()) return base::Errorf("invalid URL escape %q", s.substr(i));
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return base::Errorf("invalid URL escape %q", s.substr(i, 3));
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

constexpr std::string_view kPathKeep = "$&+,/:;=@";
// Without "/", so a slash inside one segment is written as "%2F" and does not start a new segment.
constexpr std::string_view kSegmentKeep = "$&+:=@";
constexpr std::string_view kFragmentKeep = "$&+,/:;=@?!()*";
// Without ":", since the first colon ends the user name when the text is parsed again. A password
// may contain colons, and "@" is encoded in both.
constexpr std::string_view kUserKeep = "!$&'()*+,;=";
constexpr std::string_view kPasswordKeep = "!$&'()*+,;=:";

// True when s is an acceptable escaped path as a client may send it.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (IsUnreserved(c) || In(c, "!$&'()*+,;=:@[]/%")) continue;
    return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Splits off "scheme:" when text starts with one.
bool CutScheme(std::string_view& rest, std::string& scheme, base::Error& err) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none.
      if (i == 0) return false;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        err = base::New("missing protocol scheme");
        return false;
      }
      scheme = encoding::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      return true;
    }
    return false;  // a character that cannot be in a scheme: no scheme
  }
  return false;
}

bool ValidHostChar(unsigned char c) {
  return IsUnreserved(c) || In(c, "!$&'()*+,;=");
}

// Splits "user:password@host:port" and fills in u. The host is stored without IPv6 brackets, which
// HostPort puts back: "[::1]:80" gives host "::1" and port "80".
base::Error ParseAuthority(std::string_view auth, URL& u) {
  // The last "@" ends the userinfo, so an unescaped one may stand in the password: "u:p@x@h" gives
  // password "p@x" and host "h".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    for (unsigned char c : info)
      if (!(IsUnreserved(c) || In(c, "!$&'()*+,;=:%@"))) return base::New("invalid userinfo");
    size_t colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), false);
    if (user.err) return user.err;
    u.user = std::move(user.value);
    // Kept apart from the text, so that an empty user name or password is still written back.
    u.hasUser = true;
    if (colon != std::string_view::npos) {
      auto pw = Unescape(info.substr(colon + 1), false);
      if (pw.err) return pw.err;
      u.password = std::move(pw.value);
      u.hasPassword = true;
    }
  }
  std::string_view host = auth, port;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Errorf("invalid port %q after host", after);
      port = after.substr(1);
      hasPort = true;
    }
    // Brackets hold an IPv6 address (with an optional zone): without a colon the host
    // would print without its brackets and not read back.
    bool colon = host.find(':') != std::string_view::npos;
    for (unsigned char c : host)
      if (!colon || !(IsAlpha(c) || IsDigit(c) || c == ':' || c == '.' || c == '%')) {
        return base::Errorf("invalid IPv6 host %q", host);
      }
  } else {
    // Cutting at the last colon leaves any earlier one in the host, where the character check
    // refuses it; an IPv6 address therefore needs brackets.
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      hasPort = true;
    }
    for (unsigned char c : host)
      if (!ValidHostChar(c)) return base::Errorf("invalid character %q in host name", std::string(1, c));
  }
  if (hasPort) {
    // An empty port passes, so "h:" reads the same as "h".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return IsDigit(c); }))
      return base::Errorf("invalid port %q after host", ":" + std::string(port));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return {};
}

// With viaRequest set, text is a request target: an absolute path, a full URL with an authority,
// or "*". Otherwise relative references, opaque URLs such as "mailto:x" and fragments are accepted
// as well.
base::Result<URL> Parse(std::string_view text, bool viaRequest) {
  auto fail = [&](const base::Error& e) { return base::Result<URL>(base::Errorf("parse %q: %v", text, e)); };
  if (HasControl(text)) return fail(base::New("invalid control character in URL"));
  URL u;
  if (text.empty() && viaRequest) return fail(base::New("empty url"));
  if (text == "*") {
    u.path = u.rawPath = "*";
    return u;
  }
  std::string_view rest = text;
  // In a request target "#" is not a delimiter and stays in the path or query.
  if (!viaRequest) {
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      auto frag = Unescape(rest.substr(hash + 1), false);
      if (frag.err) return fail(frag.err);
      u.fragment = std::move(frag.value);
      rest = rest.substr(0, hash);
    }
  }
  base::Error err;
  CutScheme(rest, u.scheme, err);
  if (err) return fail(err);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Remembers a bare "?" at the end, so that "/p?" is written back with it.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] != '/') {
    if (!u.scheme.empty()) {
      if (viaRequest) return fail(base::New("invalid URI for request"));
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return fail(base::New("invalid URI for request"));
    // A relative path such as "1a:b" reaches this point because it has no valid scheme. It is
    // refused for its colon, while "./1a:b" is accepted because the slash comes first.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail(base::New("first path segment in URL cannot contain colon"));
  }
  if (viaRequest && u.scheme.empty() && (rest.empty() || rest[0] != '/'))
    return fail(base::New("invalid URI for request"));
  // "//a/b" names host "a" in a URL, but as a request target without a scheme it is simply a path.
  bool authority = rest.substr(0, 2) == "//" && (!u.scheme.empty() || !viaRequest);
  if (authority) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (base::Error e = ParseAuthority(rest.substr(0, slash), u)) return fail(e);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (viaRequest && !u.scheme.empty()) {
    return fail(base::New("invalid URI for request"));
  }
  auto path = Unescape(rest, false);
  if (path.err) return fail(path.err);
  u.path = std::move(path.value);
  // Keeps what decoding loses: "/a%2Fb" has path "/a/b", and only rawPath tells the encoded slash
  // from a separator.
  u.rawPath = std::string(rest);
  return u;
}

// Splits on "&", calling fn for each non-empty pair's key and value texts.
template <class F>
void ForEachPair(std::string_view q, F fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!fn(pair, k, v)) return;
  }
}

}  // namespace

using base::Error;

std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view segment) { return Escape(segment, kSegmentKeep, false); }
std::string EscapePath(std::string_view path) { return Escape(path, kPathKeep, false); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// Gives an empty string both for a missing key and for an empty first value; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  // Static, so the reference returned for a missing key stays valid.
  static const std::vector<std::string> kNone;
  auto it = m_.find(key);
  return it == m_.end() ? kNone : it->second;
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  m_[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) { m_[std::string(key)].emplace_back(value); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Repeats the key for each value: a with "1" and "2" gives "a=1&a=2". A key with no values writes
// nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Strict: the first bad escape or semicolon fails the whole query, and the pairs read before it
// are dropped. URL::Query is the lenient counterpart.
base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  Error err;
  ForEachPair(query, [&](std::string_view pair, std::string_view k, std::string_view v) {
    if (pair.find(';') != std::string_view::npos) {
      err = base::New("invalid semicolon separator in query");
      return false;
    }
    auto key = QueryUnescape(k);
    if (key.err) {
      err = key.err;
      return false;
    }
    auto val = QueryUnescape(v);
    if (val.err) {
      err = val.err;
      return false;
    }
    out.Add(key.value, val.value);
    return true;
  });
  if (err) return err;
  return out;
}

// Skips pairs that ParseQuery would refuse and keeps the rest: "a=1&b=%zz&c=3" yields a and c.
Values URL::Query() const {
  Values out;
  ForEachPair(rawQuery, [&](std::string_view pair, std::string_view k, std::string_view v) {
    if (pair.find(';') != std::string_view::npos) return true;
    auto key = QueryUnescape(k);
    auto val = QueryUnescape(v);
    if (!key.err && !val.err) out.Add(key.value, val.value);
    return true;
  });
  return out;
}

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

std::string URL::DialAddr() const { return net::JoinHostPort(host, PortOrDefault()); }

// Uses rawPath only while it still decodes to path. After a caller changes path, the old spelling
// no longer matches and path is escaped afresh, so rawPath need not be cleared.
std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    auto dec = PathUnescape(rawPath);
    if (!dec.err && dec.value == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string out;
  if (!opaque.empty()) {
    out = opaque[0] == '/' ? opaque : scheme + ":" + opaque;
  } else {
    out = EscapedPath();
    if (out.empty()) out = "/";
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

namespace {

// redact replaces a password by a fixed text, so neither its content nor its length shows in error
// messages.
std::string Build(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    std::string ep = u.EscapedPath();
    // A path that starts with "//" would read back as an authority: write the empty one.
    const bool emptyAuthority = u.host.empty() && !u.hasUser && ep.starts_with("//");
    if (!u.host.empty() || u.hasUser || emptyAuthority) {
      out += "//";
      if (u.hasUser) {
        out += Escape(u.user, kUserKeep, false);
        if (u.hasPassword) out += ":" + (redact ? std::string("xxxxx") : Escape(u.password, kPasswordKeep, false));
        out += "@";
      }
      out += u.HostPort();
    }
    // Keeps a relative path from running into the host: host "h" with path "a" gives "//h/a", not
    // "//ha".
    if (!ep.empty() && ep[0] != '/' && !u.host.empty()) out += "/";
    // Empty here means that neither a scheme nor an authority was written, so the path opens the
    // text.
    if (out.empty()) {
      // "a:b" would read back as a scheme.
      size_t colon = ep.find(':'), slash = ep.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += ep;
  }
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + Escape(u.fragment, kFragmentKeep, false);
  return out;
}

}  // namespace

std::string URL::String() const { return Build(*this, false); }
std::string URL::Redacted() const { return Build(*this, true); }

base::Result<URL> ParseURL(std::string_view text) { return Parse(text, false); }
base::Result<URL> ParseRequestURI(std::string_view target) { return Parse(target, true); }

}  // namespace http
