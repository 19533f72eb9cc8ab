#include "platform/mux/core.h"

#include <cerrno>

#include <algorithm>
#include <limits>

#include "platform/base/format.h"
#include "platform/mux/errors.h"
#include "platform/mux/log.h"

namespace mux::detail {

namespace {

// The peer closed or dropped the connection: an ordinary end of a session, reported
// through its error and not worth a warning of its own.
bool PeerHungUp(const base::Error& err) {
  if (err == base::ErrEOF()) return true;
  const auto* sys = base::As<base::SyscallError>(err);
  return sys && (sys->code() == EPIPE || sys->code() == ECONNRESET);
}

}  // namespace

SessionCore::SessionCore(net::ConnPtr conn, Config cfg, bool client)
    : conn_(std::move(conn)), cfg_(std::move(cfg)), client_(client), nextID_(client ? 1 : 2) {}

// --- sending -------------------------------------------------------------------------

// Frames a task that takes the writer role writes after its own, before handing the
// rest to the sender: enough to spare wake-ups, few enough to keep its own call short.
constexpr size_t kOwnerDrainFrames = 8;

// The largest plaintext the encrypted connection seals as one record.
constexpr size_t kJoinedWrite = 16 * 1024;
// The most bytes of queued frames one coalesced write carries.
constexpr size_t kCoalesceBytes = 512 * 1024;

bool SessionCore::Send(OutFrame f, bool urgent) {
  bool wake;
  {
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return false;
    (urgent ? urgentQueue_ : sendQueue_).push_back(std::move(f));
    // A task holding the writer role picks the frame up itself.
    wake = !writing_;
  }
  if (wake) sendCv_.notify_one();
  return true;
}

bool SessionCore::SendControl(FrameType type, uint16_t flags, uint32_t id, uint32_t value) {
  OutFrame f;
  f.header = EncodeHeader(type, flags, id, value);
  return Send(std::move(f), !(flags & kFlagFIN));
}

Claim SessionCore::Offer(const HeaderBytes& header, base::ConstBytes body, bool urgent, bool mayOwn) {
  bool wake;
  {
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return Claim::Closed;
    // A task writing a large frame itself would wait out the whole request before reading
    // on; a small frame (a request, a response) still goes at once from its own task.
    if (cfg_.largeFramesViaSender && body.size() > kJoinedWrite) mayOwn = false;
    if (mayOwn && !writing_ && !QueuedLocked()) {
      writing_ = true;
      return Claim::Owned;
    }
    OutFrame f;
    f.header = header;
    f.body.assign(body.begin(), body.end());
    (urgent ? urgentQueue_ : sendQueue_).push_back(std::move(f));
    wake = !writing_;
  }
  if (wake) sendCv_.notify_one();
  return Claim::Queued;
}

namespace {

// WriteAll for a write of a followed by b.
base::IOResult WriteJoinedAll(net::Conn& c, base::ConstBytes a, base::ConstBytes b) {
  const size_t size = a.size() + b.size();
  size_t done = 0;
  while (done < size) {
    base::ConstBytes restA = done < a.size() ? a.subspan(done) : base::ConstBytes();
    base::IOResult r = c.WriteJoined(restA, b.subspan(done > a.size() ? done - a.size() : 0));
    done += r.n;
    if (r.err) return {done, r.err};
    if (r.n == 0) return {done, base::ErrClosedPipe()};
  }
  return {done, {}};
}

}  // namespace

bool SessionCore::WriteCoalesced(const HeaderBytes* header, base::ConstBytes body, bool& wrote, bool& last) {
  wrote = last = false;
  joined_.clear();
  {
    std::lock_guard lk(sendMu_);
    // A frame with nothing queued behind it goes as it is: the connection joins the
    // header to the payload without a copy where it can.
    if (header && !QueuedLocked()) {
      wrote = true;
    } else if (header) {
      joined_.insert(joined_.end(), header->begin(), header->end());
      joined_.insert(joined_.end(), body.begin(), body.end());
    }
    while (!wrote && !last && joined_.size() < kCoalesceBytes) {
      auto& q = !urgentQueue_.empty() ? urgentQueue_ : sendQueue_;
      if (q.empty()) break;
      OutFrame& f = q.front();
      joined_.insert(joined_.end(), f.header.begin(), f.header.end());
      joined_.insert(joined_.end(), f.body.begin(), f.body.end());
      last = f.last;
      q.pop_front();
    }
  }
  base::IOResult r;
  if (wrote) {
    conn_->SetWriteDeadline(net::After(cfg_.connectionWriteTimeout));
    r = WriteJoinedAll(*conn_, *header, body);
  } else {
    if (joined_.empty()) return true;
    wrote = true;
    conn_->SetWriteDeadline(net::After(cfg_.connectionWriteTimeout));
    r = base::WriteAll(*conn_, joined_);
  }
  if (!r.err) return true;
  if (!IsClosed() && !PeerHungUp(r.err)) LogError(cfg_, base::Sprintf("write frame: %v", r.err));
  Shutdown(base::Errorf("write frame: %w", r.err));
  return false;
}

// After a failed write or the last frame: nothing queued goes out any more, the sender
// is let go, and the connection closes.
void SessionCore::AbandonWrites() {
  {
    std::lock_guard lk(sendMu_);
    urgentQueue_.clear();
    sendQueue_.clear();
    writing_ = false;
  }
  sendCv_.notify_one();
  CloseConn();
}

bool SessionCore::WriteOwned(const HeaderBytes& header, base::ConstBytes body) {
  if (cfg_.coalesceWrites) {
    bool wrote, last;
    if (!WriteCoalesced(&header, body, wrote, last) || last) {
      AbandonWrites();
      return !last;
    }
    DrainOwned(kOwnerDrainFrames);
    return true;
  }
  if (!WriteFrame(header, body)) {
    DrainOwned(0);
    return false;
  }
  DrainOwned(kOwnerDrainFrames);
  return true;
}

bool SessionCore::WriteFrame(const HeaderBytes& header, base::ConstBytes body) {
  conn_->SetWriteDeadline(net::After(cfg_.connectionWriteTimeout));
  // The encrypted connection below seals each write as records of up to kJoinedWrite
  // bytes, and the HTTP carriers send each record as a request of its own: a header
  // written alone would cost a record, a request and, on the h2 carrier, a hand-over to its
  // writer. So the header goes with the first bytes of the payload, the only ones copied;
  // the rest follows as it is, in as many records as before.
  const size_t head = std::min(body.size(), kJoinedWrite - header.size());
  joined_.assign(header.begin(), header.end());
  joined_.insert(joined_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head));
  base::IOResult r = base::WriteAll(*conn_, joined_);
  if (!r.err && head < body.size()) r = base::WriteAll(*conn_, body.subspan(head));
  if (!r.err) return true;
  if (!IsClosed() && !PeerHungUp(r.err)) LogError(cfg_, base::Sprintf("write frame: %v", r.err));
  Shutdown(base::Errorf("write frame: %w", r.err));
  return false;
}

