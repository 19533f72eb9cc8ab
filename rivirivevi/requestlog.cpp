#include "rivirivevi/requestlog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/encoding/text.h"
#include "platform/http/reader.h"
#include "platform/os/task.h"
#include "rivirivevi/ui.h"

namespace rivirivevi {

namespace {

// Bytes per read of a copy direction; the side copies count chunks, not bytes. A full
// read makes one multiplexer frame of the largest size.
constexpr size_t kCopyBuffer = 64 * 1024;
// What a direction starts with; it grows to kCopyBuffer at the first read that fills it.
constexpr size_t kFirstCopyBuffer = 4 * 1024;
// Read buffer of each parser.
constexpr size_t kParseBuffer = 4096;
// A proxy's parser that has had nothing to do for this long leaves its task at the next
// message boundary and is started again by the next bytes: an idle visitor connection
// then holds only its two copy tasks.
constexpr auto kParkAfter = std::chrono::milliseconds(500);

}  // namespace

// --- taps --------------------------------------------------------------------------------

namespace detail {

struct tapState {
  std::mutex mu;
  std::condition_variable cv;
  // A ring of queued chunks: count of them from head on.
  std::array<std::vector<uint8_t>, tap::kQueueChunks> ring;
  size_t head = 0, count = 0;
  bool done = false;
  // Mirrors done so that the copy skips its private copy once nobody will read it.
  std::atomic<bool> stopped{false};
  // Set while the reader is parked: called by the next Write (false) or stop (true).
  std::function<void(bool ended)> wake;
  // Bytes still to drop from the front of the next chunks; skipping mirrors skip > 0 so
  // that the copy knows without the lock when it may spare its private copy.
  uint64_t skip = 0;
  std::atomic<bool> skipping{false};

  // Under mu: drops the front of a chunk of n bytes that the reader skips; returns how
  // many bytes that was.
  size_t skipLocked(size_t n) {
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, n));
    skip -= dropped;
    if (skip == 0) skipping.store(false, std::memory_order_relaxed);
    return dropped;
  }

  // Under mu. Raising done a second time changes nothing. Returns the parked reader's
  // wake-up, to be called outside the lock.
  std::function<void(bool)> stopLocked() {
    done = true;
    stopped.store(true, std::memory_order_relaxed);
    return std::exchange(wake, nullptr);
  }
};

}  // namespace detail

tap::tap() : s_(std::make_shared<detail::tapState>()) {}

base::IOResult tap::Write(base::ConstBytes chunk) {
  const size_t n = chunk.size();
  if (n == 0 || s_->stopped.load(std::memory_order_relaxed)) return {n, {}};
  size_t from = 0;
  if (s_->skipping.load(std::memory_order_relaxed)) {
    std::lock_guard lk(s_->mu);
    if (s_->done) return {n, {}};
    from = s_->skipLocked(n);
    if (from == n) return {n, {}};
  }
  // The copier reuses its buffer, so the parser gets a private copy. It is made before
  // the lock so that the lock covers only the queue.
  std::vector<uint8_t> copy(chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end());
  std::function<void(bool)> wake;
  {
    std::lock_guard lk(s_->mu);
    if (s_->done) return {n, {}};
    // A skip asked for after the look above covers this chunk too.
    if (s_->skip > 0) {
      copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(s_->skipLocked(copy.size())));
      if (copy.empty()) return {n, {}};
    }
    if (s_->count == kQueueChunks) {
      // The parser has fallen behind: it gives up rather than hold up the copy.
      s_->stopLocked();
    } else {
      s_->ring[(s_->head + s_->count) % kQueueChunks] = std::move(copy);
      s_->count++;
      wake = std::exchange(s_->wake, nullptr);
    }
  }
  if (wake) wake(false);
  else s_->cv.notify_one();
  return {n, {}};
}

void tap::stop() {
  std::function<void(bool)> wake;
  {
    std::lock_guard lk(s_->mu);
    wake = s_->stopLocked();
  }
  if (wake) wake(true);
  else s_->cv.notify_one();
}

