/*
 * Implements the byte-stream connections a tunnel can run over, and the wrappers around them.
 * PrefixedConn and PingFilterConn change what passes to or from an inner connection. HTTPCarrier
 * joins separate HTTP exchanges into one stream by numbering the bytes of each direction: Take
 * feeds Read, while Write feeds Wait until Ack discards the bytes. H2StreamConn counts the calls
 * in progress so that Finish can wait for them.
 */
#include "testpeers/conduit/carrier.h"

#include <algorithm>
#include <cstring>

namespace testconduit {

PrefixedConn::PrefixedConn(net::ConnPtr inner, std::string readPrefix, std::string reply)
    : WrappedConn(std::move(inner)), readPrefix_(std::move(readPrefix)), reply_(std::move(reply)) {}

// Keeps writeMu_ through the inner writes, so a concurrent Write waits and cannot overtake the
// reply or the held bytes. A repeated call sends nothing and returns the first call's result.
base::Error PrefixedConn::Release(bool joined) {
  std::lock_guard lk(writeMu_);
  if (!held_) return releaseErr_;
  held_ = false;
  if (joined) {
    reply_ += pending_;
    releaseErr_ = base::WriteString(Inner(), reply_).err;
  } else {
    // The held bytes follow in a second write, and not at all if the reply failed.
    releaseErr_ = base::WriteString(Inner(), reply_).err;
    if (!releaseErr_ && !pending_.empty()) releaseErr_ = base::WriteString(Inner(), pending_).err;
  }
  reply_.clear();
  pending_.clear();
  return releaseErr_;
}

base::IOResult PrefixedConn::Read(base::Bytes p) {
  {
    std::lock_guard lk(readMu_);
    // A read served from the prefix does not go on to the inner connection, which might block.
    // With a 5-byte prefix and a 3-byte buffer, reads return 3, then 2, then inner data.
    if (readPos_ < readPrefix_.size()) {
      size_t n = std::min(p.size(), readPrefix_.size() - readPos_);
      std::memcpy(p.data(), readPrefix_.data() + readPos_, n);
      readPos_ += n;
      return {n, {}};
    }
  }
  return Inner().Read(p);
}

base::IOResult PrefixedConn::Write(base::ConstBytes p) {
  {
    std::lock_guard lk(writeMu_);
    if (held_) {
      pending_.append(reinterpret_cast<const char*>(p.data()), p.size());
      // Reports success although nothing has been sent yet; a failure to send these bytes shows up
      // in Release and in later writes.
      return {p.size(), {}};
    }
    if (releaseErr_) return {0, releaseErr_};
  }
  return Inner().Write(p);
}

PingFilterConn::PingFilterConn(net::ConnPtr inner, std::function<bool()> drop, std::function<void()> dropped)
    : WrappedConn(std::move(inner)), drop_(std::move(drop)), dropped_(std::move(dropped)) {}

base::IOResult PingFilterConn::Read(base::Bytes p) {
  std::lock_guard lk(mu_);
  // Loops because a chunk may leave nothing to hand out, such as part of a header or a dropped
  // ping, and an empty result would look like the end of the stream.
  for (;;) {
    if (outPos_ < out_.size()) {
      size_t n = std::min(p.size(), out_.size() - outPos_);
      std::memcpy(p.data(), out_.data() + outPos_, n);
      outPos_ += n;
      return {n, {}};
    }
    out_.clear();
    outPos_ = 0;
    if (pendingErr_) return {0, pendingErr_};
    uint8_t buf[16 * 1024];
    base::IOResult r = Inner().Read(base::Bytes(buf, sizeof buf));
    filter(buf, r.n);
    // Kept until out_ is drained, so bytes that arrived together with the error are still
    // delivered first.
    if (r.err) pendingErr_ = r.err;
    // An empty read without an error is the encrypted connection's end-of-stream
    // signal; pass it on as it is.
    if (r.n == 0 && !r.err) return {0, {}};
  }
}

// Frames may be split anywhere across reads, so headerLen_ and payloadLeft_ carry the position
// over. If a data frame of length 10 arrives with 4 payload bytes, payloadLeft_ is 6 and the next
// call passes those before it looks for a header.
void PingFilterConn::filter(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (payloadLeft_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n));
      out_.append(reinterpret_cast<const char*>(p), take);
      payloadLeft_ -= take;
      p += take;
      n -= take;
      continue;
    }
    size_t take = std::min(n, mux::kHeaderSize - headerLen_);
    std::memcpy(header_ + headerLen_, p, take);
    headerLen_ += take;
    p += take;
    n -= take;
    if (headerLen_ < mux::kHeaderSize) break;
    headerLen_ = 0;
    mux::Header h = mux::DecodeHeader(header_);
    // Ping replies carry the ACK flag and pass, so the multiplexer's own pings still get their
    // answers.
    bool pingRequest = h.type == static_cast<uint8_t>(mux::FrameType::Ping) && !(h.flags & mux::kFlagACK);
    // Both callbacks run while Read holds mu_, so they must not read from this connection. drop_
    // has to be set; dropped_ may be empty.
    if (pingRequest && drop_()) {
      if (dropped_) dropped_();
      continue;
    }
    out_.append(reinterpret_cast<const char*>(header_), mux::kHeaderSize);
    // Just data frames are followed by payload; in other types the length field does not announce
    // bytes to pass.
    if (h.type == static_cast<uint8_t>(mux::FrameType::Data)) payloadLeft_ = h.length;
  }
}

