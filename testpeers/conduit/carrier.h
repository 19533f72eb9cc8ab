// Connection wrappers that sit under and over a tunnel's encrypted connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/mux/frame.h"
#include "platform/net/conn.h"

namespace testconduit {

// A hijacked connection on its way to becoming a tunnel. Reads first hand out the bytes
// the HTTP server had already read behind the request. Writes are held back, after the
// reply that must precede them, until Release: so the tunnel can be set up and made
// routable before the client learns of it, and nothing the multiplexer sends meanwhile
// can overtake the reply.
class PrefixedConn : public net::Conn {
 public:
  PrefixedConn(net::ConnPtr inner, std::string readPrefix, std::string reply);

  // Sends the reply and what was written since; with joined, in one write of the
  // connection, so they share a TLS record. Later writes pass straight through.
  net::Error Release(bool joined);

  net::IOResult Read(net::Bytes p) override;
  net::IOResult Write(net::ConstBytes p) override;
  net::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  net::Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  net::Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::ConnPtr inner_;
  std::mutex readMu_;
  std::string readPrefix_;
  size_t readPos_ = 0;
  std::mutex writeMu_;
  bool held_ = true;
  std::string reply_;
  std::string pending_;  // written while held
  net::Error releaseErr_;
};

// Sits between the encrypted connection and the multiplexer and, while drop() says so,
// removes the peer's ping requests from what the multiplexer reads, so they go
// unanswered. Everything else passes unchanged; writes pass straight through.
class PingFilterConn : public net::Conn {
 public:
  PingFilterConn(net::ConnPtr inner, std::function<bool()> drop, std::function<void()> dropped);

  net::IOResult Read(net::Bytes p) override;
  net::IOResult Write(net::ConstBytes p) override { return inner_->Write(p); }
  net::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  net::Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  net::Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  void filter(const uint8_t* p, size_t n);

  net::ConnPtr inner_;
  std::function<bool()> drop_;
  std::function<void()> dropped_;
  std::mutex mu_;
  std::string out_;  // filtered bytes not yet handed out
  size_t outPos_ = 0;
  net::Error pendingErr_;  // the inner error, reported once out_ is drained
  uint8_t header_[mux::kHeaderSize];
  size_t headerLen_ = 0;
  uint64_t payloadLeft_ = 0;  // data bytes of the current frame still to pass
};

}  // namespace testconduit