tapReader tap::reader() const { return tapReader(s_); }

tapReader::tapReader(std::shared_ptr<detail::tapState> s) : s_(std::move(s)) {}

tapReader::~tapReader() {
  if (!s_) return;
  // Nobody reads on: stop the tap and free what it holds.
  std::array<std::vector<uint8_t>, tap::kQueueChunks> drop;
  {
    std::lock_guard lk(s_->mu);
    s_->stopLocked();
    drop.swap(s_->ring);
    s_->count = 0;
  }
}

void tapReader::skip(uint64_t n) {
  const size_t own = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - off_));
  off_ += own;
  n -= own;
  if (n == 0) return;
  std::vector<uint8_t> spent;
  std::lock_guard lk(s_->mu);
  while (n > 0 && s_->count > 0) {
    std::vector<uint8_t>& front = s_->ring[s_->head];
    if (front.size() > n) {
      // The rest of this chunk is what the reader reads next.
      buf_.swap(front);
      off_ = static_cast<size_t>(n);
      n = 0;
    } else {
      n -= front.size();
      spent.swap(front);
    }
    front.clear();
    s_->head = (s_->head + 1) % tap::kQueueChunks;
    s_->count--;
  }
  if (n > 0) {
    s_->skip += n;
    s_->skipping.store(true, std::memory_order_relaxed);
  }
}

bool tapReader::awaitOrPark(std::chrono::steady_clock::duration d, std::function<void(bool)> wake) {
  if (off_ < buf_.size()) return true;
  std::unique_lock lk(s_->mu);
  if (s_->cv.wait_for(lk, d, [&] { return s_->count > 0 || s_->done; })) return true;
  s_->wake = std::move(wake);
  return false;
}

base::IOResult tapReader::Read(base::Bytes p) {
  if (p.empty()) return {0, {}};
  if (off_ == buf_.size()) {
    std::vector<uint8_t> next;
    {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return s_->count > 0 || s_->done; });
      if (s_->count == 0) return {0, base::ErrEOF()};
      next.swap(s_->ring[s_->head]);
      s_->head = (s_->head + 1) % tap::kQueueChunks;
      s_->count--;
    }
    buf_.swap(next);  // the spent chunk is freed outside the lock
    off_ = 0;
  }
  size_t n = std::min(p.size(), buf_.size() - off_);
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  return {n, {}};
}

// --- pending queue -----------------------------------------------------------------------

bool pendingQueue::offer(pendReq r) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(std::move(r));
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
  else cv_.notify_one();
  return true;
}

pendingQueue::taken pendingQueue::takeOrPark(std::chrono::steady_clock::duration d, std::function<void()> wake,
                                             std::optional<pendReq>& out) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; })) {
    wake_ = std::move(wake);
    return taken::parked;
  }
  if (q_.empty()) return taken::closed;
  out = std::move(q_.front());
  q_.pop_front();
  return taken::record;
}

std::optional<pendReq> pendingQueue::take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  pendReq r = std::move(q_.front());
  q_.pop_front();
  return r;
}

void pendingQueue::close() {
  std::function<void()> parked;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    parked = std::exchange(wake_, nullptr);  // dropped unused: the consumer is done
  }
  cv_.notify_one();
}

// --- parsers -----------------------------------------------------------------------------

std::string clientIP(const http::Request& req) {
  std::string fwd = req.header.Get("X-Forwarded-For");
  if (fwd.empty()) return req.header.Get("X-Real-Ip");
  std::string_view v = fwd;
  return std::string(encoding::TrimSpace(v.substr(0, v.find(','))));
}

