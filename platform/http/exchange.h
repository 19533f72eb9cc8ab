// Exchanges whose request body the caller writes while the response comes back, and the
// per-call limits (a deadline, a cancel signal) that the HTTP/2 client and the transport
// take for every request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"

namespace http {

// "http: request canceled": what a canceled exchange's waiters get.
const base::Error& ErrCanceled();

// A signal that aborts the calls it is given to, from any task. Cancel is final.
class Canceller {
 public:
  Canceller() = default;
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Aborts every call still watching; later calls given this canceller fail at once.
  void Cancel();
  bool Cancelled() const;

  // For the clients: runs fn once on Cancel (at once when already canceled). The id
  // is for Remove, which a call makes when it no longer needs waking; fn may still run
  // after Remove has begun, so it must hold only weak references.
  uint64_t Add(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> hooks_;
};

// Limits of one call, covering the connection, the wait for the response header and
// every read of the response body.
struct CallOptions {
  net::Deadline deadline{};            // {}: none
  std::shared_ptr<Canceller> cancel;   // may be null
};

// The request body of an exchange, written while the response is read.
class BodyWriter : public base::Writer {
 public:
  // Returns once the connection has taken all of p; it blocks while the peer's
  // flow-control window is shut. A short count comes with the error that stopped it.
  base::IOResult Write(base::ConstBytes p) override = 0;
  // Ends the body (the stream's END_STREAM). Later writes fail with ErrClosedPipe.
  virtual base::Error Close() = 0;
};

// One request in flight with its body open. Destroying it ends the body cleanly; an
// exchange destroyed before AwaitResponse is canceled.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Valid as long as the exchange; may be used from one task while another reads the
  // response.
  virtual BodyWriter& Body() = 0;
  // Waits for the response header, at most the client's response-header limit counted
  // from the start of the exchange. Once only. The response's body reads the stream;
  // closing it before its end resets the stream.
  virtual base::Result<Response> AwaitResponse() = 0;
  // Ends the exchange now: the stream is reset and every blocked Write, AwaitResponse
  // and body Read returns ErrCanceled. Any task, any number of times.
  virtual void Cancel() = 0;
};
using ExchangePtr = std::unique_ptr<Exchange>;

}  // namespace http
