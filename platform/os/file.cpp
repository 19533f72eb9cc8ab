/*
 * Wraps the POSIX file calls so that failures come back as PathError values carrying the
 * operation, the path and the system error. The two writers share writeAll and call fsync before
 * closing; WriteFileExclusive insists on a new file and unlinks it on failure, while OverwriteFile
 * writes into whatever the name already leads to. Cleanup calls may change errno, so its value is
 * saved or passed on before they run.
 */
#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/stdio.h"

namespace os {

namespace {

base::Error PathErr(std::string op, const std::string& path, int code) {
  return base::MakeError<PathError>(std::move(op), path, base::SysError(op, code));
}

}  // namespace

bool IsNotExist(const base::Error& err) {
  auto* s = base::As<base::SyscallError>(err);
  return s && s->code() == ENOENT;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  std::string out;
  FDReader in(fd);
  base::Error err = base::ReadAll(in, out);
  ::close(fd);
  if (err) return base::MakeError<PathError>("read", path, std::move(err));
  return out;
}

// Works on the text alone, without touching the disk. For "/a/b//" the trailing slashes go first
// (end is 4), the last slash before that is at 2, and the result is "/a". "/a" gives "/" and "a"
// gives ".".
std::string Dir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  // The recursion stops at "." or "/", or earlier at the first ancestor that exists.
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, code);
  }
  return {};
}

namespace {

// Writes all of data to fd; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so p and left move by what it took.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

base::Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = -1;
  // O_EXCL|O_NOFOLLOW: a name that exists (file or link) is never opened; it is unlinked
  // and the creation retried, a few times in case something keeps planting it.
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) break;
    int code = errno;
    if (code == EINTR) continue;
    // Attempts 0 to 2 may unlink and retry; a name still in the way at attempt 3 is an error.
    // Interrupted opens count as attempts too.
    if (code != EEXIST || attempt >= 3) return PathErr("open", path, code);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("open", path, code);
  }
  auto fail = [&](const char* op, int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return PathErr(op, path, code);
  };
  if (int code = writeAll(fd, data)) return fail("write", code);
  if (::fsync(fd) != 0) return fail("sync", errno);
  // A delayed write error can first show up at close. fd is not closed a second time here, as its
  // number may already belong to another open file.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return PathErr("close", path, code);
  }
  return {};
}

base::Error OverwriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd;
  do {
    // O_TRUNC empties the file at the open, so a later failure leaves it empty or partly written.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathErr("open", path, errno);
  if (int code = writeAll(fd, data)) {
    ::close(fd);
    return PathErr("write", path, code);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return PathErr("sync", path, code);
  }
  if (::close(fd) != 0) return PathErr("close", path, errno);
  return {};
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return PathErr("rename", from + " " + to, errno);
  return {};
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return {};
}

}  // namespace os
