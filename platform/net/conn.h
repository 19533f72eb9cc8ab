// Blocking byte streams. Read returns at least one byte or an error (ErrEOF at a clean
// end); Write returns the bytes taken, and an error whenever that is short of the whole.
// A zero Deadline means none. Close may be called from any task and wakes every Read
// and Write blocked on the same connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/error.h"

namespace net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} is no deadline
inline Deadline After(Clock::duration d) { return Clock::now() + d; }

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

class Conn : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline t) {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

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

// Splits "host:port" and "[v6]:port". Returns false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace net
