// Shared pieces of the multiplexer tests: a socket pair, a peer that speaks raw frames,
// and a capture of the multiplexer's log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mux/frame.h"
#include "platform/mux/session.h"
#include "platform/net/conn.h"
#include "platform/net/tcp.h"
#include "tests/support/bytes.h"

namespace muxtest {

using namespace std::chrono_literals;

inline std::pair<net::ConnPtr, net::ConnPtr> Pipe() {
  auto p = net::SocketPair();
  if (!p.first || !p.second) {
    ADD_FAILURE() << "socket pair failed";
  }
  return p;
}

// Collects the multiplexer's log lines.
class LogCapture {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits for a line containing text; false after 10 s.
  bool WaitFor(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The tunnel client's settings with the log captured.
inline mux::Config TestConfig(LogCapture& log) {
  mux::Config cfg;
  cfg.logOutput = log.Sink();
  return cfg;
}

// A real client (accepting) and server (opening) session over a socket pair.
struct SessionPair {
  explicit SessionPair(mux::Config clientCfg = {}, mux::Config serverCfg = {}) {
    if (!clientCfg.logOutput) clientCfg.logOutput = clientLog.Sink();
    if (!serverCfg.logOutput) serverCfg.logOutput = serverLog.Sink();
    auto [a, b] = Pipe();
    clientConn = a;
    serverConn = b;
    auto c = mux::Client(a, clientCfg);
    auto s = mux::Server(b, serverCfg);
    EXPECT_FALSE(c.err) << c.err.Message();
    EXPECT_FALSE(s.err) << s.err.Message();
    client = c.value;
    server = s.value;
  }
  // Opens on the server and accepts on the client.
  std::pair<mux::StreamPtr, mux::StreamPtr> Connect() {
    auto o = server->OpenStream();
    EXPECT_FALSE(o.err) << o.err.Message();
    auto a = client->AcceptStream();
    EXPECT_FALSE(a.err) << a.err.Message();
    return {o.value, a.value};
  }

  LogCapture clientLog, serverLog;
  net::ConnPtr clientConn, serverConn;
  mux::SessionPtr client, server;
};

struct Frame {
  mux::Header h;
  std::vector<uint8_t> payload;
};

// A peer that reads and writes frames by hand, for what a well-behaved session never
// sends. Reads give up after 10 s so a missing frame fails the test instead of hanging.
class RawPeer {
 public:
  explicit RawPeer(net::ConnPtr c) : c_(std::move(c)) {}

  void Write(mux::FrameType type, uint16_t flags, uint32_t id, uint32_t length,
             std::vector<uint8_t> payload = {}) {
    WriteHeader(mux::Header{mux::kVersion, static_cast<uint8_t>(type), flags, id, length});
    if (!payload.empty()) {
      ASSERT_FALSE(base::WriteAll(*c_, payload).err);
    }
  }
  void WriteHeader(const mux::Header& h) {
    auto b = mux::EncodeHeader(h);
    ASSERT_FALSE(base::WriteAll(*c_, b).err);
  }
  // The next frame; false at the end of the connection or after 10 s.
  bool Read(Frame& f) {
    c_->SetReadDeadline(net::After(10s));
    uint8_t b[mux::kHeaderSize];
    if (base::ReadFull(*c_, base::Bytes(b, sizeof b)).err) return false;
    f.h = mux::DecodeHeader(b);
    f.payload.clear();
    if (f.h.type == static_cast<uint8_t>(mux::FrameType::Data) && f.h.length > 0) {
      f.payload.resize(f.h.length);
      if (base::ReadFull(*c_, f.payload).err) return false;
    }
    return true;
  }
  // The next frame that is not a ping request (those are answered on the way).
  bool ReadAnsweringPings(Frame& f) {
    for (;;) {
      if (!Read(f)) return false;
      if (f.h.type == static_cast<uint8_t>(mux::FrameType::Ping) && !(f.h.flags & mux::kFlagACK)) {
        Write(mux::FrameType::Ping, mux::kFlagACK, 0, f.h.length);
        continue;
      }
      return true;
    }
  }
  net::Conn& conn() { return *c_; }

 private:
  net::ConnPtr c_;
};

// Deterministic bytes for a stream, so the receiver can check every one.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::string s = testbytes::Pattern(n, seed);
  return {s.begin(), s.end()};
}

inline uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace muxtest