HTTPCarrier::HTTPCarrier() : up_(wire::NewByteQueue()) {}

// With upOff_ at 100, a 30-byte chunk at offset 90 gives 10 repeated and 20 fresh bytes, and
// upOff_ becomes 120. A chunk at 101 would leave a gap and is refused, with expected telling the
// client to resume at 100.
HTTPCarrier::Taken HTTPCarrier::Take(uint64_t off, std::string_view chunk) {
  std::lock_guard lk(mu_);
  Taken t;
  t.expected = upOff_;
  if (off > upOff_) return t;
  t.ok = true;
  uint64_t skip = std::min<uint64_t>(upOff_ - off, chunk.size());
  t.repeated = skip;
  t.fresh = chunk.size() - skip;
  if (t.fresh > 0 && !closed_) {
    // Queued under mu_, so that chunks posted at the same time enter the queue in offset order.
    up_->Write(base::AsBytes(chunk.substr(skip)));
    upOff_ += t.fresh;
  }
  return t;
}

bool HTTPCarrier::Ack(uint64_t ack) {
  std::lock_guard lk(mu_);
  uint64_t end = downBase_ + (down_.size() - downStart_);
  if (ack > end) return false;
  // An old or repeated acknowledgement is accepted and changes nothing.
  if (ack <= downBase_) return true;
  downStart_ += ack - downBase_;
  downBase_ = ack;
  // Drop the acknowledged front once it is most of the buffer.
  if (downStart_ >= (1u << 20) && downStart_ * 2 >= down_.size()) {
    down_.erase(0, downStart_);
    downStart_ = 0;
  }
  return true;
}

uint64_t HTTPCarrier::DownTotal() const {
  std::lock_guard lk(mu_);
  return downBase_ + (down_.size() - downStart_);
}

uint64_t HTTPCarrier::UpTotal() const {
  std::lock_guard lk(mu_);
  return upOff_;
}

uint64_t HTTPCarrier::Attach() {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    // The first id is 1. Raising it makes every earlier id stale, and the notification wakes those
    // readers to find out.
    id = ++reader_;
  }
  cv_.notify_all();
  return id;
}

// pos moves up to downBase_ but not past the bytes returned, so the caller adds out.size() itself.
// Bytes stay in down_ until Ack, so a new reader can ask for them again.
HTTPCarrier::Next HTTPCarrier::Wait(uint64_t reader, uint64_t& pos, std::chrono::milliseconds d, size_t max,
                                    std::string& out) {
  std::unique_lock lk(mu_);
  auto end = [&] { return downBase_ + (down_.size() - downStart_); };
  auto ready = [&] { return reader_ != reader || closed_ || end() > std::max(pos, downBase_); };
  if (d.count() > 0) {
    if (!cv_.wait_for(lk, d, ready)) return Next::Idle;
  } else {
    cv_.wait(lk, ready);
  }
  if (reader_ != reader) return Next::Superseded;
  // Bytes below downBase_ are acknowledged: the client has them from an earlier reader.
  pos = std::max(pos, downBase_);
  // The reader is current and the wait is over, so having no bytes past pos means the carrier is
  // closed and drained.
  if (end() <= pos) return Next::Closed;
  size_t from = downStart_ + static_cast<size_t>(pos - downBase_);
  out.assign(down_, from, std::min(max, down_.size() - from));
  return Next::Data;
}

void HTTPCarrier::WaitSuperseded(uint64_t reader) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return reader_ != reader || closed_; });
}

base::IOResult HTTPCarrier::Write(base::ConstBytes p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, base::ErrClosedPipe()};
    down_.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  cv_.notify_all();
  return {p.size(), {}};
}

base::Error HTTPCarrier::Close() {
  {
    std::lock_guard lk(mu_);
    // down_ is kept, so the current reader can still fetch what was written before the close.
    closed_ = true;
  }
  up_->Close();
  cv_.notify_all();
  return {};
}

// Tests closed_ and counts the call under one lock, so once Close has set the flag busy_ can only
// fall.
bool H2StreamConn::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  busy_++;
  return true;
}

void H2StreamConn::leave() {
  std::lock_guard lk(mu_);
  // Notifies while holding the lock, so Finish cannot return, and the object perhaps be destroyed,
  // before notify_all is done.
  if (--busy_ == 0) idle_.notify_all();
}

base::IOResult H2StreamConn::Read(base::Bytes p) {
  if (!enter()) return {0, net::ErrClosed()};
  base::IOResult r = body_->Read(p);
  leave();
  return r;
}

base::IOResult H2StreamConn::Write(base::ConstBytes p) {
  if (!enter()) return {0, base::ErrClosedPipe()};
  base::IOResult r = w_.Write(p);
  leave();
  return r;
}

base::Error H2StreamConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // The request body of an HTTP/2 handler can be closed from here; that resets the
  // stream and so ends both directions.
  if (auto* b = dynamic_cast<http::Body*>(body_.get())) b->Close();
  return {};
}

void H2StreamConn::Finish() {
  // Comes before the lock, as Close takes mu_ itself. If the stream was already closed, the wait
  // for calls in progress still happens.
  Close();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return busy_ == 0; });
}

}  // namespace testconduit
