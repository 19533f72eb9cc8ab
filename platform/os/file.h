// Small file operations with errors that name the path: "open /x/y: permission denied".
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace os {

// A failed operation on a path; wraps the system error.
class PathError : public base::ErrorValue {
 public:
  PathError(std::string op, std::string path, base::Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  base::Error cause_;
};

// True when err wraps the system's no-such-file failure.
bool IsNotExist(const base::Error& err);

// The whole content of the file at path.
base::Result<std::string> ReadFile(const std::string& path);

// Creates path and any missing ancestors, each new folder with mode (before the umask).
// An existing folder is left as it is.
base::Error MkdirAll(const std::string& path, mode_t mode);

// Writes data to a file newly created at path with mode (before the umask) and flushes it
// to disk. Whatever stood at path before (a stale file, a planted link) is removed first
// and never opened, so neither its mode nor a link's target is ever used. On failure
// nothing is left at path.
base::Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Replaces the content of path with data. An existing file keeps its mode and owner; a
// missing one is created with mode (before the umask). Errors name the path
// ("open PATH: permission denied").
base::Error OverwriteFile(const std::string& path, std::string_view data, mode_t mode);

// Renames from over to, atomically for readers of to.
base::Error Rename(const std::string& from, const std::string& to);

// Removes the name path (a link itself, not its target); a missing name is no error.
base::Error Remove(const std::string& path);

// The folder part of path ("." when there is none).
std::string Dir(const std::string& path);

}  // namespace os
