#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/conn.h"
#include "platform/base/result.h"

namespace net {

// Connections and listeners here are non-blocking sockets driven by poll; TCP ones have
// TCP_NODELAY set. Deadlines act as in conn.h: once passed, a call fails at once with an
// OpError wrapping ErrDeadlineExceeded (Timeout() is true) and a later deadline makes the
// connection usable again; setting one wakes a call already waiting. Close from any task
// ends blocked Read, Write and Accept at once; later calls fail with an OpError wrapping
// ErrClosed. The peer's orderly close reads as ErrEOF itself.

// Dials "host:port" (names through the system resolver). timeout zero: the system's own.
// Errors are OpErrors ("dial tcp ADDR: connection refused"; a time-out reports Timeout()).
Result<ConnPtr> DialTCP(const std::string& addr, std::chrono::milliseconds timeout = {});
// Same, bounded by an absolute deadline.
Result<ConnPtr> DialTCPDeadline(const std::string& addr, Deadline deadline);

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; after Close it returns ErrClosed.
  virtual Result<ConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;  // "127.0.0.1:PORT"
  virtual int Port() const = 0;
};

// Listens on "host:port" with SO_REUSEADDR; port 0 lets the system choose. An empty
// host listens on every interface ("[::]:PORT", or "0.0.0.0:PORT" without IPv6); a name
// listens on its first IPv4 address.
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& addr);

// Two connected stream sockets (a socketpair): for tests and in-process pipes. Both are
// null when the system has no descriptors left.
std::pair<ConnPtr, ConnPtr> SocketPair();

}  // namespace net
