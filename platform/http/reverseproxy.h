// A reverse proxy to one plain-HTTP target: each request is sent on a connection of its
// own, the reply streamed back as it arrives, and a connection upgrade (WebSocket) passed
// through by taking the visitor's connection over once the target has agreed to it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/http/server.h"
#include "platform/base/error.h"

namespace http {

class ReverseProxy : public Handler {
 public:
  struct Options {
    // "host:port" of the target.
    std::string target;
    // Changes the outgoing request after the proxy has built it: the visitor's method,
    // path, query, Host and end-to-end header fields, with the body streamed through.
    std::function<void(Request& out)> rewrite;
    // Answers when the target cannot be reached or fails before its reply has started.
    // Default: 502 with no body.
    std::function<void(ResponseWriter& w, Request& r, const base::Error& err)> errorHandler;
    std::chrono::milliseconds dialTimeout{30'000};
  };

  explicit ReverseProxy(Options opts);
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  Options opts_;
};

// Removes the connection-specific fields that a proxy never passes on: Connection and
// the fields it names, Keep-Alive, Proxy-Connection, Proxy-Authenticate,
// Proxy-Authorization, TE, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Header& h);

}  // namespace http