bool SessionCore::DrainOwned(size_t limit) {
  if (cfg_.coalesceWrites) {
    for (size_t written = 0;; ++written) {
      bool wrote = false, last = false;
      bool ok = written < limit && WriteCoalesced(nullptr, {}, wrote, last);
      if (written < limit && (!ok || last)) {
        AbandonWrites();
        return false;
      }
      if (!wrote) {
        std::unique_lock lk(sendMu_);
        // Frames may have come since the look inside WriteCoalesced.
        if (written < limit && QueuedLocked()) continue;
        writing_ = false;
        bool wake = QueuedLocked() || sendClosed_;
        lk.unlock();
        if (wake) sendCv_.notify_one();
        return true;
      }
    }
  }
  for (size_t written = 0;; ++written) {
    OutFrame f;
    {
      std::unique_lock lk(sendMu_);
      auto& q = !urgentQueue_.empty() ? urgentQueue_ : sendQueue_;
      if (q.empty() || written >= limit) {
        writing_ = false;
        bool wake = !q.empty() || sendClosed_;
        lk.unlock();
        // The sender takes over what is left; after a shutdown it closes the connection.
        if (wake) sendCv_.notify_one();
        return true;
      }
      f = std::move(q.front());
      q.pop_front();
    }
    if (!WriteFrame(f.header, f.body) || f.last) {
      // Only a shutdown queues a last frame; either way nothing more is written.
      AbandonWrites();
      return false;
    }
  }
}