namespace {

// Gets past the rest of body, which reads from br over side. A body of known length is
// dropped below br when side is a tap: what br holds is discarded and the tap drops the
// rest as it comes, so a large download costs the parser neither copies nor wake-ups.
base::Error dropBody(base::Reader& body, base::BufferedReader& br, base::Reader& side) {
  const int64_t left = http::FixedLengthLeft(body);
  auto* t = dynamic_cast<tapReader*>(&side);
  if (left <= 0 || !t) return http::DiscardBody(body);
  const size_t buffered = static_cast<size_t>(std::min<uint64_t>(br.Buffered(), static_cast<uint64_t>(left)));
  br.Discard(buffered);
  t->skip(static_cast<uint64_t>(left) - buffered);
  return {};
}

// How a parser loop ended: for good, or parked at a message boundary for lack of input.
enum class parserExit { ended, parked };

// Waits for the next message's first bytes while at a boundary; true when the parser may
// leave instead (nothing came for a while). Empty: never leave.
using parkCheck = std::function<bool()>;

parserExit requestLoop(base::Reader& side, pendingQueue& pending, const parkCheck& mayPark) {
  base::BufferedReader br(side, kParseBuffer);
  for (;;) {
    if (mayPark && br.Buffered() == 0 && mayPark()) return parserExit::parked;
    auto req = http::ReadRequest(br);
    if (req.err) return parserExit::ended;
    pendReq rec{
        .start = std::chrono::system_clock::now(),
        .startMono = std::chrono::steady_clock::now(),
        .method = req.value.method,
        .path = req.value.url.RequestURI(),
        .remoteIP = clientIP(req.value),
    };
    // The real bytes already went to the target; only the framing matters here. A body
    // cut short (the tap stopped) still gets its record, but where the next request
    // starts is then unknown, so parsing ends after it.
    base::Error bodyErr = req.value.body ? dropBody(*req.value.body, br, side) : base::Error();
    if (!pending.offer(std::move(rec)) || bodyErr) return parserExit::ended;
  }
}

// takeRecord: the next record, waiting for one (empty: the queue is closed and drained,
// or the parser may leave, which parked tells).
parserExit responseLoop(base::Reader& side, const std::function<std::optional<pendReq>(bool idle, bool& parked)>& takeRecord,
                        const requestSink& sink) {
  base::BufferedReader br(side, kParseBuffer);
  for (;;) {
    bool parked = false;
    std::optional<pendReq> rec = takeRecord(br.Buffered() == 0, parked);
    if (!rec) return parked ? parserExit::parked : parserExit::ended;
    // Interim answers (100 Continue, 103 Early Hints) are skipped by the reader: the
    // record belongs to the final response, or to a 101.
    auto resp = http::ReadResponse(br, rec->method);
    if (resp.err) return parserExit::ended;
    const int status = resp.value.statusCode;
    sink(reqEvent{
        .ts = rec->start,
        .method = std::move(rec->method),
        .path = std::move(rec->path),
        .status = status,
        .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                         rec->startMono),
        .remoteIP = std::move(rec->remoteIP),
    });
    if (dropBody(*resp.value.body, br, side)) return parserExit::ended;
    if (status == 101) return parserExit::ended;  // the stream has switched protocols
  }
}

}  // namespace

void parseRequests(base::Reader& side, pendingQueue& pending) {
  struct closer {
    pendingQueue& q;
    ~closer() { q.close(); }
  } guard{pending};
  requestLoop(side, pending, {});
}

void parseResponses(base::Reader& side, pendingQueue& pending, const requestSink& sink) {
  responseLoop(side, [&](bool, bool&) { return pending.take(); }, sink);
}

// --- the proxy ---------------------------------------------------------------------------

