// The exchanges of a visitor stream, found in its two directions' bytes as they pass:
// HTTP/1.x message heads are parsed, bodies only followed through their framing, and
// each request is paired with its response into one record for the display.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io.h"
#include "platform/http/message.h"
#include "platform/os/timefmt.h"

namespace rivirivevi {

// One inspected exchange, as the display shows it.
struct reqEvent {
  os::WallTime ts;      // when the request's header had been parsed
  std::string method;   // as the request line gave it
  std::string path;     // the target as a request URI
  int status = 0;
  std::chrono::nanoseconds duration{0};  // from ts to the parsed response header
  std::string remoteIP;  // from the forwarding headers; may be empty
};

// The visitor's address from the forwarding headers: the first entry of
// "X-Forwarded-For", else "X-Real-Ip" as it stands; empty when neither is there.
std::string clientIP(const http::Request& req);

// A request waiting for its response.
struct pendReq {
  os::WallTime start;
  std::chrono::steady_clock::time_point startMono;  // durations ignore wall-clock steps
  std::string method;
  std::string path;
  std::string remoteIP;
};

namespace detail {

// The message boundaries of one direction, found in its bytes chunk by chunk: each
// complete head (start line and header fields) goes to a handler that says how the body
// is framed, and the body is then followed to its end without being kept.
class framer {
 public:
  enum class framing { none, length, chunked, end };  // end: nothing after it is parsed
  struct next {
    framing how = framing::none;
    uint64_t length = 0;  // for framing::length
  };
  // A head ends with its empty line; the bytes of a head and of a chunked body's size
  // lines and trailer are bounded, past that the direction is not HTTP.
  static constexpr size_t kMaxHead = 1 << 20;
  static constexpr size_t kMaxSizeLine = 4096;

  // onHead gets each complete head, line ends included; framing::end stops the framer.
  using headHandler = std::function<next(std::string_view head)>;
  explicit framer(headHandler onHead) : onHead_(std::move(onHead)) {}

  // Follows p; returns at once when stopped.
  void feed(base::ConstBytes p);
  void stop();
  bool stopped() const { return st_ == st::off; }

 private:
  enum class st { head, length, chunkSize, chunkData, chunkCR, chunkLF, trailer, off };
  // Appends p[i..] up to and including the next line end to line_; true when a line is
  // complete. Stops the framer when line_ would outgrow max.
  bool takeLine(base::ConstBytes p, size_t& i, size_t max);
  bool lastLineEmpty() const;

  const headHandler onHead_;
  st st_ = st::head;
  std::string line_;     // the head so far, or the chunk size line, or the trailer
  size_t lineStart_ = 0;  // where the line being read starts in line_
  bool sawLine_ = false;  // the head has its start line
  int blanks_ = 0;        // stray line ends before a request line
  uint64_t left_ = 0;
};

}  // namespace detail

// The exchanges of one stream. The visitor's bytes are fed to fromVisitor before the
// target gets them, so that every response finds its request's record waiting; the
// target's bytes go to fromTarget. Each side is fed by one task. A record is emitted when
// its response's header has been parsed; interim answers (100 Continue, 103 Early Hints)
// are skipped. A side stops parsing at its first unparsable message; after a 101 or a
// body that runs until the connection closes, nothing more on the stream is parsed.
class exchangeScanner {
 public:
  // Requests waiting for their responses, beyond which a stream's requests are no
  // longer recorded.
  static constexpr size_t kPending = 64;

  explicit exchangeScanner(std::function<void(reqEvent)> emit);
  void fromVisitor(base::ConstBytes chunk);
  void fromTarget(base::ConstBytes chunk);

 private:
  detail::framer::next requestHead(std::string_view head);
  detail::framer::next responseHead(std::string_view head);

  const std::function<void(reqEvent)> emit_;
  detail::framer requests_, responses_;  // each touched by its own side only
  std::atomic<bool> requestsOff_{false};  // raised by the response side
  std::mutex mu_;
  // Oldest first; rarely more than one, and a vector costs an idle stream nothing.
  std::vector<pendReq> pending_;
};

}  // namespace rivirivevi