void SessionCore::SendLoop() {
  for (;;) {
    {
      std::unique_lock lk(sendMu_);
      sendCv_.wait(lk, [&] { return !writing_ && (QueuedLocked() || sendClosed_); });
      if (!QueuedLocked()) break;
      writing_ = true;
    }
    if (!DrainOwned(std::numeric_limits<size_t>::max())) break;
  }
  // Only a shutdown ends the loop; a pending go away has been written or has failed.
  CloseConn();
}

void SessionCore::CloseConn() {
  if (!connClosed_.exchange(true)) conn_->Close();
}

// --- receiving -----------------------------------------------------------------------

void SessionCore::RecvLoop() {
  base::BufferedReader in(*conn_, kReadBufferSize);
  uint8_t hb[kHeaderSize];
  for (;;) {
    base::IOResult r = base::ReadFull(in, base::Bytes(hb, sizeof hb));
    if (r.err) {
      ReadFailed(r.err);
      return;
    }
    Header h = DecodeHeader(hb);
    if (h.version != kVersion) {
      ProtocolViolation(base::Sprintf("invalid version %d", h.version));
      return;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        if (!HandleStreamFrame(in, h)) return;
        break;
      case FrameType::Ping:
        HandlePing(h);
        break;
      case FrameType::GoAway:
        HandleGoAway(h);
        break;
      default:
        ProtocolViolation(base::Sprintf("invalid frame type %d", h.type));
        return;
    }
  }
}

bool SessionCore::HandleStreamFrame(base::Reader& in, const Header& h) {
  const bool data = h.type == static_cast<uint8_t>(FrameType::Data);
  const uint32_t len = data ? h.length : 0;
  // No stream's window is ever larger than ours, whatever its state.
  if (len > cfg_.maxStreamWindowSize) {
    ProtocolViolation(base::Sprintf("stream %d: data frame of %d bytes exceeds the window",
                                   h.streamID, len));
    return false;
  }

  StreamPtr s;
  if (h.flags & kFlagSYN) {
    std::string why;
    switch (AcceptIncoming(h.streamID, s, why)) {
      case Incoming::Invalid:
        ProtocolViolation(why);
        return false;
      case Incoming::Refused:
        return Discard(in, len);
      case Incoming::Accepted:
        break;
    }
  } else {
    std::lock_guard lk(mu_);
    auto it = streams_.find(h.streamID);
    if (it != streams_.end()) s = it->second;
  }
  // Frames for a stream that is gone (reset, refused or closed) are dropped: the peer
  // may have sent them before it learnt of the end.
  if (!s) return Discard(in, len);

  if (h.flags & kFlagACK) s->OnAck();
  if (!data && h.length > 0) s->OnWindowUpdate(h.length);
  if (len > 0) {
    Chunk payload{std::make_unique_for_overwrite<uint8_t[]>(len), len};
    base::IOResult r = base::ReadFull(in, base::Bytes(payload.data.get(), len));
    if (r.err) {
      ReadFailed(r.err == base::ErrEOF() ? base::ErrUnexpectedEOF() : r.err);
      return false;
    }
    if (!s->OnData(std::move(payload))) {
      ProtocolViolation(
          base::Sprintf("stream %d: %d bytes of data beyond the receive window", h.streamID, len));
      return false;
    }
  }
  if ((h.flags & kFlagFIN) && s->OnFin()) RemoveStream(h.streamID);
  if (h.flags & kFlagRST) {
    s->OnReset();
    RemoveStream(h.streamID);
  }
  return true;
}

