#include "testpeers/conduit/carrier.h"

#include <algorithm>
#include <cstring>

namespace testconduit {

PrefixedConn::PrefixedConn(net::ConnPtr inner, std::string readPrefix, std::string reply)
    : inner_(std::move(inner)), readPrefix_(std::move(readPrefix)), reply_(std::move(reply)) {}

net::Error PrefixedConn::Release(bool joined) {
  std::lock_guard lk(writeMu_);
  if (!held_) return releaseErr_;
  held_ = false;
  if (joined) {
    reply_ += pending_;
    releaseErr_ = net::WriteString(*inner_, reply_).err;
  } else {
    releaseErr_ = net::WriteString(*inner_, reply_).err;
    if (!releaseErr_ && !pending_.empty()) releaseErr_ = net::WriteString(*inner_, pending_).err;
  }
  reply_.clear();
  pending_.clear();
  return releaseErr_;
}

net::IOResult PrefixedConn::Read(net::Bytes p) {
  {
    std::lock_guard lk(readMu_);
    if (readPos_ < readPrefix_.size()) {
      size_t n = std::min(p.size(), readPrefix_.size() - readPos_);
      std::memcpy(p.data(), readPrefix_.data() + readPos_, n);
      readPos_ += n;
      return {n, {}};
    }
  }
  return inner_->Read(p);
}

net::IOResult PrefixedConn::Write(net::ConstBytes p) {
  {
    std::lock_guard lk(writeMu_);
    if (held_) {
      pending_.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {p.size(), {}};
    }
    if (releaseErr_) return {0, releaseErr_};
  }
  return inner_->Write(p);
}

PingFilterConn::PingFilterConn(net::ConnPtr inner, std::function<bool()> drop, std::function<void()> dropped)
    : inner_(std::move(inner)), drop_(std::move(drop)), dropped_(std::move(dropped)) {}

net::IOResult PingFilterConn::Read(net::Bytes p) {
  std::lock_guard lk(mu_);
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
    net::IOResult r = inner_->Read(net::Bytes(buf, sizeof buf));
    filter(buf, r.n);
    if (r.err) pendingErr_ = r.err;
    // An empty read without an error is the encrypted connection's end-of-stream
    // signal; pass it on as it is.
    if (r.n == 0 && !r.err) return {0, {}};
  }
}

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
    bool pingRequest = h.type == static_cast<uint8_t>(mux::FrameType::Ping) && !(h.flags & mux::kFlagACK);
    if (pingRequest && drop_()) {
      if (dropped_) dropped_();
      continue;
    }
    out_.append(reinterpret_cast<const char*>(header_), mux::kHeaderSize);
    if (h.type == static_cast<uint8_t>(mux::FrameType::Data)) payloadLeft_ = h.length;
  }
}

}  // namespace testconduit
