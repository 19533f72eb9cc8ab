// Pieces the fuzz targets share: a connection that reads the fuzz input and swallows what
// is written, and a cap on what a body read may take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net/conn.h"
#include "platform/base/error.h"

namespace fuzz {

// Reads the input in pieces of at most `piece` bytes (so framing across reads is
// exercised), then end of stream; writes succeed and go nowhere.
class InputConn : public net::Conn {
 public:
  InputConn(std::string_view data, size_t piece = 4096) : data_(data), piece_(piece ? piece : 1) {}
  base::IOResult Read(base::Bytes p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, net::ErrClosed()};
    if (pos_ >= data_.size()) return {0, base::ErrEOF()};
    size_t n = std::min({p.size(), data_.size() - pos_, piece_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::IOResult Write(base::ConstBytes p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, net::ErrClosed()};
    written_ += p.size();
    return {p.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::mutex mu_;
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

// Reads r to its end or its first error, keeping at most `limit` bytes; returns them.
inline std::string Drain(base::Reader& r, size_t limit = 1 << 20) {
  std::string out;
  uint8_t buf[4096];
  for (size_t total = 0; total < limit;) {
    base::IOResult res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    total += res.n;
    if (res.err || res.n == 0) break;
  }
  return out;
}

// A property the target checks; a violation is a finding like a crash.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

}  // namespace fuzz
