/*
 * Finds listening TCP ports by parsing the kernel's text tables. ListeningTCPPorts reads the IPv4
 * and IPv6 tables and merges what ParseProcNetTCP takes from each; the set folds a port found in
 * both into one entry. Fields splits a row and HexPort reads the port number.
 */
#include "platform/os/listenports.h"

#include "platform/os/file.h"

namespace os {

namespace {

// Fields at runs of blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int HexPort(std::string_view s) {
  // Four hex digits reach at most FFFF, which is 65535, so v cannot overflow.
  if (s.empty() || s.size() > 4) return -1;
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return -1;
    // "0BB8" takes v through 0, 11 and 187 to 3000.
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::set<int> ParseProcNetTCP(std::string_view table) {
  std::set<int> ports;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    std::string_view line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? table.size() : nl + 1;
    // "  0: 0100007F:0BB8 00000000:0000 0A ...": slot, local address:port, remote, state.
    auto f = Fields(line);
    // The header drops out here, as its first field does not end in a colon.
    if (f.size() < 4 || f[0].empty() || f[0].back() != ':' || f[3] != "0A") continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    int port = HexPort(f[1].substr(colon + 1));
    // Drops port 0 as well as the -1 that HexPort returns for malformed text.
    if (port > 0) ports.insert(port);
  }
  return ports;
}

base::Result<std::set<int>> ListeningTCPPorts() {
#ifdef __linux__
  auto v4 = ReadFile("/proc/net/tcp");
  if (v4.err) return v4.err;
  std::set<int> ports = ParseProcNetTCP(v4.value);
  auto v6 = ReadFile("/proc/net/tcp6");
  if (v6.err && !IsNotExist(v6.err)) return v6.err;
  if (!v6.err)
    for (int p : ParseProcNetTCP(v6.value)) ports.insert(p);
  return ports;
#else
  return base::New("listening ports: no kernel table on this system");
#endif
}

}  // namespace os
