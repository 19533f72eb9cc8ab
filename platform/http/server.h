// A small HTTP/1.1 server: one task per connection, keep-alive, an optional TLS layer per
// connection, a time limit on reading request headers, hijacking for upgrades, and a
// graceful stop with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"

namespace http {

// "http: Server closed": what Serve returns after Shutdown or Close.
const base::Error& ErrServerClosed();
// "http: connection has been hijacked": writes after Hijack.
const base::Error& ErrHijacked();
// "http: request method or response status code does not allow body"
const base::Error& ErrBodyNotAllowed();
// "http: wrote more than the declared Content-Length"
const base::Error& ErrContentLength();
// "http: reply aborted by the handler": writes after Abort.
const base::Error& ErrAborted();

// The connection of a request, taken over by its handler.
struct Hijacked {
  net::ConnPtr conn;     // over TLS when the server runs TLS; deadlines cleared
  std::string buffered;  // bytes already read from conn that follow the request's header
};

// How a handler answers. Used only by the task that runs the handler, during the call.
class ResponseWriter : public base::Writer {
 public:
  // Fields to send; changes after the header has gone out have no effect.
  virtual http::Header& Headers() = 0;
  // Sets the status; the header is sent with the first write past the buffer, a Flush,
  // or the handler's return. Later calls are ignored.
  virtual void WriteHeader(int statusCode) = 0;
  // Writes body bytes (200 first when no status was set). Without a "Content-Length"
  // from the handler, a body that the handler finishes within the first 4 KiB gets one;
  // a longer body is sent chunked.
  base::IOResult Write(base::ConstBytes p) override = 0;
  base::IOResult WriteString(std::string_view s) { return Write(base::AsBytes(s)); }
  // Sends the header and everything written so far.
  virtual base::Error Flush() = 0;
  // Takes the connection over: the server writes nothing more to it and forgets it (a
  // later Shutdown or Close leaves it alone). Fails once anything has been sent.
  virtual base::Result<Hijacked> Hijack() = 0;
  // Ends the reply as broken, for a handler whose content failed once the header may have
  // gone out (a proxy whose target hung up): instead of finishing the reply the server
  // closes the connection (HTTP/1.1) or resets the stream (HTTP/2), so the client sees a
  // cut reply, never a whole one. Later writes fail; the handler should return.
  virtual void Abort() = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Answers with a plain-text body: text and a line feed, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff".
void PlainError(ResponseWriter& w, std::string_view text, int statusCode);

struct ServerOptions {
  // Limit on reading a request's header (and the TLS handshake); zero: none.
  std::chrono::milliseconds readHeaderTimeout{0};
  // Limit on waiting for the next request on a kept-alive connection; zero: the
  // readHeaderTimeout.
  std::chrono::milliseconds idleTimeout{0};
  size_t maxHeaderBytes = 1 << 20;
  // Each connection runs TLS as the server with this configuration; its peer
  // certificates (verified by the TLS layer) reach the handler in Request::tls.
  std::optional<net::TLSConfig> tls;
  // Over TLS, serve connections that negotiate "h2" with ServeH2; without it "h2" is
  // taken out of the offered protocols.
  bool http2 = false;
  // Where the server reports what it cannot hand to anyone (a failed TLS handshake, a
  // handler that threw); none: dropped.
  std::function<void(const std::string&)> errorLog;
};

class Server {
 public:
  explicit Server(HandlerFunc handler, ServerOptions opts = {});
  Server(std::shared_ptr<Handler> handler, ServerOptions opts = {});
  // Closes, then waits until every connection task that still owns a connection has
  // ended (a handler must return once its connection is closed). Handlers of hijacked
  // connections are not waited for.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until Shutdown or Close (then ErrServerClosed) or a
  // failure of the listener. The server closes the listener when it stops. Called after
  // Shutdown or Close, it closes the listener and returns ErrServerClosed at once.
  base::Error Serve(std::shared_ptr<net::Listener> listener);

  // Stops accepting, closes idle connections, lets requests in progress finish until
  // deadline (Deadline{}: for as long as they take) and then closes every connection
  // left. No error when all finished in time; else a time-out error (base::IsTimeout).
  base::Error Shutdown(net::Deadline deadline);
  // Stops accepting and closes every connection now.
  base::Error Close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http
