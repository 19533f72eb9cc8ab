/*
 * Replaces a file's content in place through one descriptor: open with truncation, write until
 * nothing is left, fsync, close. Failures come back as a PathError inside a net::Error.
 */
#include "platform/os/overwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file.h"

namespace os {

namespace {

net::Error pathErr(std::string op, const std::string& path, int code) {
  return net::MakeError<PathError>(std::move(op), path, net::SysError(op, code));
}

}  // namespace

net::Error OverwriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathErr("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the failed write's code is saved first.
      int code = errno;
      ::close(fd);
      return pathErr("write", path, code);
    }
    // A short write is no error; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return pathErr("sync", path, code);
  }
  if (::close(fd) != 0) return pathErr("close", path, errno);
  return {};
}

}  // namespace os
