// Terminal queries for the display: whether a descriptor is a terminal and how wide it is.
#pragma once

#include <optional>

namespace os {

// True when fd refers to a terminal.
bool IsTerminal(int fd);
// True when fd can be examined and is a character device (a terminal, /dev/null, ...).
bool IsCharDevice(int fd);
// The column count of the terminal on fd; none when fd is no terminal or the driver
// does not answer. A terminal may report 0 columns: the caller decides what that means.
std::optional<int> TerminalColumns(int fd);

// Turns echo off on the terminal fd while it lives (the line feed that ends a line is
// still echoed) and puts the earlier settings back when it ends, also when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT end the process meanwhile. Does nothing when fd is no
// terminal. One at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  // Whether echo was turned off.
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace os
