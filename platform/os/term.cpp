#include "platform/os/term.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::optional<int> TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

}  // namespace os
