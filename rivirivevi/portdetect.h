// `-- COMMAND`: starts the user's own server and finds the TCP port it begins to listen
// on, without being told: the listening ports are scanned before the start and then every
// 200 ms until one turns up that was not there before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/os/process.h"

namespace rivirivevi {

using portSet = std::set<int>;
using portScan = std::function<base::Result<portSet>()>;

inline constexpr std::chrono::milliseconds kPortScanPeriod{200};
inline constexpr std::chrono::milliseconds kPortDetectLimit{30'000};

// The listening TCP ports that `netstat -an -p tcp` (macOS) prints: rows of more than five
// fields whose protocol begins with "tcp" and whose state is "LISTEN", the port being the
// local address's text after its last ".". Lines over 64 KiB are an error.
base::Result<portSet> parseNetstatListening(std::string_view output);
// Runs netstat and parses its output; errors read "netstat: …".
base::Result<portSet> listeningPortsNetstat();
// One scan of the listening TCP ports of every process on the machine: netstat on macOS,
// the kernel's tables elsewhere.
base::Result<portSet> listeningPorts();

// The end of a detection: a deadline that can also be cancelled at once.
class detectContext {
 public:
  explicit detectContext(net::Deadline deadline) : deadline_(deadline) {}
  void cancel();
  bool done() const;
  // Waits until t or the end of the context; true when the context has ended.
  bool waitUntil(net::Deadline t) const;

 private:
  net::Deadline deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

// Scans one period after the call and then every period, until a port turns up that is
// not in snapshot (returned; any one of several new ports), the scan fails (that error),
// or the context ends ("timed out waiting for subprocess to open a TCP port").
base::Result<int> detectNewListeningPort(const detectContext& ctx, const portSet& snapshot,
                                        const portScan& scan = listeningPorts,
                                        std::chrono::milliseconds period = kPortScanPeriod);

// Settings of the start-up step. Only tests change them.
struct commandOptions {
  std::chrono::milliseconds limit = kPortDetectLimit;
  std::chrono::milliseconds period = kPortScanPeriod;
  portScan scan;  // null: listeningPorts
  // Unset: a group of its own unless standard input is the foreground of a terminal.
  std::optional<bool> ownProcessGroup;
};

struct startedCommand {
  int port = 0;
  std::shared_ptr<os::Process> process;
  // The cancel action of the detection deadline; harmless to call again.
  std::function<void()> releaseDeadline;
};

// The start-up step of `-- COMMAND`: snapshot of the listening ports, the command started
// with this program's standard streams, then the first of its exit, a detection error and
// a new port. onExit gets the command's exit (none for status 0) once, whenever it comes,
// also after this returns. Errors are the whole fatal message:
// "scan listening ports: …", "start command: …", "port detection: …" (the command has been
// killed and has ended), "command exited before opening a TCP port" and
// "command exited before opening a TCP port: …".
//
// The command gets a process group of its own, so that a kill reaches whatever it starts
// (npm run dev and the server under it). Not while standard input is the foreground of a
// terminal: there a background group would be stopped as soon as it read the keyboard, and
// the terminal's own Ctrl+C reaches the whole group anyway.
base::Result<startedCommand> startCommand(const std::vector<std::string>& argv,
                                         std::function<void(const base::Error&)> onExit,
                                         const commandOptions& opts = {});

// "[npm run dev]": the command and its arguments as the diagnostic shows them.
std::string commandText(const std::vector<std::string>& argv);

}  // namespace rivirivevi
