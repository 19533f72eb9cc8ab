// HTTP requests and responses, the same types for the client, the server and the
// message reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"

namespace http {

// A message body: read to end of stream, then close. Closing a client response's body
// closes its connection; destroying a body closes it.
class Body : public base::Reader {
 public:
  virtual base::Error Close() { return {}; }
};
using BodyPtr = std::unique_ptr<Body>;

// A body over a fixed text.
BodyPtr StringBody(std::string text);
// A body that is at its end at once.
BodyPtr EmptyBody();

struct Request {
  std::string method = "GET";
  // Client side: the absolute URL to fetch. Server side: the request target, parsed.
  URL url;
  // Server side: the request target exactly as the request line carried it.
  std::string target;
  std::string proto = "HTTP/1.1";
  int protoMajor = 1, protoMinor = 1;
  Header header;
  // Client side: overrides the Host header (empty: the URL's host). Server side: the
  // Host header, or the host of an absolute-form target.
  std::string host;
  // Body length in bytes; -1 when unknown (the client then sends it chunked).
  int64_t contentLength = 0;
  // May be null for no body. The client reads it to its end (or contentLength bytes).
  std::shared_ptr<base::Reader> body;
  // The framing the body arrived with, e.g. {"chunked"}.
  std::vector<std::string> transferEncoding;
  // Client: ask the server to close after this exchange. Server: the client asked to.
  bool close = false;

  // Server side only.
  std::string remoteAddr;                // "ip:port" of the peer
  std::optional<net::TLSState> tls;      // set on TLS connections; peer certificates verified

  // A text body; sets contentLength.
  void SetBody(std::string text);
  // A streamed body of the given length, or -1 for chunked.
  void SetBody(std::shared_ptr<base::Reader> r, int64_t length);

  // Basic credentials of the "Authorization" header.
  struct BasicCredentials {
    std::string user, password;
  };
  std::optional<BasicCredentials> BasicAuth() const;
  void SetBasicAuth(std::string_view user, std::string_view password);
};

struct Response {
  int statusCode = 0;
  std::string status;  // "403 Forbidden"
  std::string proto = "HTTP/1.1";
  int protoMajor = 1, protoMinor = 1;
  Header header;
  int64_t contentLength = -1;  // -1 when unknown
  std::vector<std::string> transferEncoding;
  bool close = false;  // the connection ends after this response
  // Never null in a response returned without error: an empty body when there is none.
  BodyPtr body;
  std::optional<net::TLSState> tls;  // client side, over TLS
};

// "Forbidden" for 403; empty for a code without a standard text.
std::string_view StatusText(int code);

// A request for method and an absolute http or https URL, with an optional text body.
base::Result<Request> NewRequest(std::string_view method, std::string_view url);
base::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body);

// Parses a Basic "Authorization" value (scheme case-insensitive, standard base64 of
// "user:password"). Anything else is no credential.
std::optional<Request::BasicCredentials> ParseBasicAuth(std::string_view authorization);

// Form values of a request: postForm from a form-encoded POST, PUT or PATCH body read up
// to maxBytes, form = postForm then the URL query. A body over maxBytes, a bad escape
// in either part, or a failed read is an error.
struct Form {
  Values form;
  Values postForm;
};
base::Result<Form> ParseForm(Request& req, size_t maxBytes);

}  // namespace http
