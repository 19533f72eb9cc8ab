/*
 * Makes the sentinel errors that the multiplexer's calls return. An accessor binds its
 * function-local static on the first call, so creation is thread-safe and needs no start-up order
 * between source files; later calls hand out the same reference. The texts are fixed here, and a
 * caller that needs detail wraps the sentinel instead of changing it.
 */
#include "platform/mux/errors.h"

#include <string>

namespace mux {

namespace {

// Answers Timeout() with true for the keep-alive and open time-outs, the two errors made from it;
// the other six come from base::New.
class TimeoutError : public base::ErrorValue {
 public:
  explicit TimeoutError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }
  bool Timeout() const override { return true; }

 private:
  std::string m_;
};

}  // namespace

const base::Error& ErrSessionShutdown() {
  static const base::Error& e = base::Sentinel(base::New("session shutdown"));
  return e;
}

const base::Error& ErrStreamReset() {
  static const base::Error& e = base::Sentinel(base::New("stream reset"));
  return e;
}

const base::Error& ErrStreamClosed() {
  static const base::Error& e = base::Sentinel(base::New("stream closed"));
  return e;
}

const base::Error& ErrRemoteGoAway() {
  static const base::Error& e = base::Sentinel(base::New("remote end is not accepting streams"));
  return e;
}

const base::Error& ErrStreamsExhausted() {
  static const base::Error& e = base::Sentinel(base::New("streams exhausted"));
  return e;
}

const base::Error& ErrProtocol() {
  static const base::Error& e = base::Sentinel(base::New("protocol error"));
  return e;
}

const base::Error& ErrKeepAliveTimeout() {
  static const base::Error& e = base::Sentinel(base::MakeError<TimeoutError>("keep-alive timeout"));
  return e;
}

const base::Error& ErrOpenTimeout() {
  static const base::Error& e = base::Sentinel(base::MakeError<TimeoutError>("stream open timeout"));
  return e;
}

}  // namespace mux
