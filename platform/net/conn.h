// Connections: byte streams with deadlines and addresses. A zero Deadline means none.
// Close may be called from any task and wakes every Read and Write blocked on the same
// connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace net {

// The network layer speaks the base layer's errors and streams unqualified.
using namespace base;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} is no deadline
inline Deadline After(Clock::duration d) { return Clock::now() + d; }

const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrDeadlineExceeded();  // "i/o timeout" (a time-out)

// A failed network operation: "dial tcp 127.0.0.1:9: connection refused".
class OpError : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string addr, Error cause)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return IsTimeout(cause_); }
  const std::string& op() const { return op_; }
  const std::string& addr() const { return addr_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
};

// The failure of a network operation above the socket layer (a TLS dial, an HTTP client
// call). It prints its cause's text unchanged; the display tells such failures apart by
// type, whatever the text says.
class CallError : public ErrorValue {
 public:
  CallError(std::string op, Error cause) : op_(std::move(op)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return IsTimeout(cause_); }
  const std::string& op() const { return op_; }  // "tls dial", "http call"

 private:
  std::string op_;
  Error cause_;
};
// err marked as a failed call of op; no error stays no error.
Error CallFailed(std::string op, Error err);

// True when err wraps the system's connection-refused failure.
bool IsConnRefused(const Error& err);

class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline t) {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // Writes a followed by b, exactly as one Write of the two joined would (n counts
  // both). This one joins them; a connection that can take the pieces as they are
  // spares the copy.
  virtual IOResult WriteJoined(ConstBytes a, ConstBytes b);
};

using ConnPtr = std::shared_ptr<Conn>;

// Splits "host:port" and "[v6]:port". Returns false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace net
