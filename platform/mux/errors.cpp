#include "platform/mux/errors.h"

#include <string>

namespace mux {

namespace {

class TimeoutError : public net::ErrorValue {
 public:
  explicit TimeoutError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }
  bool Timeout() const override { return true; }

 private:
  std::string m_;
};

}  // namespace

const net::Error& ErrSessionShutdown() {
  static const net::Error& e = net::Sentinel(net::New("session shutdown"));
  return e;
}

const net::Error& ErrStreamReset() {
  static const net::Error& e = net::Sentinel(net::New("stream reset"));
  return e;
}

const net::Error& ErrStreamClosed() {
  static const net::Error& e = net::Sentinel(net::New("stream closed"));
  return e;
}

const net::Error& ErrRemoteGoAway() {
  static const net::Error& e = net::Sentinel(net::New("remote end is not accepting streams"));
  return e;
}

const net::Error& ErrStreamsExhausted() {
  static const net::Error& e = net::Sentinel(net::New("streams exhausted"));
  return e;
}

const net::Error& ErrProtocol() {
  static const net::Error& e = net::Sentinel(net::New("protocol error"));
  return e;
}

const net::Error& ErrKeepAliveTimeout() {
  static const net::Error& e = net::Sentinel(net::MakeError<TimeoutError>("keep-alive timeout"));
  return e;
}

const net::Error& ErrOpenTimeout() {
  static const net::Error& e = net::Sentinel(net::MakeError<TimeoutError>("stream open timeout"));
  return e;
}

}  // namespace mux
