/*
 * Retries reads and writes that a signal interrupts; a writer holds its lock until the whole
 * buffer is out or a write fails, while a reader returns with the first bytes it gets.
 */
#include "platform/os/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace os {

base::IOResult FDWriter::Write(base::ConstBytes p) {
  std::lock_guard lk(mu_);
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SysError("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

FDWriter& Stdout() {
  // Never destroyed: tasks may still write while the process exits.
  static FDWriter* const w = new FDWriter(1);
  return *w;
}

FDWriter& Stderr() {
  static FDWriter* const w = new FDWriter(2);
  return *w;
}

base::IOResult FDReader::Read(base::Bytes p) {
  // A read into an empty buffer returns 0, which would pass for the end of input.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF()};
    if (errno == EINTR) continue;
    return {0, base::SysError("read", errno)};
  }
}

void Exit(int status) {
  // _exit does not flush stdio buffers itself.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace os
