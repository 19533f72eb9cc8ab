// The standard streams as our own small types. Each Write is handed to the system in as
// few write(2) calls as it takes (one for anything a pipe takes whole) and writes to one
// descriptor never overlap, so lines from different tasks never interleave.
#pragma once

#include <mutex>
#include <string_view>

#include "platform/base/io.h"

namespace os {

class FDWriter : public base::Writer {
 public:
  explicit FDWriter(int fd) : fd_(fd) {}
  base::IOResult Write(base::ConstBytes p) override;
  // Write errors are ignored: for output nobody can report on.
  void WriteString(std::string_view s) { Write(base::AsBytes(s)); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// Serialised writers of descriptors 1 and 2, shared by the whole process.
FDWriter& Stdout();
FDWriter& Stderr();

// A reader of a descriptor it does not own (standard input).
class FDReader : public base::Reader {
 public:
  explicit FDReader(int fd) : fd_(fd) {}
  base::IOResult Read(base::Bytes p) override;

 private:
  int fd_;
};

// Ends the process at once with status, after flushing C stdio buffers. No destructors
// or exit handlers run, so tasks still at work cannot trip over torn-down globals.
[[noreturn]] void Exit(int status);

}  // namespace os
