// The tunnel run after the command line: start-up (local port, client certificate and
// token, target, password gate), then the main loop with reconnection and shutdown; and
// the tunnel's dealings with its two other ends: the local service each visitor stream is
// joined to, and the public hostname (DNS wait, release at shutdown).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/base/error.h"
#include "platform/net/tls.h"
#include "rivirivevi/args.h"
#include "rivirivevi/portdetect.h"

namespace rivirivevi {

// Runs the tunnel with the values the command line settled; the display exists. Returns
// the exit status of an orderly end; failures end the process through display().fatal.
int runTunnel(const cliValues& v);

// --- local service ---------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kLocalProbeTimeout{2'000};
inline constexpr std::chrono::milliseconds kLocalWaitFirstDelay{500};
inline constexpr std::chrono::milliseconds kLocalWaitMaxDelay{5'000};

// Whether a TCP connection to address can be made within kLocalProbeTimeout.
bool serviceListening(const std::string& address);
// Waits until 127.0.0.1:port accepts, probing after 0.5 s, then with the delay doubling
// up to 5 s; false when SIGINT or SIGTERM came first. Reports the wait on the display.
bool waitForLocalService(int port);
// The same with other delays: for tests only.
bool waitForLocalServiceWith(int port, std::chrono::milliseconds firstDelay, std::chrono::milliseconds maxDelay);

// --- visitor streams -------------------------------------------------------------------

// The task of one accepted stream: reads the conduit's notice at its head, shows it, then
// joins the stream to a fresh connection to target.
void handleStream(net::ConnPtr stream, const std::string& target);
// Dials target and copies both ways through request inspection; a target that does not
// answer just closes the stream.
void proxyToService(net::ConnPtr stream, const std::string& target);

// --- the public hostname ---------------------------------------------------------------

inline constexpr std::chrono::milliseconds kDeregisterConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kDeregisterExchangeTimeout{5'000};

// Tells the conduit the hostname is released (DELETE /api/register on a connection of its
// own). Failures are diagnostics only.
void deregister(const std::string& conduitAddr, const std::string& hostname, const net::TLSConfig& cfg);

// --- the main loop -----------------------------------------------------------------------

// A span drawn uniformly from [d/2, d); d itself below 2 ns.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);

inline constexpr std::chrono::milliseconds kReconnectFirstDelay{1'000};
inline constexpr std::chrono::milliseconds kReconnectMaxDelay{30'000};

// The delay before the reconnection attempt after one that waited d.
std::chrono::nanoseconds nextReconnectDelay(std::chrono::nanoseconds d);

// What ends the tunnel: a signal, or the exit of the started command (err set when it
// failed or was killed).
struct tunnelEvent {
  // runEnded: posted by the shutdown once it is done, to end the wait for a second signal.
  enum class kind { signal, commandExit, runEnded };
  kind what = kind::signal;
  int sig = 0;
  base::Error err;
};

// The queue the signal watch and the started command's exit waiter post to. An event
// posted before anyone waits stays until it is taken.
class eventQueue {
 public:
  void post(tunnelEvent e);
  // The oldest event, waiting for one.
  tunnelEvent wait();
  // The oldest event if one comes within d.
  std::optional<tunnelEvent> waitFor(std::chrono::nanoseconds d);
  // The next signal or the end of the run, skipping other events.
  tunnelEvent waitSignal();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<tunnelEvent> q_;
};

// A loopback HTTP server of the tunnel (file server, password gate), stopped at shutdown.
struct localServer {
  std::string name;
  // Stops accepting and lets requests in progress finish until the deadline.
  std::function<base::Error(net::Deadline)> shutdown;
};

// What the start-up settles for the main loop; fixed for the life of the tunnel.
struct tunnelPlan {
  std::string conduit;    // host:port, possibly replaced by the portal's reply
  std::string portalURL;  // may be empty
  std::string apiKey;     // may be empty
  std::string hostname;   // requested; empty for a temporary URL
  std::string transport;  // forced rung; empty for the whole ladder
  net::TLSConfig tlsCfg;
  std::string token;  // may be empty

  int targetPort = 0;
  std::string dialTarget;     // "127.0.0.1:PORT", or the password gate's address
  std::string displayTarget;  // "localhost:PORT"

  std::vector<localServer> servers;  // in the order they are stopped
  // Set when a command was started: passes a signal on to it.
  std::function<void(int sig)> signalCommand;
  // Lets go of the port-detection deadline of a started command.
  std::function<void()> releasePortDeadline;

  bool temporary = false;  // no --hostname
  bool signedIn = false;   // an API key is present
  bool gated = false;      // the password gate runs
  int64_t reconnectAttempts = 10;
};

// The first half of the run: settles the plan. events receives the exit of a started command,
// which may come at any time, also after the run has ended. command holds the settings of
// the port detection; only tests change them.
tunnelPlan startTunnel(const cliValues& v, std::shared_ptr<eventQueue> events, const commandOptions& command = {});
// The second half: first connection, accept loop, reconnection, shutdown. Returns 0 after an
// orderly shutdown; every other end leaves the process from inside.
int runMainLoop(tunnelPlan plan, std::shared_ptr<eventQueue> events);

}  // namespace rivirivevi