namespace {

// Copies src into dst and then into side, chunk by chunk, until end of input or the first
// failure. A chunk that did not reach dst is not offered to side.
void copyWithTap(base::Reader& src, base::Writer& dst, tap& side) {
  // Small until a read fills it: most visitor connections carry small requests and
  // replies, and a thousand idle ones should not each hold two full-size buffers.
  size_t size = kFirstCopyBuffer;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  for (;;) {
    base::IOResult r = src.Read(base::Bytes(buf.get(), size));
    if (r.n > 0) {
      base::ConstBytes chunk(buf.get(), r.n);
      if (base::WriteAll(dst, chunk).err) return;
      side.Write(chunk);
    }
    if (r.err || r.n == 0) return;
    if (r.n == size && size < kCopyBuffer) {
      size = kCopyBuffer;
      buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    }
  }
}

// A parser task: failures of any kind end that direction's inspection and nothing else.
void runParser(const char* name, std::function<void()> fn) {
  inspectionTasks().Spawn(name, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  });
}

}  // namespace

os::TaskGroup& inspectionTasks() {
  // Never destroyed, since a process may end while parsers of its last streams run; but
  // a process that returns from main (a test) waits a little for them, so none is left.
  static auto* tasks = new os::TaskGroup;
  struct atExit {
    ~atExit() { tasks->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }
  };
  static atExit waiter;
  return *tasks;
}

namespace {

// The two parsers of one proxied stream and what they share. A parser that finds no
// input at a message boundary for a while parks: its task ends, and the bytes or the
// record that would have woken it start a new one. Running parsers hold the inspector;
// a parked one is held only by the proxy, so once the stream is over and its parsers are
// done or parked, the inspector and its sink go.
class inspector : public std::enable_shared_from_this<inspector> {
 public:
  inspector(const tap& reqTap, const tap& respTap, requestSink sink)
      : reqSide_(reqTap.reader()), respSide_(respTap.reader()), sink_(std::move(sink)) {}

  void startRequests() {
    runParser("snoop-requests", [self = shared_from_this()] {
      struct closer {
        inspector& in;
        bool parked = false;
        ~closer() {
          if (!parked) in.pending_.close();
        }
      } guard{*self};
      guard.parked = requestLoop(self->reqSide_, self->pending_, [&self] {
                       return !self->reqSide_.awaitOrPark(kParkAfter, self->wakeRequests());
                     }) == parserExit::parked;
    });
  }

  void startResponses() {
    runParser("snoop-responses", [self = shared_from_this()] {
      responseLoop(
          self->respSide_,
          [&self](bool idle, bool& parked) -> std::optional<pendReq> {
            // Only with nothing buffered: the reader's buffer does not outlive the task.
            if (!idle) return self->pending_.take();
            std::optional<pendReq> rec;
            auto got = self->pending_.takeOrPark(kParkAfter, self->wakeResponses(), rec);
            parked = got == pendingQueue::taken::parked;
            return rec;
          },
          self->sink_);
    });
  }

 private:
  std::function<void(bool)> wakeRequests() {
    return [w = weak_from_this()](bool ended) {
      auto self = w.lock();
      if (!self) return;
      // A stream that ended while its parser was away needs only the queue closed.
      if (ended) self->pending_.close();
      else self->startRequests();
    };
  }
  std::function<void()> wakeResponses() {
    return [w = weak_from_this()] {
      if (auto self = w.lock()) self->startResponses();
    };
  }

  tapReader reqSide_, respSide_;
  pendingQueue pending_;
  const requestSink sink_;
};

}  // namespace

void snoopProxy(net::Conn& visitor, net::Conn& local, requestSink sink) {
  if (!sink) {
    sink = [](const reqEvent& e) { display().request(e.ts, e.method, e.path, e.status, e.duration, e.remoteIP); };
  }
  tap reqTap = newTap();
  tap respTap = newTap();
  // The parsers are not waited for; the inspector outlives the proxy while they run.
  auto parsers = std::make_shared<inspector>(reqTap, respTap, std::move(sink));
  parsers->startRequests();
  parsers->startResponses();

  os::Task upstream = os::Spawn("copy-to-service", [&] {
    copyWithTap(visitor, local, reqTap);
    reqTap.stop();
    local.Close();
  });
  // The calling task carries the other direction itself.
  copyWithTap(local, visitor, respTap);
  respTap.stop();
  visitor.Close();
  upstream.Join();
}

}  // namespace rivirivevi
