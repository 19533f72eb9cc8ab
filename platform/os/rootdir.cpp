/*
 * Opens a name beneath a folder by working through a queue of its elements and hands the last
 * descriptor to a RootFile. A symbolic link's target goes to the front of the same queue, so its
 * elements pass the same checks as the caller's. Open wraps its failures in a PathError with the
 * caller's name, while RootFile's methods return the system error as it is.
 */
#include "platform/os/rootdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "platform/os/file.h"

namespace os {

namespace {

// Symbolic links followed in one name, as the kernel allows.
constexpr int kMaxLinks = 40;

// Sole owner of a descriptor, -1 meaning none. It can be moved but not copied, so the early
// returns in Open close each descriptor exactly once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

WallTime MTime(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo Info(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = MTime(st);
  return fi;
}

// Drops empty and "." elements, so "/a//./b/" gives a, b; ".." is kept for Open to judge. With
// front set, the parts keep their order ahead of what waits: "x/y" before a waiting c gives x, y,
// c.
void PushElements(std::deque<std::string>& todo, std::string_view path, bool front) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (front) todo.insert(todo.begin(), parts.begin(), parts.end());
  else todo.insert(todo.end(), parts.begin(), parts.end());
}

}  // namespace

const base::Error& ErrEscapesRoot() {
  static const base::Error& e = base::Sentinel(base::New("path escapes from parent"));
  return e;
}

RootFile::~RootFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<FileInfo> RootFile::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::SysError("fstat", errno);
  return Info(st, "");
}

base::Result<std::vector<FileInfo>> RootFile::ReadDir() const {
  // closedir closes the stream's descriptor, so the stream gets a duplicate and fd_ stays open.
  // Both share one read position, hence the rewind: a second call would otherwise start at the
  // end.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::SysError("dup", errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int code = errno;
    ::close(dup);
    return base::SysError("fdopendir", code);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  ::rewinddir(d);
  std::vector<FileInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared first, tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return base::SysError("readdir", errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::SysError("lstat", errno);
    }
    out.push_back(Info(st, std::move(name)));
  }
  return out;
}

// pread may return less than asked, so it is repeated. With 10 bytes left, a 16-byte p gets 10,
// then 0, and returns 10 with ErrEOF; a 10-byte p returns without ErrEOF.
base::IOResult RootFile::ReadAt(base::Bytes p, int64_t off) const {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {done, base::ErrEOF()};
    if (errno == EINTR) continue;
    return {done, base::SysError("read", errno)};
  }
  return {done, {}};
}

base::Result<std::unique_ptr<RootFile>> RootDir::Open(std::string_view name) const {
  auto fail = [&](base::Error cause) -> base::Error {
    return base::MakeError<PathError>("open", std::string(name), std::move(cause));
  };
  // The system calls stop at a NUL and would open a shorter name than the one given.
  if (name.find('\0') != std::string_view::npos) return fail(base::SysError("open", ENOENT));

  Fd root(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(base::SysError("open", errno));

  // The folders walked so far, the root first; ".." steps back along them.
  std::vector<Fd> dirs;
  dirs.push_back(std::move(root));
  std::deque<std::string> todo;
  PushElements(todo, name, false);
  int links = 0;

  while (!todo.empty()) {
    std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == "..") {
      // The root is never popped, so dirs.back() is always valid. In "a/../../b" the second ".."
      // finds only the root and fails.
      if (dirs.size() == 1) return fail(ErrEscapesRoot());
      dirs.pop_back();
      continue;
    }
    int cur = dirs.back().get();
    struct stat st;
    if (::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(base::SysError("lstat", errno));
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, so a link to itself ends here on the 41st pass.
      if (++links > kMaxLinks) return fail(base::SysError("open", ELOOP));
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlinkat(cur, elem.c_str(), target.data(), target.size());
      if (n < 0) return fail(base::SysError("readlink", errno));
      target.resize(static_cast<size_t>(n));
      // An absolute target names a place by the whole file system, not by the folder.
      if (target.empty()) return fail(base::SysError("open", ENOENT));
      if (target[0] == '/') return fail(ErrEscapesRoot());
      // The link itself is not added to dirs, so its target starts from the folder holding it: in
      // "a/l/c" with l pointing to "../b", the walk leaves a and goes on to b, then c.
      PushElements(todo, target, true);
      continue;
    }
    // O_NOFOLLOW: a link swapped in since the look above fails instead of being followed.
    // O_NONBLOCK: a named pipe must not hang the request.
    Fd next(::openat(cur, elem.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (next.get() < 0) return fail(base::SysError("open", errno));
    // More elements need a folder here; without this check "file/.." would step back from a plain
    // file and succeed.
    if (!todo.empty()) {
      struct stat opened;
      if (::fstat(next.get(), &opened) != 0) return fail(base::SysError("fstat", errno));
      if (!S_ISDIR(opened.st_mode)) return fail(base::SysError("open", ENOTDIR));
    }
    dirs.push_back(std::move(next));
  }
  // The RootFile now owns this descriptor; the others close with dirs.
  return std::make_unique<RootFile>(dirs.back().release());
}

}  // namespace os