SessionCore::Incoming SessionCore::AcceptIncoming(uint32_t id, StreamPtr& out, std::string& why) {
  // The peer opens the parity we do not: even ids towards a client, odd towards a server.
  bool odd = id % 2 == 1;
  if (id == 0 || odd == client_) {
    why = base::Sprintf("stream id %d opened by the wrong side", id);
    return Incoming::Invalid;
  }
  size_t backlog = 0;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return Incoming::Refused;
    if (streams_.count(id)) {
      why = base::Sprintf("duplicate stream id %d", id);
      return Incoming::Invalid;
    }
    backlog = backlog_.size();
    if (backlog < static_cast<size_t>(cfg_.acceptBacklog)) {
      out = std::make_shared<Stream>(Stream::Key(), shared_from_this(), id, true,
                                     cfg_.maxStreamWindowSize);
      streams_[id] = out;
      // The ACK is queued before AcceptStream can hand the stream out, so it precedes any data.
      SendControl(FrameType::WindowUpdate, kFlagACK, id, WindowBonus());
      backlog_.push_back(out);
      acceptCv_.notify_one();
      return Incoming::Accepted;
    }
  }
  Warn(cfg_, base::Sprintf("accept backlog full (%d streams), resetting stream %d", backlog, id));
  SendControl(FrameType::WindowUpdate, kFlagRST, id, 0);
  return Incoming::Refused;
}

void SessionCore::HandlePing(const Header& h) {
  if (!(h.flags & kFlagACK)) {
    SendControl(FrameType::Ping, kFlagACK, 0, h.length);
    return;
  }
  std::lock_guard lk(mu_);
  if (pingOutstanding_ && h.length == pingValue_) {
    pingOutstanding_ = false;
    ++pingValue_;
    timerCv_.notify_all();
  }
}

void SessionCore::HandleGoAway(const Header& h) {
  {
    std::lock_guard lk(mu_);
    remoteGoAway_ = true;
  }
  acceptCv_.notify_all();
  switch (static_cast<GoAwayReason>(h.length)) {
    case GoAwayReason::Normal:
      break;
    case GoAwayReason::ProtocolError:
      Warn(cfg_, "peer sent go away: protocol error");
      break;
    case GoAwayReason::InternalError:
      Warn(cfg_, "peer sent go away: internal error");
      break;
    default:
      Warn(cfg_, base::Sprintf("peer sent go away with reason %d", h.length));
  }
}

bool SessionCore::Discard(base::Reader& in, uint32_t n) {
  uint8_t buf[16 * 1024];
  while (n > 0) {
    size_t chunk = std::min<size_t>(n, sizeof buf);
    base::IOResult r = base::ReadFull(in, base::Bytes(buf, chunk));
    if (r.err) {
      ReadFailed(r.err == base::ErrEOF() ? base::ErrUnexpectedEOF() : r.err);
      return false;
    }
    n -= static_cast<uint32_t>(chunk);
  }
  return true;
}

void SessionCore::ReadFailed(const base::Error& err) {
  if (!IsClosed() && !PeerHungUp(err)) LogError(cfg_, base::Sprintf("read frame: %v", err));
  Shutdown(err);
}

void SessionCore::ProtocolViolation(const std::string& what) {
  LogError(cfg_, "protocol error: " + what);
  Shutdown(base::Errorf("%w: %s", ErrProtocol(), what), GoAwayReason::ProtocolError);
}

// --- streams -------------------------------------------------------------------------

base::Result<StreamPtr> SessionCore::AcceptStream() {
  std::unique_lock lk(mu_);
  acceptCv_.wait(lk, [&] { return !backlog_.empty() || shutdown_ || remoteGoAway_; });
  if (shutdown_) return shutdownErr_;
  if (backlog_.empty()) return ErrRemoteGoAway();
  StreamPtr s = std::move(backlog_.front());
  backlog_.pop_front();
  return s;
}

base::Result<StreamPtr> SessionCore::OpenStream() {
  StreamPtr s;
  HeaderBytes syn;
  bool owned = false;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return ErrSessionShutdown();
    if (remoteGoAway_) return ErrRemoteGoAway();
    if (nextID_ > std::numeric_limits<uint32_t>::max()) return ErrStreamsExhausted();
    auto id = static_cast<uint32_t>(nextID_);
    nextID_ += 2;
    s = std::make_shared<Stream>(Stream::Key(), shared_from_this(), id, false,
                                 cfg_.maxStreamWindowSize);
    streams_[id] = s;
    syn = EncodeHeader(FrameType::WindowUpdate, kFlagSYN, id, WindowBonus());
    owned = Offer(syn, {}, true) == Claim::Owned;
  }
  if (owned) WriteOwned(syn, {});
  if (base::Error err = s->WaitEstablished(cfg_.streamOpenTimeout)) {
    if (err == ErrOpenTimeout()) s->Reset();
    return err;
  }
  return s;
}

