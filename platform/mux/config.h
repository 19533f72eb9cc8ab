// Settings of one multiplexer session. The defaults are the tunnel client's; tests
// shorten the times on their own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/mux/frame.h"
#include "platform/net/conn.h"

namespace mux {

struct Config {
  // Streams the peer opened that wait for AcceptStream; one more is reset at once.
  int acceptBacklog = 256;
  // Ping the peer every keepAliveInterval; an answer must come within
  // connectionWriteTimeout or the session ends with ErrKeepAliveTimeout.
  bool enableKeepAlive = true;
  net::Clock::duration keepAliveInterval = std::chrono::seconds(30);
  // Bounds each frame written to the connection, and the wait for a ping's answer.
  net::Clock::duration connectionWriteTimeout = std::chrono::seconds(10);
  // Receive window per stream; at least the protocol's initial window.
  uint32_t maxStreamWindowSize = kInitialWindow;
  // After a local Close, how long to wait for the peer's FIN before resetting.
  // Zero waits for ever.
  net::Clock::duration streamCloseTimeout = std::chrono::minutes(5);
  // How long OpenStream waits for the peer's ACK. Zero waits for ever.
  net::Clock::duration streamOpenTimeout = std::chrono::seconds(75);
  // For a connection that makes each write a request of its own (the HTTP carriers): a
  // frame goes out whole in one write, and the frames queued behind it go along in that
  // same write, up to a bound. Fewer, larger requests; the frames are the same.
  bool coalesceWrites = false;
  // For a connection whose every write waits for the answer to its request: a stream's
  // frames larger than one record go through the sender, so the stream's task reads on
  // while a request is out, and the next request carries what it queued meanwhile.
  bool largeFramesViaSender = false;
  // Receives each warning line, date and time included, without its line feed; called
  // from the session's tasks. Empty: standard error.
  std::function<void(const std::string& line)> logOutput;
};

// Why a session cannot run with cfg, or no error.
base::Error VerifyConfig(const Config& cfg);

}  // namespace mux
