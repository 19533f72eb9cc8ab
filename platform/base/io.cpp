/*
 * Moves bytes between blocking readers and writers, and adds a buffer for reading by delimiter.
 * The helpers loop over short reads and writes, counting the bytes of a result before looking at
 * its error, since both may arrive together. End of stream is recognised by identity with ErrEOF.
 * BufferedReader keeps unread bytes between start_ and end_ and remembers the source's error in
 * err_ until the buffer is drained.
 */
#include "platform/base/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace base {

// The static reference gives one node per process, which comparison by identity relies on.
const Error& ErrEOF() {
  static const Error& e = Sentinel(New("EOF"));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = Sentinel(New("unexpected EOF"));
  return e;
}
const Error& ErrClosedPipe() {
  static const Error& e = Sentinel(New("io: read/write on closed pipe"));
  return e;
}

IOResult ReadFull(Reader& r, Bytes p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      // A full buffer is success even if the last read also brought an error; that error is not
      // passed on.
      if (got == p.size()) return {got, {}};
      if (res.err == ErrEOF()) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {got, res.err};
    }
    if (res.n == 0 && got < p.size()) {
      // A reader that makes no progress without an error ends the stream here.
      return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
    }
  }
  return {got, {}};
}

IOResult WriteAll(Writer& w, ConstBytes p) {
  size_t done = 0;
  while (done < p.size()) {
    IOResult res = w.Write(p.subspan(done));
    done += res.n;
    if (res.err) return {done, res.err};
    // Without this check a writer that takes nothing and reports nothing would loop forever.
    if (res.n == 0) return {done, ErrClosedPipe()};
  }
  return {done, {}};
}

CopyResult Copy(Writer& dst, Reader& src, size_t bufSize) {
  std::vector<uint8_t> buf(bufSize);
  CopyResult out;
  for (;;) {
    IOResult r = src.Read(buf);
    if (r.n > 0) {
      // Bytes that came with an error are written before that error ends the copy.
      IOResult w = WriteAll(dst, ConstBytes(buf.data(), r.n));
      out.n += w.n;
      if (w.err) {
        out.err = w.err;
        return out;
      }
    }
    if (r.err) {
      if (!(r.err == ErrEOF())) out.err = r.err;
      return out;
    }
    if (r.n == 0) return out;
  }
}

// Appends to out, and max limits its total size, including what it held on entry. Reaching the
// limit returns no error.
Error ReadAll(Reader& r, std::string& out, size_t max) {
  uint8_t buf[16 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (max) {
      if (out.size() >= max) return {};
      want = std::min(want, max - out.size());
    }
    IOResult res = r.Read(Bytes(buf, want));
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return res.err == ErrEOF() ? Error() : res.err;
    if (res.n == 0) return {};
  }
}

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), buf_(new uint8_t[size]), cap_(size) {}

// The callers empty the buffer first, so the read has the whole capacity to fill.
Error BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (err_) return err_;
  IOResult r = src_.Read(Bytes(buf_.get() + end_, cap_ - end_));
  end_ += r.n;
  if (r.err) err_ = r.err;
  if (r.n == 0 && !r.err) err_ = ErrEOF();
  // Bytes win over an error that came with them; err_ is returned by the next call instead.
  return r.n > 0 ? Error() : err_;
}

IOResult BufferedReader::Read(Bytes p) {
  if (p.empty()) return {0, {}};
  if (start_ == end_) {
    // A read at least as large as the buffer gains nothing from an extra copy. The buffer is empty
    // here, so byte order is kept.
    if (err_) return {0, err_};
    // Large reads bypass the buffer.
    if (p.size() >= cap_) {
      IOResult r = src_.Read(p);
      if (r.err) err_ = r.err;
      return r;
    }
    start_ = end_ = 0;
    if (Error e = Fill()) return {0, e};
  }
  size_t n = std::min(p.size(), end_ - start_);
  std::memcpy(p.data(), buf_.get() + start_, n);
  start_ += n;
  return {n, {}};
}

Error BufferedReader::ReadUntil(char delim, std::string& line, size_t max) {
  line.clear();
  for (;;) {
    const uint8_t* b = buf_.get() + start_;
    size_t avail = end_ - start_;
    const void* hit = std::memchr(b, delim, avail);
    if (hit) {
      size_t n = static_cast<const uint8_t*>(hit) - b + 1;
      line.append(reinterpret_cast<const char*>(b), n);
      start_ += n;
      return {};
    }
    // Saves the partial line before the buffer is reused, so a line may span several fills.
    line.append(reinterpret_cast<const char*>(b), avail);
    start_ = end_ = 0;
    if (line.size() > max) return New("line too long");
    // End of stream is clean only between lines; after a partial line it becomes ErrUnexpectedEOF.
    if (Error e = Fill()) return e == ErrEOF() && !line.empty() ? ErrUnexpectedEOF() : e;
  }
}

// The view points into the buffer, so it holds only until the next fill.
IOResult BufferedReader::Peek(std::string_view& out) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (Error e = Fill()) return {0, e};
  }
  out = std::string_view(reinterpret_cast<const char*>(buf_.get() + start_), end_ - start_);
  return {out.size(), {}};
}

// Drops buffered bytes only; a larger n is cut down and the source is not read.
void BufferedReader::Discard(size_t n) { start_ += std::min(n, end_ - start_); }

}  // namespace base
