// A folder whose contents are opened by slash-separated names that can never lead out of
// it: "." and ".." are resolved inside it, and symbolic links are followed only while
// they stay beneath it. Each name is walked one element at a time from the folder's own
// descriptor, never through the path text, so a link planted anywhere along the way is
// seen and judged.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io.h"
#include "platform/base/result.h"
#include "platform/os/timefmt.h"

namespace os {

// "path escapes from parent": a name or link that leads outside the folder.
const base::Error& ErrEscapesRoot();

struct FileInfo {
  std::string name;  // the last element (entries of ReadDir), or empty
  bool isDir = false;
  bool isSymlink = false;
  int64_t size = 0;
  WallTime modTime;
};

// An open file or folder beneath a RootDir; closed with the object.
class RootFile {
 public:
  explicit RootFile(int fd) : fd_(fd) {}
  ~RootFile();
  RootFile(const RootFile&) = delete;
  RootFile& operator=(const RootFile&) = delete;

  base::Result<FileInfo> Stat() const;
  // The entries of a folder without "." and "..", each described without following a
  // symbolic link (a link to a folder is a link, with the link's own size). Entries that
  // vanish while the folder is read are left out.
  base::Result<std::vector<FileInfo>> ReadDir() const;
  // Reads from offset off; ErrEOF with fewer bytes at the end.
  base::IOResult ReadAt(base::Bytes p, int64_t off) const;

 private:
  int fd_;
};

class RootDir {
 public:
  explicit RootDir(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Opens name ("/a/b" or "a/b"; empty or "/" is the folder itself). Errors are
  // PathErrors "open NAME: cause", with the system's error (no such file, permission
  // denied, not a directory, too many levels of symbolic links) or ErrEscapesRoot as the
  // cause. A name holding a NUL byte does not exist.
  base::Result<std::unique_ptr<RootFile>> Open(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace os
