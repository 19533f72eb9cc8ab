#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/result.h"

namespace net {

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

// Listens on "host:port"; port 0 lets the system choose.
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& addr);

// Two connected stream sockets (a socketpair): for tests and in-process pipes.
std::pair<ConnPtr, ConnPtr> SocketPair();

}  // namespace net