void SessionCore::RemoveStream(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
  auto it = closeAt_.find(id);
  if (it != closeAt_.end()) {
    closeQueue_.erase({it->second, id});
    closeAt_.erase(it);
  }
}

void SessionCore::ScheduleCloseTimeout(uint32_t id) {
  if (cfg_.streamCloseTimeout == net::Clock::duration::zero()) return;
  std::lock_guard lk(mu_);
  if (shutdown_ || !streams_.count(id) || closeAt_.count(id)) return;
  net::Deadline at = net::After(cfg_.streamCloseTimeout);
  closeAt_[id] = at;
  // The timer only needs waking when this becomes its earliest deadline.
  auto it = closeQueue_.insert({at, id}).first;
  if (it == closeQueue_.begin()) timerCv_.notify_all();
}

int SessionCore::NumStreams() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

// --- timers --------------------------------------------------------------------------

void SessionCore::TimerLoop() {
  std::unique_lock lk(mu_);
  net::Deadline nextPing = net::After(cfg_.keepAliveInterval);
  net::Deadline pingDeadline{};
  while (!shutdown_) {
    net::Deadline wake = net::Deadline::max();
    if (cfg_.enableKeepAlive) wake = pingOutstanding_ ? pingDeadline : nextPing;
    if (!closeQueue_.empty()) wake = std::min(wake, closeQueue_.begin()->first);
    if (wake == net::Deadline::max())
      timerCv_.wait(lk);
    else
      timerCv_.wait_until(lk, wake);
    if (shutdown_) break;

    net::Deadline now = net::Clock::now();
    if (cfg_.enableKeepAlive) {
      if (pingOutstanding_ && now >= pingDeadline) {
        uint32_t value = pingValue_;
        lk.unlock();
        LogError(cfg_, base::Sprintf("keep-alive ping %d unanswered, ending the session", value));
        Shutdown(ErrKeepAliveTimeout());
        return;
      }
      if (!pingOutstanding_ && now >= nextPing) {
        pingOutstanding_ = true;
        // The answer must come within the write time-out, counted from now.
        pingDeadline = now + cfg_.connectionWriteTimeout;
        nextPing = now + cfg_.keepAliveInterval;
        SendControl(FrameType::Ping, kFlagSYN, 0, pingValue_);
      }
    }

    std::vector<StreamPtr> expired;
    while (!closeQueue_.empty() && closeQueue_.begin()->first <= now) {
      uint32_t id = closeQueue_.begin()->second;
      closeQueue_.erase(closeQueue_.begin());
      closeAt_.erase(id);
      auto it = streams_.find(id);
      if (it != streams_.end()) expired.push_back(it->second);
    }
    if (!expired.empty()) {
      lk.unlock();
      for (const StreamPtr& s : expired)
        if (s->CloseTimedOut()) RemoveStream(s->ID());
      lk.lock();
    }
  }
}

// --- session end ---------------------------------------------------------------------

void SessionCore::Shutdown(base::Error why, std::optional<GoAwayReason> goAway) {
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    shutdownErr_ = std::move(why);
    streams.swap(streams_);
    backlog_.clear();
    closeAt_.clear();
    closeQueue_.clear();
  }
  acceptCv_.notify_all();
  timerCv_.notify_all();
  doneCv_.notify_all();
  {
    std::lock_guard lk(sendMu_);
    urgentQueue_.clear();
    sendQueue_.clear();
    if (goAway) {
      OutFrame f;
      f.header = EncodeHeader(FrameType::GoAway, 0, 0, static_cast<uint32_t>(*goAway));
      f.last = true;
      urgentQueue_.push_back(std::move(f));
    }
    sendClosed_ = true;
  }
  sendCv_.notify_all();
  if (!goAway) CloseConn();
  for (auto& [id, s] : streams) s->OnSessionClosed();
}

bool SessionCore::IsClosed() const {
  std::lock_guard lk(mu_);
  return shutdown_;
}

base::Error SessionCore::Wait() const {
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [&] { return shutdown_; });
  return shutdownErr_;
}

}  // namespace mux::detail
