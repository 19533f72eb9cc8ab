// Blocking byte streams. Read returns at least one byte or an error (ErrEOF at a clean
// end); Write returns the bytes taken, and an error whenever that is short of the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

const Error& ErrEOF();            // "EOF": clean end of stream
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrClosedPipe();     // "io: read/write on closed pipe"

struct IOResult {
  size_t n = 0;
  Error err;
};

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

inline ConstBytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(Bytes p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(ConstBytes p) = 0;
};

// Reads exactly p.size() bytes: ErrEOF when nothing was read, ErrUnexpectedEOF when the
// stream ended part-way.
IOResult ReadFull(Reader& r, Bytes p);
// Calls Write until all of p is taken or an error occurs.
IOResult WriteAll(Writer& w, ConstBytes p);
inline IOResult WriteString(Writer& w, std::string_view s) { return WriteAll(w, AsBytes(s)); }
// Copies until end of stream (not an error) or the first failure on either side.
struct CopyResult {
  uint64_t n = 0;
  Error err;
};
CopyResult Copy(Writer& dst, Reader& src, size_t bufSize = 32 * 1024);
// Reads everything up to end of stream, at most max bytes when max is non-zero.
Error ReadAll(Reader& r, std::string& out, size_t max = 0);

// A buffered reader over another reader; it may take more bytes from the source than a
// caller asks for, which is why BufferedConn exists.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = 4096);
  IOResult Read(Bytes p) override;
  // Reads up to and including delim. On an error the bytes read so far are in line.
  Error ReadUntil(char delim, std::string& line, size_t max = 1 << 20);
  // Bytes buffered and not yet handed out.
  size_t Buffered() const { return end_ - start_; }
  // Returns at least one buffered byte without consuming it (filling if empty).
  IOResult Peek(std::string_view& out);
  void Discard(size_t n);

 private:
  Error Fill();
  Reader& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_, start_ = 0, end_ = 0;
  Error err_;
};

}  // namespace base
