// The TCP ports in the listening state, as the kernel's own tables list them (Linux).
#pragma once

#include <set>
#include <string_view>

#include "platform/base/result.h"

namespace os {

// The listening ports of every process on every local address, read from /proc/net/tcp
// and /proc/net/tcp6 (the latter may be missing on a system without IPv6). Elsewhere
// than on Linux this fails.
base::Result<std::set<int>> ListeningTCPPorts();

// The local ports of the rows in state 0A (listening) of one /proc/net/tcp-style table;
// the header line and rows that do not parse are skipped.
std::set<int> ParseProcNetTCP(std::string_view table);

}  // namespace os
