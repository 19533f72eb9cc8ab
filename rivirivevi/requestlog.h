// Request inspection: the two-way copier that every visitor stream goes through. Besides
// copying, it offers a private copy of each direction to an HTTP/1.x parser; the two
// parsers pair each request with its response and hand one record per exchange to the
// display. Inspection is best effort: the copy never waits for a parser, and a parser that
// falls behind or meets bytes that are not HTTP stops reporting for that stream while the
// traffic goes on unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/message.h"
#include "platform/net/conn.h"
#include "platform/os/taskgroup.h"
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

// Where paired exchanges go. Called from the response parsers of many streams at once.
using requestSink = std::function<void(const reqEvent&)>;

// Copies visitor -> local and local -> visitor until both directions have ended. The end
// of a direction (end of input, or any read or write error) fully closes the connection
// that direction writes into, which ends the other direction's read as well; by the time
// this returns both connections are closed. Exchanges go to sink, or to display().request
// when sink is empty. The parsers run on and end by themselves.
void snoopProxy(net::Conn& visitor, net::Conn& local, requestSink sink = {});

// The parser tasks of every snoopProxy: the proxy does not wait for them, the shutdown
// does, so that none is still reporting when the program ends.
os::TaskGroup& inspectionTasks();

// The visitor's address from the forwarding headers: the first entry of
// "X-Forwarded-For", else "X-Real-Ip" as it stands; empty when neither is there.
std::string clientIP(const http::Request& req);

// --- the pieces, for the proxy and its tests --------------------------------------------

namespace detail {
struct tapState;
}

class tapReader;

// The write side of one direction's side copy. Write queues a private copy of the chunk
// (less what the reader asked to skip) and never waits: with 32 chunks queued the tap
// stops, and from then on chunks are dropped. A stopped tap stays stopped.
class tap : public base::Writer {
 public:
  static constexpr size_t kQueueChunks = 32;

  tap();
  // Always reports the whole chunk as written.
  base::IOResult Write(base::ConstBytes chunk) override;
  // Raises the end signal; the reader sees end of input after the chunks already queued.
  void stop();
  tapReader reader() const;

 private:
  std::shared_ptr<detail::tapState> s_;
};
inline tap newTap() { return tap(); }

// The read side, for one parser. Read blocks until a chunk is queued or the tap is
// stopped; end of input once it is stopped and drained. Dropping the reader stops the
// tap, so a parser that has ended costs the copy nothing more.
class tapReader : public base::Reader {
 public:
  explicit tapReader(std::shared_ptr<detail::tapState> s);
  ~tapReader() override;
  tapReader(tapReader&&) noexcept = default;
  tapReader& operator=(tapReader&&) = delete;
  tapReader(const tapReader&) = delete;
  tapReader& operator=(const tapReader&) = delete;

  base::IOResult Read(base::Bytes p) override;

  // Drops the next n bytes of the side copy: those already queued, and those still to
  // come, which the tap then neither copies nor wakes the parser for (a body the parser
  // only needs to get past).
  void skip(uint64_t n);

  // For a parser that may leave while its stream is quiet: waits up to d for input.
  // True when there is some (or the end); false when none came, and then the tap is
  // parked: the next chunk calls wake(false), a stop with nothing queued wake(true),
  // once, outside the tap's lock and on the task that wrote or stopped.
  bool awaitOrPark(std::chrono::steady_clock::duration d, std::function<void(bool ended)> wake);

 private:
  std::shared_ptr<detail::tapState> s_;
  std::vector<uint8_t> buf_;  // the unread rest of the chunk taken last
  size_t off_ = 0;
};

// A request waiting for its response.
struct pendReq {
  os::WallTime start;
  std::chrono::steady_clock::time_point startMono;  // durations ignore wall-clock steps
  std::string method;
  std::string path;
  std::string remoteIP;
};

// The requests of one stream whose responses have not been read, oldest first. One
// producer (the request parser, which alone closes it) and one consumer.
class pendingQueue {
 public:
  static constexpr size_t kCapacity = 64;

  // Adds r without waiting; false (and r dropped) when kCapacity records are queued.
  bool offer(pendReq r);
  // The oldest record, waiting for one; none once closed and empty.
  std::optional<pendReq> take();
  // Like take, waiting at most d. When nothing came the queue is parked: the next
  // record calls wake (outside the lock, on the offering task) once; a close calls
  // nothing, since a parked consumer has nothing left to do.
  enum class taken { record, closed, parked };
  taken takeOrPark(std::chrono::steady_clock::duration d, std::function<void()> wake, std::optional<pendReq>& out);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pendReq> q_;
  bool closed_ = false;
  std::function<void()> wake_;  // set while parked
};

// Reads requests from the visitor-to-target side copy and queues one record each; ends at
// end of input, at the first unparsable request, or when the queue is full. Closes the
// queue on every way out.
void parseRequests(base::Reader& side, pendingQueue& pending);

// Reads the responses from the target-to-visitor side copy, pairs each with the oldest
// queued request and hands the exchange to sink as soon as the response header has been
// parsed. Ends when the queue is closed and drained, at the first unparsable response, or
// after a 101.
void parseResponses(base::Reader& side, pendingQueue& pending, const requestSink& sink);

}  // namespace rivirivevi
