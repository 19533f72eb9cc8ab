// Connection wrappers that sit under and over a tunnel's encrypted connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string_view>

#include "platform/http/server.h"
#include "platform/mux/frame.h"
#include "platform/net/conn.h"
#include "platform/net/wrappedconn.h"
#include "wire/conn.h"

namespace testconduit {

// A hijacked connection on its way to becoming a tunnel. Reads first hand out the bytes
// the HTTP server had already read behind the request. Writes are held back, after the
// reply that must precede them, until Release: so the tunnel can be set up and made
// routable before the client learns of it, and nothing the multiplexer sends meanwhile
// can overtake the reply.
class PrefixedConn : public net::WrappedConn {
 public:
  PrefixedConn(net::ConnPtr inner, std::string readPrefix, std::string reply);

  // Sends the reply and what was written since; with joined, in one write of the
  // connection, so they share a TLS record. Later writes pass straight through.
  base::Error Release(bool joined);

  base::IOResult Read(base::Bytes p) override;
  base::IOResult Write(base::ConstBytes p) override;

 private:
  std::mutex readMu_;
  std::string readPrefix_;
  size_t readPos_ = 0;
  std::mutex writeMu_;
  bool held_ = true;
  std::string reply_;
  std::string pending_;  // written while held
  base::Error releaseErr_;
};

// Sits between the encrypted connection and the multiplexer and, while drop() says so,
// removes the peer's ping requests from what the multiplexer reads, so they go
// unanswered. Everything else passes unchanged; writes pass straight through.
class PingFilterConn : public net::WrappedConn {
 public:
  PingFilterConn(net::ConnPtr inner, std::function<bool()> drop, std::function<void()> dropped);

  base::IOResult Read(base::Bytes p) override;

 private:
  void filter(const uint8_t* p, size_t n);

  std::function<bool()> drop_;
  std::function<void()> dropped_;
  std::mutex mu_;
  std::string out_;  // filtered bytes not yet handed out
  size_t outPos_ = 0;
  base::Error pendingErr_;  // the inner error, reported once out_ is drained
  uint8_t header_[mux::kHeaderSize];
  size_t headerLen_ = 0;
  uint64_t payloadLeft_ = 0;  // data bytes of the current frame still to pass
};

// The conduit's side of the event-stream and polling carriers. Upstream, the chunks the
// client posts are taken at their offset, each byte once however often a chunk is
// retried; downstream, what the multiplexer writes is kept until the client reports
// (its "ack") that it has it, so a stream or poll that breaks resumes without a loss.
// One downstream reader at a time: a new event stream or poll supersedes the last.
class HTTPCarrier : public net::Conn {
 public:
  HTTPCarrier();

  struct Taken {
    bool ok = false;        // false: the chunk starts past the bytes taken so far
    uint64_t fresh = 0;     // bytes new to the conduit
    uint64_t repeated = 0;  // bytes it had taken already
    uint64_t expected = 0;  // the offset it wanted
  };
  Taken Take(uint64_t off, std::string_view chunk);
  // Forgets what the client has; false when ack is past what was sent.
  bool Ack(uint64_t ack);
  // Bytes written so far, kept or acknowledged.
  uint64_t DownTotal() const;
  uint64_t UpTotal() const;

  // Makes a new reader current; its id for Wait.
  uint64_t Attach();
  enum class Next { Data, Idle, Superseded, Closed };
  // Waits for bytes at pos (the client's count), at most d (zero: no limit); out gets at
  // most max of them, from pos on (moved up past what the client has acknowledged
  // meanwhile). Closed only once nothing is left to send.
  Next Wait(uint64_t reader, uint64_t& pos, std::chrono::milliseconds d, size_t max, std::string& out);
  // Waits until the reader is superseded or the carrier closed.
  void WaitSuperseded(uint64_t reader);

  base::IOResult Read(base::Bytes p) override { return up_->Read(p); }
  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close() override;
  std::string LocalAddr() const override { return "https-carrier"; }
  std::string RemoteAddr() const override { return "https-carrier"; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<wire::ByteQueue> up_;
  uint64_t upOff_ = 0;
  std::string down_;       // down_[downStart_, end) holds the bytes from offset downBase_ on
  size_t downStart_ = 0;
  uint64_t downBase_ = 0;
  uint64_t reader_ = 0;
  bool closed_ = false;
};

// The conduit's side of the HTTP/2 carrier: the tunnel request's body upstream, its
// response downstream. Close resets the stream, which wakes a read or write in progress;
// Finish (the handler, before it returns) closes and waits for them, so nothing touches
// the request once the handler has gone.
class H2StreamConn : public net::Conn {
 public:
  H2StreamConn(std::shared_ptr<base::Reader> body, http::ResponseWriter& w) : body_(std::move(body)), w_(w) {}

  base::IOResult Read(base::Bytes p) override;
  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close() override;
  void Finish();
  std::string LocalAddr() const override { return "h2-stream"; }
  std::string RemoteAddr() const override { return "h2-stream"; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  bool enter();
  void leave();

  std::shared_ptr<base::Reader> body_;
  http::ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
};

}  // namespace testconduit
