// The server side of HTTP/2, for one accepted connection whose ALPN is "h2". Every stream
// runs the handler on a task of its own, so requests on one connection proceed at once.
// The handler's request body reads as the client sends it, and its ResponseWriter sends
// each Write as DATA straight away (Flush sends the header), so a handler can stream its
// answer while it is still reading the request. Requests report "HTTP/2.0".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/net/tls.h"

namespace http {

// "http2: Hijack is not supported": a handler cannot take over a multiplexed connection.
const base::Error& ErrH2Hijack();

struct H2ServerOptions {
  uint32_t maxConcurrentStreams = 100;
  // Receive window of each stream: how much of a request body may wait unread.
  uint32_t streamWindow = 1 << 20;
  // Where failures that reach no one are reported (a handler that threw); none: dropped.
  std::function<void(const std::string&)> errorLog;
  // Told false when a request starts on an idle connection and true when the last one
  // in progress has finished (a connection starts idle), so that a server can close
  // idle connections when it stops. Called with the connection's lock held: it must
  // not block, nor call back into the connection.
  std::function<void(bool idle)> onIdle;
};

// What the handler is told about the connection.
struct H2ConnInfo {
  std::string remoteAddr;
  std::optional<net::TLSState> tls;
};

// Serves HTTP/2 on conn until the client ends the connection, it fails, or someone
// closes conn (which is how a server stops it); then waits for every handler to return
// and closes conn. A handler must return once its stream or connection has failed.
// Returns what ended the connection; an orderly end by the client is no error.
base::Error ServeH2(net::ConnPtr conn, const HandlerFunc& handler, const H2ConnInfo& info,
                   const H2ServerOptions& opts = {});

}  // namespace http
