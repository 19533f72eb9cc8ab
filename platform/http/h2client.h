// An HTTP/2 client connection, over a connection that negotiated "h2". Several exchanges
// run on it at once, one stream each. A request body is either read from the request's
// Reader (Do) or written by the caller while the response already streams back (Open).
// Flow control holds both ways: a Write waits for the peer's window, and a response body
// that is read slowly holds back only its own stream, at most one stream window of it
// waiting in memory. Responses report "HTTP/2.0", protoMajor 2.
//
// Errors read "METHOD URL: step: cause" as the HTTP/1.1 client's do; the wait for a
// response header fails with "timeout awaiting response headers" and a passed call
// deadline with "client timeout exceeded", both time-outs for base::IsTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http/exchange.h"
#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"

namespace http {

namespace h2 {
class Session;
}

// "http2: connection cannot take more requests": the connection is ending (its peer sent
// GOAWAY, it failed, or it was closed) or has used up its stream ids. No byte of the
// request was sent, so another connection may take it.
const base::Error& ErrH2ConnUnusable();

struct H2ClientOptions {
  // Receive window of each stream: how much of a response body may wait unread.
  uint32_t streamWindow = 1 << 20;
  // Bound on the wait for a response header: from the end of the request body in Do,
  // from the start of the exchange in Open. Zero: none.
  std::chrono::milliseconds responseHeaderTimeout{0};
};

class H2ClientConn : public std::enable_shared_from_this<H2ClientConn> {
  struct Token {};

 public:
  // Speaks HTTP/2 over conn from its first byte; tls is reported with every response.
  static base::Result<std::shared_ptr<H2ClientConn>> New(net::ConnPtr conn, std::optional<net::TLSState> tls,
                                                        H2ClientOptions opts = {});
  H2ClientConn(Token, std::optional<net::TLSState> tls, H2ClientOptions opts);
  // Closes the connection and joins its tasks. Exchanges and response bodies keep the
  // connection alive, so this runs once the last of them is gone.
  ~H2ClientConn();
  H2ClientConn(const H2ClientConn&) = delete;
  H2ClientConn& operator=(const H2ClientConn&) = delete;

  // Sends req to req.url, its body read on the calling task from req.body (up to
  // contentLength; -1: to its end), and returns once the response header has arrived.
  // A response that comes before the body was sent in full is returned. A body that
  // waits for the response to progress needs Open instead.
  base::Result<Response> Do(const Request& req, const CallOptions& call = {});
  // Starts req with its header only; the caller writes the body through the exchange
  // (req.body is ignored) and may await the response before, during or after.
  base::Result<ExchangePtr> Open(const Request& req, const CallOptions& call = {});

  // False once the connection can start no new stream.
  bool CanTakeRequest() const;
  // Closes the connection: every blocked Write, AwaitResponse and body Read returns
  // (with ErrClosed).
  void Close();
  // Why the connection ended; null while it runs.
  base::Error Err() const;

 private:
  class StreamExchange;
  base::Result<std::unique_ptr<StreamExchange>> Start(const Request& req, const CallOptions& call, bool withBody,
                                                     int64_t contentLength);

  std::optional<net::TLSState> tls_;
  H2ClientOptions opts_;
  std::shared_ptr<h2::Session> session_;
  os::Task reader_, writer_;
};

}  // namespace http
