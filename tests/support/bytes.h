// Byte helpers for tests that push data through connections and check it arrives whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/net/conn.h"

namespace testbytes {

// Up to n bytes from r; fewer only when r ends or fails first, which the caller's
// comparison then shows.
inline std::string ReadN(base::Reader& r, size_t n) {
  std::string buf(n, '\0');
  auto res = base::ReadFull(r, base::Bytes(reinterpret_cast<uint8_t*>(buf.data()), n));
  buf.resize(res.n);
  return buf;
}

// Hands out its text a few bytes per read, so that every boundary falls mid-buffer.
class Trickle : public base::Reader {
 public:
  explicit Trickle(std::string s, size_t step = 3) : s_(std::move(s)), step_(step) {}
  base::IOResult Read(base::Bytes p) override {
    if (off_ >= s_.size()) return {0, base::ErrEOF()};
    size_t n = std::min({p.size(), step_, s_.size() - off_});
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t step_, off_ = 0;
};

// Bytes that differ with their position and with seed, so a swapped or lost chunk shows.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace testbytes
