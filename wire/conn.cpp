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
