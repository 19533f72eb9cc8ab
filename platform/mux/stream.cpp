/*
 * Moves bytes between a stream's user and its session. The receive task delivers data, window
 * credit and state changes through the On methods; Read and Write pick them up under mu_, waiting
 * on readCv_ and writeCv_. Outgoing frames are offered to the core with mu_ held, which fixes
 * their order. An Owned answer obliges the caller to release mu_ and then call WriteOwned with
 * that same frame, since the writer role is given up there.
 */
#include "platform/mux/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/mux/core.h"
#include "platform/mux/errors.h"
#include "platform/os/task.h"

namespace mux {

Stream::Stream(Key, std::shared_ptr<detail::SessionCore> core, uint32_t id, bool established,
               uint32_t recvWindow)
    : core_(std::move(core)),
      id_(id),
      maxWindow_(recvWindow),
      established_(established),
      recvWindow_(recvWindow),
      sendWindow_(kInitialWindow) {}

namespace {

// A default deadline means that none is set, so it never passes.
bool Passed(net::Deadline d) { return d != net::Deadline{} && net::Clock::now() >= d; }

template <class Lock, class Pred>
void WaitUntil(std::condition_variable& cv, Lock& lk, net::Deadline d, Pred pred) {
  if (d == net::Deadline{})
    cv.wait(lk, pred);
  else
    cv.wait_until(lk, d, pred);
}

}  // namespace

// The order of the tests decides the result: a reset discards everything, but buffered bytes come
// before the peer's FIN, the session's end and an expired deadline, so data already received is
// still delivered.
base::IOResult Stream::Read(base::Bytes p) {
  if (p.empty()) return {0, {}};
  std::unique_lock lk(mu_);
  for (;;) {
    if (reset_) return {0, ErrStreamReset()};
    if (!recvBuf_.empty()) break;
    if (finRecv_) return {0, base::ErrEOF()};
    if (sessionClosed_) return {0, ErrSessionShutdown()};
    if (Passed(readDeadline_)) return {0, net::ErrDeadlineExceeded()};
    // The copy lets the predicate notice a deadline changed during the wait; the loop then starts
    // over with the new one.
    net::Deadline d = readDeadline_;
    auto woken = [&] {
      return reset_ || !recvBuf_.empty() || finRecv_ || sessionClosed_ || readDeadline_ != d || Passed(d);
    };
    // A stream that stays quiet (an idle visitor) holds its reader's stack pages no
    // longer than a moment.
    if (d == net::Deadline{} || d - net::Clock::now() > os::kIdleStackAfter) {
      if (readCv_.wait_for(lk, os::kIdleStackAfter, woken)) continue;
      lk.unlock();  // the stream's frames need not wait for it
      os::ReleaseIdleStack();
      lk.lock();
      if (woken()) continue;
    }
    // The predicate is tested before sleeping, so a wake-up sent while the lock was free is not
    // lost.
    WaitUntil(readCv_, lk, d, woken);
  }

  // One read may span chunks: with chunks of 5 and 10 bytes and room for 8, it takes 5, drops that
  // chunk, takes 3 and leaves recvOff_ at 3.
  size_t n = 0;
  while (n < p.size() && !recvBuf_.empty()) {
    const Chunk& front = recvBuf_.front();
    size_t take = std::min(p.size() - n, front.size - recvOff_);
    std::memcpy(p.data() + n, front.data.get() + recvOff_, take);
    n += take;
    recvOff_ += take;
    if (recvOff_ == front.size) {
      recvBuf_.pop_front();
      recvOff_ = 0;
    }
  }

  // Give the window back in steps of a quarter: few updates for a slow reader, and a
  // fast sender gets credit back long before it runs dry.
  if (!finRecv_) {
    // While the stream is open, recvWindow_, the unread bytes and consumed_ add up to maxWindow_.
    // With a maximum of 262144, an update goes out once 65536 bytes have been consumed.
    consumed_ += static_cast<uint32_t>(n);
    if (consumed_ >= maxWindow_ / 4) {
      HeaderBytes update = EncodeHeader(FrameType::WindowUpdate, 0, id_, consumed_);
      // Raised before mu_ is released: the peer may use the grant at once, and OnData refuses what
      // exceeds recvWindow_.
      recvWindow_ += consumed_;
      consumed_ = 0;
      if (Offer(update, {}, true) == detail::Claim::Owned) {
        lk.unlock();
        core_->WriteOwned(update, {});
      }
    }
  }
  return {n, {}};
}

// Only an Owned claim uses up one of the 16; at zero, frames are queued until OnAck, OnData or
// OnWindowUpdate refills the count.
detail::Claim Stream::Offer(const HeaderBytes& header, base::ConstBytes body, bool urgent) {
  auto claim = core_->Offer(header, body, urgent, ownWrites_ > 0);
  if (claim == detail::Claim::Owned) --ownWrites_;
  return claim;
}

base::Error Stream::WriteBlocked() const {
  if (reset_) return ErrStreamReset();
  if (finSent_) return ErrStreamClosed();
  if (sessionClosed_) return ErrSessionShutdown();
  return {};
}

// On an error the count covers the frames already queued or written, not the one that failed.
base::IOResult Stream::Write(base::ConstBytes p) {
  std::unique_lock lk(mu_);
  size_t done = 0;
  while (done < p.size()) {
    if (base::Error err = WriteBlocked()) return {done, err};
    if (Passed(writeDeadline_)) return {done, net::ErrDeadlineExceeded()};
    if (sendWindow_ == 0) {
      net::Deadline d = writeDeadline_;
      WaitUntil(writeCv_, lk, d, [&] {
        return sendWindow_ > 0 || WriteBlocked() || writeDeadline_ != d || Passed(d);
      });
      continue;
    }
    // For 200000 bytes and a window of 100000 this gives frames of 65536 and 34464 bytes, then a
    // wait for credit.
    size_t n = std::min({p.size() - done, static_cast<size_t>(sendWindow_), detail::kMaxFramePayload});
    HeaderBytes header = EncodeHeader(FrameType::Data, 0, id_, static_cast<uint32_t>(n));
    base::ConstBytes body = p.subspan(done, n);
    // Offered under the stream's lock, so the FIN of a Close from another task follows it.
    switch (Offer(header, body, false)) {
      case detail::Claim::Closed:
        return {done, ErrSessionShutdown()};
      case detail::Claim::Queued:
        break;
      case detail::Claim::Owned:
        // Written from the caller's buffer, without the lock: the receive task must be
        // able to deliver to this stream while the connection is slow.
        sendWindow_ -= n;
        // The window is charged before unlocking; otherwise a second writer could spend the same
        // credit.
        lk.unlock();
        if (!core_->WriteOwned(header, body)) return {done, ErrSessionShutdown()};
        done += n;
        lk.lock();
        // Window and count are settled; leaving the switch normally would charge them twice.
        continue;
    }
    sendWindow_ -= n;
    done += n;
  }
  return {done, {}};
}

base::Error Stream::Close() {
  bool closed, owned;
  const HeaderBytes fin = EncodeHeader(FrameType::WindowUpdate, kFlagFIN, id_, 0);
  {
    std::lock_guard lk(mu_);
    if (finSent_ || reset_ || sessionClosed_) return {};
    finSent_ = true;
    // Not urgent: a FIN that overtook queued data would make the peer drop that data.
    owned = Offer(fin, {}, false) == detail::Claim::Owned;
    // Read under the same lock that sets finSent_. OnFin does the mirror image, so just one of the
    // two sees both directions closed.
    closed = finRecv_;
  }
  // Writers waiting for window wake and return ErrStreamClosed.
  writeCv_.notify_all();
  if (owned) core_->WriteOwned(fin, {});
  if (closed)
    core_->RemoveStream(id_);
  else
    core_->ScheduleCloseTimeout(id_);
  return {};
}

// Unread data is thrown away, and the RST is urgent because queued data no longer matters. After
// both FINs nothing is left to abort, so the buffer stays readable.
void Stream::Reset() {
  bool owned;
  const HeaderBytes rst = EncodeHeader(FrameType::WindowUpdate, kFlagRST, id_, 0);
  {
    std::lock_guard lk(mu_);
    if (reset_ || sessionClosed_ || (finSent_ && finRecv_)) return;
    reset_ = true;
    recvBuf_.clear();
    recvOff_ = 0;
    owned = Offer(rst, {}, true) == detail::Claim::Owned;
  }
  readCv_.notify_all();
  writeCv_.notify_all();
  if (owned) core_->WriteOwned(rst, {});
  core_->RemoveStream(id_);
}

std::string Stream::LocalAddr() const { return core_->conn()->LocalAddr(); }
std::string Stream::RemoteAddr() const { return core_->conn()->RemoteAddr(); }

base::Error Stream::SetReadDeadline(net::Deadline t) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
  }
  // A waiting Read compares its copy with the new value, so setting a time already past ends its
  // wait.
  readCv_.notify_all();
  return {};
}

