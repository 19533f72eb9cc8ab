/*
 * Builds requests and reads credentials and form values out of them, with in-memory bodies and the
 * table of status texts. NewRequest checks the method and URL before it fills a Request, and
 * SetBody keeps body and contentLength in step. ParseForm reads a form-encoded body first and then
 * merges in the URL query. SetBasicAuth and BasicAuth are the two directions of the same header
 * value, the latter by way of ParseBasicAuth.
 */
#include "platform/http/message.h"

#include <cstring>

#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/text.h"

namespace http {

namespace {

// Owns its text and hands it out in pieces, with off_ marking how much has been read.
class StringBodyImpl : public Body {
 public:
  explicit StringBodyImpl(std::string s) : s_(std::move(s)) {}
  base::IOResult Read(base::Bytes p) override {
    // End of stream is reported by itself, on the call after the last bytes; an empty text reports
    // it on the first call.
    if (off_ >= s_.size()) return {0, base::ErrEOF()};
    size_t n = std::min(p.size(), s_.size() - off_);
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::string MediaType(std::string_view contentType) {
  // Without a ";" find gives npos and substr keeps the whole value. "Text/HTML; charset=utf-8"
  // becomes "text/html".
  return encoding::ToLower(TrimOWS(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

BodyPtr StringBody(std::string text) { return std::make_unique<StringBodyImpl>(std::move(text)); }
BodyPtr EmptyBody() { return std::make_unique<StringBodyImpl>(std::string()); }

void Request::SetBody(std::string text) {
  // The size is taken before text is moved from on the next line.
  contentLength = static_cast<int64_t>(text.size());
  // An empty text leaves body null, the same state as a request without a body.
  body = text.empty() ? nullptr : std::shared_ptr<base::Reader>(StringBody(std::move(text)));
}

void Request::SetBody(std::shared_ptr<base::Reader> r, int64_t length) {
  body = std::move(r);
  // This tests body because r has been moved from. A null reader forces the length to 0, even when
  // the caller passed -1.
  contentLength = body ? length : 0;
}

std::optional<Request::BasicCredentials> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (!encoding::HasPrefixFold(authorization, kPrefix)) return std::nullopt;
  auto decoded = encoding::Base64Decode(authorization.substr(kPrefix.size()));
  if (decoded.err) return std::nullopt;
  // The split is at the first colon, so a password may hold more of them: "a:b:c" gives user "a"
  // and password "b:c". Text without a colon is no credential, while "a:" has an empty password.
  size_t colon = decoded.value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Request::BasicCredentials{decoded.value.substr(0, colon), decoded.value.substr(colon + 1)};
}

std::optional<Request::BasicCredentials> Request::BasicAuth() const {
  std::string v = header.Get("Authorization");
  if (v.empty()) return std::nullopt;
  return ParseBasicAuth(v);
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string pair(user);
  // ParseBasicAuth splits at the first colon, so user must not contain one if the pair is to read
  // back unchanged.
  pair += ':';
  pair += password;
  header.Set("Authorization", "Basic " + encoding::Base64Encode(pair));
}

base::Result<Request> NewRequest(std::string_view method, std::string_view url) {
  if (method.empty()) method = "GET";
  // HTTP methods and header names are both tokens, so one check serves for both. An empty method
  // has already become GET.
  if (!ValidHeaderName(method)) return base::Errorf("invalid method %q", method);
  auto u = ParseURL(url);
  if (u.err) return u.err;
  Request req;
  req.method = std::string(method);
  req.url = std::move(u.value);
  return req;
}

// Leaves all checks to the overload above and attaches the body only when they pass.
base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto r = NewRequest(method, url);
  if (r.err) return r;
  r.value.SetBody(std::move(body));
  return r;
}

// Reading consumes req.body, so the raw bytes are no longer there for a later reader. A body of
// another method or media type is left unread, and only the query counts.
base::Result<Form> ParseForm(Request& req, size_t maxBytes) {
  Form out;
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") && req.body &&
      MediaType(req.header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    std::string text;
    // One byte beyond the limit is asked for, so that a body of exactly maxBytes can be told from
    // a longer one: with a limit of 10, a size of 11 means too large.
    if (base::Error e = base::ReadAll(*req.body, text, maxBytes + 1)) return e;
    if (text.size() > maxBytes) return base::New("http: request body too large");
    auto post = ParseQuery(text);
    if (post.err) return post.err;
    out.postForm = std::move(post.value);
  }
  auto query = ParseQuery(req.url.rawQuery);
  if (query.err) return query.err;
  // Starting from a copy of the body values puts them ahead of query values with the same key:
  // body "a=1" and query "a=2" give 1, then 2. postForm keeps the body values alone.
  out.form = out.postForm;
  for (const auto& [k, vs] : query.value.Map())
    for (const std::string& v : vs) out.form.Add(k, v);
  return out;
}

// The views point to string literals and so stay valid for the whole run. Codes not listed, such
// as 306, give an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace http
