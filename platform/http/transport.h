// The client of the HTTPS carriers: over TLS it offers "h2" then "http/1.1" and speaks
// whichever the server picks, and it never goes through a proxy. One HTTP/2 connection
// per server carries every exchange at once; an HTTP/1.1 exchange gets a connection of
// its own (through RoundTrip of client.h), so a long streaming response and concurrent
// posts work on either protocol. Response::protoMajor says which one answered. Plain
// http URLs use HTTP/1.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/exchange.h"
#include "platform/http/message.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"

namespace http {

// "http: full-duplex request needs HTTP/2": Open reached a server that answers only
// HTTP/1.1, where the response cannot start before the body ends.
const base::Error& ErrDuplexNeedsHTTP2();

struct TransportOptions {
  // For https: roots, client certificate, groups, serverName (empty: the URL's host).
  // Its nextProtos are replaced by the transport's.
  net::TLSConfig tls;
  bool attemptHTTP2 = true;  // false: offer only "http/1.1"
  // Bound on the wait for a response header once the request is sent (for Open: once
  // it has started). Zero: none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Bound on the TCP connect and TLS handshake of a new connection. Zero: none.
  std::chrono::milliseconds dialTimeout{30000};
  // HTTP/2 receive window per stream.
  uint32_t streamWindow = 1 << 20;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  // Lets go of its connections: each closes once no exchange uses it any more.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and returns once the response header has arrived; the body streams as
  // the caller reads it. Every status is a response. Errors read "METHOD URL: ...".
  // Safe to call from several tasks at once.
  base::Result<Response> Do(Request req, const CallOptions& call = {});
  base::Result<Response> Get(std::string_view url, const CallOptions& call = {});
  base::Result<Response> Post(std::string_view url, std::string_view contentType, std::string body,
                             const CallOptions& call = {});
  // Starts req with a body that the caller writes while the response streams back
  // (req.body is ignored). Needs HTTP/2: against an HTTP/1.1 server it fails with
  // ErrDuplexNeedsHTTP2.
  base::Result<ExchangePtr> Open(Request req, const CallOptions& call = {});

  const TransportOptions& Options() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http
