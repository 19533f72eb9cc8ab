#include "wire/conn.h"

#include <algorithm>
#include <cstring>

#include "platform/os/task.h"

namespace wire {

base::IOResult ByteQueue::Write(base::ConstBytes p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::ErrClosedPipe()};
    // Reclaim the consumed front before growing, so a long-lived queue stays compact.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    buf_.insert(buf_.end(), p.begin(), p.end());
  }
  cond_.notify_all();
  return {p.size(), {}};
}

base::IOResult ByteQueue::Read(base::Bytes p) {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return start_ < buf_.size() || closed_; });
  size_t avail = buf_.size() - start_;
  if (avail == 0) return {0, base::ErrEOF()};
  size_t n = std::min(p.size(), avail);
  if (n) std::memcpy(p.data(), buf_.data() + start_, n);
  start_ += n;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return {n, {}};
}

void ByteQueue::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cond_.notify_all();
}

std::shared_ptr<ByteQueue> NewByteQueue() { return std::make_shared<ByteQueue>(); }

BufferedConn::BufferedConn(net::ConnPtr conn, std::unique_ptr<base::BufferedReader> r)
    : WrappedConn(std::move(conn)), r_(std::move(r)) {}

std::shared_ptr<BufferedConn> NewBufferedConn(net::ConnPtr conn, std::unique_ptr<base::BufferedReader> r) {
  return std::make_shared<BufferedConn>(std::move(conn), std::move(r));
}

WriteBehindConn::WriteBehindConn(net::ConnPtr carrier) : WrappedConn(std::move(carrier)) {
  sender_ = os::Spawn("send", [this] { writeLoop(); });
}

WriteBehindConn::~WriteBehindConn() {
  Close();
  sender_.Join();
}

std::shared_ptr<WriteBehindConn> NewWriteBehindConn(net::ConnPtr carrier) {
  return std::make_shared<WriteBehindConn>(std::move(carrier));
}

uint8_t* WriteBehindConn::buffer::grow(size_t n) {
  if (size + n > cap) {
    size_t want = std::max({cap * 2, size + n, size_t{64 * 1024}});
    auto more = std::make_unique_for_overwrite<uint8_t[]>(want);
    if (size) std::memcpy(more.get(), data.get(), size);
    data = std::move(more);
    cap = want;
  }
  uint8_t* at = data.get() + size;
  size += n;
  return at;
}

namespace {

bool Passed(net::Deadline d) { return d != net::Deadline{} && net::Clock::now() >= d; }

// Waits for pred, no longer than d (none: without end); pred's answer.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, net::Deadline d, Pred pred) {
  if (d == net::Deadline{}) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, d, pred);
}

}  // namespace

base::Error WriteBehindConn::awaitRoom(std::unique_lock<std::mutex>& lk, size_t n) {
  // One write larger than the limit still goes, alone.
  auto room = [&] { return err_ || closing_ || queue_.size == 0 || queue_.size + n <= kMaxPending; };
  if (!room() && (Passed(writeDeadline_) || !WaitFor(space_, lk, writeDeadline_, room)))
    return net::ErrDeadlineExceeded();
  if (err_) return err_;
  if (closing_) return net::ErrClosed();
  return {};
}

base::IOResult WriteBehindConn::Write(base::ConstBytes p) {
  std::unique_lock lk(mu_);
  if (base::Error err = awaitRoom(lk, p.size())) return {0, err};
  if (!p.empty()) std::memcpy(queue_.grow(p.size()), p.data(), p.size());
  queued(lk);
  return {p.size(), {}};
}

void WriteBehindConn::queued(std::unique_lock<std::mutex>& lk) {
  if (sending_ || queue_.size == 0) return;
  if (queue_.size > kSendHere) {
    lk.unlock();
    pending_.notify_one();
    return;
  }
  // A write with nothing else going on is sent here and now: a hand-over to the sending
  // task would add a wake-up to a small request's answer and to every frame of a download.
  send(lk, here_);
  // The sending task takes what came meanwhile, or learns of the failure or the close.
  const bool wake = (queue_.size > 0 && reserved_ == 0) || err_ || closed_;
  lk.unlock();
  if (wake) pending_.notify_one();
}

void WriteBehindConn::send(std::unique_lock<std::mutex>& lk, buffer& out) {
  std::swap(out, queue_);
  sending_ = true;
  lk.unlock();
  space_.notify_all();
  base::Error err = base::WriteAll(Inner(), base::ConstBytes(out.data.get(), out.size)).err;
  out.size = 0;
  lk.lock();
  sending_ = false;
  if (err && !err_) {
    err_ = err;
    queue_.size = 0;
  }
  space_.notify_all();
}

base::Result<uint8_t*> WriteBehindConn::Reserve(size_t n) {
  std::unique_lock lk(mu_);
  if (base::Error err = awaitRoom(lk, n)) return err;
  reserved_ = n;
  return queue_.grow(n);
}

void WriteBehindConn::Commit(size_t used) {
  std::unique_lock lk(mu_);
  queue_.size -= reserved_ - std::min(used, reserved_);
  reserved_ = 0;
  queued(lk);
}

void WriteBehindConn::writeLoop() {
  buffer batch;
  std::unique_lock lk(mu_);
  for (;;) {
    pending_.wait(lk, [&] {
      return err_ || (!sending_ && reserved_ == 0 && (queue_.size > 0 || closed_));
    });
    if (err_) break;
    if (queue_.size == 0) return;
    send(lk, batch);
    if (err_) break;
  }
  // Nothing more is sent; the task waits only for the close.
  pending_.wait(lk, [&] { return closed_; });
}

base::Error WriteBehindConn::Close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return net::ErrClosed();
    closing_ = true;
    // What was written goes out first, as it would have on the carrier itself.
    WaitFor(space_, lk, writeDeadline_, [&] { return err_ || (queue_.size == 0 && !sending_); });
    closed_ = true;
  }
  pending_.notify_all();
  space_.notify_all();
  return Inner().Close();
}

base::Error WriteBehindConn::SetWriteDeadline(net::Deadline t) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }
  space_.notify_all();
  return Inner().SetWriteDeadline(t);
}

void Proxy(net::Conn& a, net::Conn& b) {
  os::Task toA = os::Spawn("proxy b>a", [&] {
    base::Copy(a, b);
    a.Close();
  });
  os::Task toB = os::Spawn("proxy a>b", [&] {
    base::Copy(b, a);
    b.Close();
  });
  toA.Join();
  toB.Join();
}

}  // namespace wire
