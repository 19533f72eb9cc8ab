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

}  // namespace os