base::Error Stream::SetWriteDeadline(net::Deadline t) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }
  writeCv_.notify_all();
  return {};
}

// --- called by the session -----------------------------------------------------------

void Stream::OnAck() {
  {
    std::lock_guard lk(mu_);
    ownWrites_ = kOwnWrites;
    if (established_) return;
    established_ = true;
  }
  readCv_.notify_all();
}

void Stream::OnWindowUpdate(uint32_t increment) {
  {
    std::lock_guard lk(mu_);
    ownWrites_ = kOwnWrites;
    // Added in 64 bits and capped: 4294967000 plus 1000 gives 4294967295 instead of wrapping to a
    // small window.
    sendWindow_ = std::min<uint64_t>(sendWindow_ + increment, std::numeric_limits<uint32_t>::max());
  }
  writeCv_.notify_all();
}

bool Stream::OnData(Chunk payload) {
  {
    std::lock_guard lk(mu_);
    ownWrites_ = kOwnWrites;
    // After a reset or the peer's FIN nobody reads on: drop.
    if (reset_ || finRecv_) return true;
    // Tested before the subtraction, which would otherwise wrap. A payload that exactly fills the
    // window is accepted and leaves 0.
    if (payload.size > recvWindow_) return false;
    recvWindow_ -= static_cast<uint32_t>(payload.size);
    recvBuf_.push_back(std::move(payload));
  }
  readCv_.notify_all();
  return true;
}

