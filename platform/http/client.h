// An HTTP/1.1 client: one request per connection, TLS through net::TLSClient, optional
// proxies (a CONNECT tunnel for https), the request body streamed from a Reader and the
// response body streamed to the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/http/proxy.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"

namespace http {

struct ClientOptions {
  // For https URLs. An empty serverName is filled with the URL's host; ALPN offers at
  // most "http/1.1" (kept only when the configuration lists it).
  net::TLSConfig tls;
  // Bound on the whole exchange, from the dial to the end of the response body. Zero:
  // none.
  std::chrono::milliseconds timeout{0};
  // Bound on the wait for the response header once the request has been written. Zero:
  // none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Proxy settings to apply, e.g. ProxyFromEnvironment(); none: always direct.
  std::optional<ProxyConfig> proxy;
};

// A failure that is a time-out (base::IsTimeout holds), with the limit that ran out.
class TimeoutError : public base::ErrorValue {
 public:
  TimeoutError(std::string msg, base::Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return true; }

 private:
  std::string msg_;
  base::Error cause_;
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}

  // Sends req to req.url (http or https) and returns the response once its header has
  // arrived; the body is read from the connection as the caller reads it, and closing
  // it (or destroying the response) closes the connection. Every status is a response,
  // not an error. Errors read "METHOD URL: step: cause", e.g.
  // "POST https://h/x: read response: timeout awaiting response headers".
  base::Result<Response> Do(Request req) const;

  base::Result<Response> Get(std::string_view url) const;
  base::Result<Response> Post(std::string_view url, std::string_view contentType, std::string body) const;
  // POST with form.Encode() as an "application/x-www-form-urlencoded" body.
  base::Result<Response> PostForm(std::string_view url, const Values& form) const;

  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
};

struct RoundTripOptions {
  net::Deadline deadline{};                          // for the whole exchange; {}: none
  std::chrono::milliseconds responseHeaderTimeout{0};
  bool absoluteTarget = false;                       // the whole URL on the request line
};

// One exchange on a connection that is already open (and through TLS, if any): writes
// req, reads the response header, and hands back a response whose body owns conn. On an
// error conn is closed. Errors are "write request: ..." or "read response: ...".
base::Result<Response> RoundTrip(net::ConnPtr conn, const Request& req, const RoundTripOptions& opts = {});

}  // namespace http