// A repeated FIN, or one after a reset, returns false, so the closing is reported once.
bool Stream::OnFin() {
  bool closed;
  {
    std::lock_guard lk(mu_);
    if (finRecv_ || reset_) return false;
    finRecv_ = true;
    closed = finSent_;
  }
  readCv_.notify_all();
  return closed;
}

void Stream::OnReset() {
  {
    std::lock_guard lk(mu_);
    reset_ = true;
    recvBuf_.clear();
    recvOff_ = 0;
  }
  readCv_.notify_all();
  writeCv_.notify_all();
}

// The receive buffer is kept, so Read can still drain it before it reports the shutdown.
void Stream::OnSessionClosed() {
  {
    std::lock_guard lk(mu_);
    sessionClosed_ = true;
  }
  readCv_.notify_all();
  writeCv_.notify_all();
}

// False when the peer's FIN, a reset or the session's end came before the timer.
bool Stream::CloseTimedOut() {
  {
    std::lock_guard lk(mu_);
    if (finRecv_ || reset_ || sessionClosed_) return false;
    reset_ = true;
    recvBuf_.clear();
    recvOff_ = 0;
    core_->SendControl(FrameType::WindowUpdate, kFlagRST, id_, 0);
  }
  readCv_.notify_all();
  writeCv_.notify_all();
  return true;
}

// A zero timeout waits without limit. A reset or shutdown that follows the ACK before this task
// wakes is reported as the error.
base::Error Stream::WaitEstablished(net::Clock::duration timeout) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return established_ || reset_ || sessionClosed_; };
  if (timeout == net::Clock::duration::zero())
    readCv_.wait(lk, ready);
  else if (!readCv_.wait_for(lk, timeout, ready))
    return ErrOpenTimeout();
  if (reset_) return ErrStreamReset();
  if (sessionClosed_) return ErrSessionShutdown();
  return {};
}

}  // namespace mux
