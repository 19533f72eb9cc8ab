#include "rivirivevi/tunnel.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/reader.h"
#include "platform/mux/session.h"
#include "platform/net/tcp.h"
#include "platform/os/file.h"
#include "platform/os/sigwatch.h"
#include "platform/os/stdio.h"
#include "platform/os/task.h"
#include "platform/os/taskgroup.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/fileserver.h"
#include "rivirivevi/password.h"
#include "rivirivevi/requestlog.h"
#include "rivirivevi/resolver.h"
#include "rivirivevi/transport.h"
#include "rivirivevi/classify.h"
#include "rivirivevi/diag.h"
#include "rivirivevi/displaytext.h"
#include "rivirivevi/ui.h"
#include "wire/proto.h"

namespace rivirivevi {

using namespace std::chrono_literals;

namespace {

// A --cert file is renewed from the portal when it expires within this span.
constexpr std::chrono::seconds kRenewalWindow{604800};
// One deadline for stopping the loopback servers at shutdown.
constexpr auto kServerStopDeadline = 5s;
// Exit status for a signal while waiting for the local service, or a second signal.
constexpr int kExitSignalled = 130;

const std::vector<int> kStopSignals = {SIGINT, SIGTERM};

// Fatal "internal" of the start-up: the prefix and the error's text, first line only.
[[noreturn]] void fatalInternal(std::string_view prefix, const base::Error& err) {
  display().fatal("internal", firstLine(std::string(prefix) + err.Message()), "", 1);
}

}  // namespace

// --- event queue -------------------------------------------------------------------------

void eventQueue::post(tunnelEvent e) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
  }
  cv_.notify_all();
}

tunnelEvent eventQueue::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty(); });
  tunnelEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::optional<tunnelEvent> eventQueue::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return !q_.empty(); })) return std::nullopt;
  tunnelEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

tunnelEvent eventQueue::waitSignal() {
  for (;;) {
    tunnelEvent e = wait();
    if (e.what == tunnelEvent::kind::signal || e.what == tunnelEvent::kind::runEnded) return e;
  }
}

// --- local service ---------------------------------------------------------------------

bool serviceListening(const std::string& address) {
  auto [conn, err] = net::DialTCP(address, kLocalProbeTimeout);
  if (err) return false;
  conn->Close();
  return true;
}

bool waitForLocalService(int port) { return waitForLocalServiceWith(port, kLocalWaitFirstDelay, kLocalWaitMaxDelay); }

bool waitForLocalServiceWith(int port, std::chrono::milliseconds firstDelay, std::chrono::milliseconds maxDelay) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Watching starts before the report, so a signal sent by someone who saw it is caught.
  eventQueue signals;
  os::SignalWatch watch(kStopSignals, [&signals](int sig) { signals.post({tunnelEvent::kind::signal, sig, {}}); });
  display().waitingForService(port);
  std::chrono::milliseconds delay = firstDelay;
  for (;;) {
    if (signals.waitFor(delay)) return false;
    if (serviceListening(address)) break;
    delay = std::min(2 * delay, maxDelay);
  }
  display().stopSpinner();
  return true;
}

// --- visitor streams -------------------------------------------------------------------

void handleStream(net::ConnPtr stream, const std::string& target) {
  auto [notice, err] = wire::ReadStreamMsg(*stream);
  if (err) {
    stream->Close();
    diag("read stream message: %v", err);
    return;
  }
  displayStreamMsg(notice.Severity, notice.Text);
  proxyToService(std::move(stream), target);
}

void proxyToService(net::ConnPtr stream, const std::string& target) {
  auto [conn, err] = net::DialTCP(target);
  if (err) {
    diag("dial service %s: %v", target, err);
    stream->Close();
    return;
  }
  snoopProxy(*stream, *conn);
  conn->Close();
  stream->Close();
}

// --- the public hostname ---------------------------------------------------------------

void deregister(const std::string& conduitAddr, const std::string& hostname, const net::TLSConfig& cfg) {
  auto [conn, err] = net::DialTLS(conduitAddr, cfg, kDeregisterConnectTimeout);
  if (err) {
    diag("deregister dial: %v", err);
    return;
  }
  conn->SetDeadline(net::After(kDeregisterExchangeTimeout));

  wire::RegisterRequest body;
  body.Hostname = hostname;
  std::string json = body.Marshal();
  std::string request = base::Sprintf(
      "DELETE /api/register HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
      conduitAddr, json.size());
  request += json;
  if (base::IOResult w = base::WriteString(*conn, request); w.err) {
    diag("deregister write: %v", w.err);
    conn->Close();
    return;
  }

  base::BufferedReader br(*conn, 4096);
  auto [resp, readErr] = http::ReadResponse(br, "DELETE");
  if (readErr) {
    diag("deregister read response: %v", readErr);
    conn->Close();
    return;
  }
  resp.body->Close();
  diag("deregistered %s (status %d)", hostname, resp.statusCode);
  conn->Close();
}

// --- start-up ----------------------------------------------------------------------------

namespace {

// files PATH: starts the file server on a loopback port, adds it to plan.servers and
// returns its port.
int startFolderTarget(const cliValues& v, tunnelPlan& plan) {
  auto [fs, err] = startFileServer(v.path);
  if (err) fatalInternal("", err);
  plan.servers.push_back({"file server", [s = fs.server](net::Deadline d) { return s->Shutdown(d); }});
  return fs.port;
}

// -- COMMAND: starts the command, detects the port it opens and returns it; sets
// plan.signalCommand and plan.releasePortDeadline. The command's exit goes to events
// whenever it comes: the queue is held by the exit's own task, so it outlives the run.
int startCommandTarget(const cliValues& v, tunnelPlan& plan, const std::shared_ptr<eventQueue>& events,
                       const commandOptions& opts) {
  auto [cmd, err] = startCommand(
      v.command, [events](const base::Error& e) { events->post({tunnelEvent::kind::commandExit, 0, e}); }, opts);
  if (err) fatalInternal("", err);
  plan.signalCommand = [p = cmd.process](int sig) { p->Signal(sig); };
  plan.releasePortDeadline = cmd.releaseDeadline;
  return cmd.port;
}

// --password: starts the password gate in front of plan.dialTarget, which it replaces by
// the gate's own address; adds the gate to plan.servers after the file server, which is
// the order of the shutdown.
void startGateInFront(const cliValues& v, tunnelPlan& plan) {
  auto [g, err] = startGate(v.password, plan.dialTarget);
  if (err) fatalInternal("", err);
  plan.servers.push_back({"password gate", [s = g.server](net::Deadline d) { return s->Shutdown(d); }});
  plan.dialTarget = g.addr;
}

// The conduit TLS configuration with its client certificate, possibly renewing the
// --cert files; may replace plan.conduit and set plan.token.
void settleCertificate(const cliValues& v, tunnelPlan& plan) {
  auto [pool, poolErr] = resolveConduitCAPool(v.cacert);
  if (poolErr) fatalInternal("TLS config: ", poolErr);
  auto [base, baseErr] = buildTLSConfig("", "", pool, v.serverName);
  if (baseErr) fatalInternal("TLS config: ", baseErr);

  auto takeConduit = [&](const std::string& fromPortal) {
    if (!fromPortal.empty() && !v.flagWasSet("conduit")) plan.conduit = fromPortal;
  };

  if (!v.cert.empty() && !v.key.empty()) {
    if (!plan.apiKey.empty() && !plan.portalURL.empty()) {
      auto [contents, readErr] = os::ReadFile(v.cert);
      // A file that cannot be read is not renewed; loading it below reports it.
      if (!readErr && !certIsValid(contents, kRenewalWindow)) {
        diag("stored cert is expiring soon, refreshing from portal …");
        auto [prov, err] = provisionCertFromPortal(plan.portalURL, plan.apiKey, v.hostname);
        if (err) display().fatalFromError(base::Errorf("refresh cert from portal: %w", err));
        takeConduit(prov.conduitAddress);
        if (base::Error e = os::OverwriteFile(v.cert, prov.cert, 0600)) fatalInternal("write cert: ", e);
        if (base::Error e = os::OverwriteFile(v.key, prov.key, 0600)) fatalInternal("write key: ", e);
        diag("cert refreshed and saved");
        plan.token = prov.token;
      }
    }
    auto [cfg, err] = buildTLSConfig(v.cert, v.key, pool, v.serverName);
    if (err) fatalInternal("TLS config: ", err);
    plan.tlsCfg = std::move(cfg);
    return;
  }

  if (!plan.portalURL.empty()) {
    diag("no client cert provided, requesting from portal %s …", plan.portalURL);
    auto [prov, err] = provisionCertFromPortal(plan.portalURL, plan.apiKey, v.hostname);
    if (err) display().fatalFromError(base::Errorf("provision cert from portal: %w", err));
    takeConduit(prov.conduitAddress);
    auto [cfg, certErr] = withCert(base, prov.cert, prov.key);
    if (certErr) fatalInternal("build TLS config with portal cert: ", certErr);
    plan.tlsCfg = std::move(cfg);
    plan.token = prov.token;
    diag("cert received from portal");
    return;
  }

  display().fatal("config", "no client certificate available: --portal-url is \"\" and no --cert/--key were given",
                  "pass --cert/--key (a pre-provisioned certificate), or drop --portal-url \"\" so the client "
                  "fetches one from the portal",
                  1);
}

}  // namespace

tunnelPlan startTunnel(const cliValues& v, std::shared_ptr<eventQueue> events, const commandOptions& command) {
  tunnelPlan plan;
  plan.conduit = v.conduit;
  plan.portalURL = v.portalURL;
  plan.apiKey = v.apiKey;
  plan.hostname = v.hostname;
  plan.transport = v.transport;
  plan.reconnectAttempts = v.reconnectAttempts;

  // 1. The local port of http PORT, before anything else is set up.
  if (v.sub == subcommand::http) {
    plan.targetPort = v.port;
    if (!serviceListening("127.0.0.1:" + std::to_string(v.port)) && !waitForLocalService(v.port))
      os::Exit(kExitSignalled);
  }

  // 2. TLS configuration and client certificate.
  settleCertificate(v, plan);

  // 3. Tunnel token; without one the upgrade rung still works.
  if (plan.token.empty()) {
    auto [token, err] = fetchTunnelToken(plan.conduit, plan.tlsCfg);
    if (err) diag("mint tunnel token: %v", err);
    else plan.token = std::move(token);
  }

  // 4. Folder.
  if (v.sub == subcommand::files) plan.targetPort = startFolderTarget(v, plan);
  // 5. Command.
  if (v.sub == subcommand::command) plan.targetPort = startCommandTarget(v, plan, events, command);

  // 6. Dial target and password gate.
  plan.dialTarget = "127.0.0.1:" + std::to_string(plan.targetPort);
  plan.displayTarget = "localhost:" + std::to_string(plan.targetPort);
  if (!v.password.empty()) {
    startGateInFront(v, plan);
    plan.gated = true;
  }

  // 7. Hand over to the main loop.
  plan.temporary = v.hostname.empty();
  plan.signedIn = !plan.apiKey.empty();
  display().connecting();
  return plan;
}

// --- the main loop -----------------------------------------------------------------------

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  if (d < 2ns) return d;
  // Shared rather than per thread: a generator's state in thread-local storage would be
  // set up in every thread's stack, thousands of stream tasks among them, to serve the
  // rare reconnect.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  const auto half = d / 2;
  std::uniform_int_distribution<int64_t> extra(0, (d - half).count() - 1);
  std::lock_guard lk(mu);
  return half + std::chrono::nanoseconds(extra(rng));
}

std::chrono::nanoseconds nextReconnectDelay(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(2 * d, kReconnectMaxDelay);
}

namespace {

// What the main loop shares with the watcher.
struct loopShared {
  std::mutex sessionMu;  // guards session only
  mux::SessionPtr session;
  os::StopSignal stop;
  // Started by the watcher on the first signal; read once the watcher has been joined.
  os::Task forcedExit;
};

class mainLoop {
 public:
  mainLoop(tunnelPlan plan, std::shared_ptr<eventQueue> events)
      : plan_(std::move(plan)), events_(std::move(events)), shared_(std::make_shared<loopShared>()) {}

  int run();

 private:
  onlineInfo info() const;
  void startWatcher();
  void acceptLoop();
  // Starts a task for each accepted stream, in order.
  void starterLoop();
  // False when the stop came first: the caller shuts down.
  bool reconnect();
  int shutdown();

  tunnelPlan plan_;
  std::shared_ptr<eventQueue> events_;
  std::shared_ptr<loopShared> shared_;
  // Joined by the shutdown: no task of the run is left when main returns.
  os::Task watcher_;
  os::TaskGroup streams_;
  // Accepted streams waiting for their task. Starting a thread takes far longer than
  // accepting a stream, so a burst of visitors would overflow the session's accept
  // backlog (and have streams reset) if the accept loop started each one itself.
  std::mutex startMu_;
  std::condition_variable startCv_;
  std::deque<net::ConnPtr> toStart_;
  bool startClosed_ = false;
  os::Task starter_;
  std::string hostname_;
  std::string portalLink_;
  std::string endpointsLink_;
};

onlineInfo mainLoop::info() const {
  onlineInfo o;
  o.hostname = hostname_;
  o.url = "https://" + hostname_;
  o.forwardTo = plan_.displayTarget;
  o.portalURL = portalLink_;
  o.temporary = plan_.temporary;
  o.signedIn = plan_.signedIn;
  o.gated = plan_.gated;
  o.endpointsURL = endpointsLink_;
  return o;
}

int mainLoop::run() {
  auto [first, err] = connect(plan_.conduit, plan_.hostname, plan_.apiKey, plan_.transport, plan_.tlsCfg, plan_.token);
  if (err) display().fatalFromError(err);

  hostname_ = first.hostname.empty() ? plan_.hostname : first.hostname;
  if (hostname_.empty()) display().fatal("internal", "register: server did not return an assigned hostname", "", 1);

  const std::string portalBase(encoding::TrimTrailingSlashes(plan_.portalURL));
  portalLink_ = first.portalURL;
  if (portalLink_.empty() && !plan_.portalURL.empty()) portalLink_ = portalBase + "/connect?hostname=" + hostname_;
  diag("routing https://%s → service %s (conduit: %s)", hostname_, plan_.dialTarget, plan_.conduit);
  if (!portalLink_.empty()) diag("portal: %s", portalLink_);

  if (first.dnsVerify) {
    display().verifyingDNS();
    if (!waitForDNSPropagation(hostname_, plan_.conduit)) {
      diag("DNS propagation check for %s timed out after %s", hostname_, formatDuration(kDNSWaitDeadline));
      display().dnsVerifyTimedOut();
    }
  }

  if (!plan_.portalURL.empty()) endpointsLink_ = portalBase + "/endpoints";
  // Signals go to the queue from now until the process ends, also while shutting down.
  // Caught before "online" is reported, so a supervisor that stops the tunnel as soon as
  // it reads that line still gets the orderly shutdown.
  auto events = events_;
  new os::SignalWatch(kStopSignals, [events](int sig) { events->post({tunnelEvent::kind::signal, sig, {}}); });
  display().online(info());

  shared_->session = std::move(first.session);
  startWatcher();
  starter_ = os::Spawn("stream-starter", [this] { starterLoop(); });
  acceptLoop();
  return shutdown();
}

void mainLoop::startWatcher() {
  auto events = events_;
  watcher_ = os::Spawn("watcher", [events, shared = shared_, hostname = hostname_, signalCommand = plan_.signalCommand] {
    tunnelEvent ev = events->wait();
    if (ev.what == tunnelEvent::kind::signal) {
      diag("shutting down, deregistering %s", hostname);
      // A second signal, now or during the shutdown, ends the process at once.
      shared->forcedExit = os::Spawn("forced-exit", [events] {
        if (events->waitSignal().what == tunnelEvent::kind::runEnded) return;
        diag("forced exit");
        os::Exit(kExitSignalled);
      });
      if (signalCommand) signalCommand(ev.sig);
    } else if (ev.err) {
      diag("command exited: %v", ev.err);
    } else {
      diag("command exited, shutting down tunnel");
    }
    // Raised before the close, so the main loop woken by it finds the stop.
    shared->stop.Stop();
    std::lock_guard lk(shared->sessionMu);
    if (shared->session) shared->session->Close();
  });
}

void mainLoop::acceptLoop() {
  for (;;) {
    mux::SessionPtr session;
    {
      std::lock_guard lk(shared_->sessionMu);
      session = shared_->session;
    }
    auto accepted = session->AcceptStream();
    if (!accepted.err) {
      {
        std::lock_guard lk(startMu_);
        toStart_.push_back(std::move(accepted.value));
      }
      startCv_.notify_one();
      continue;
    }
    if (shared_->stop.Stopped()) return;
    diag("session lost (%v), reconnecting to %s…", accepted.err, plan_.conduit);
    if (!reconnect()) return;
  }
}

void mainLoop::starterLoop() {
  for (;;) {
    net::ConnPtr stream;
    {
      std::unique_lock lk(startMu_);
      startCv_.wait(lk, [&] { return !toStart_.empty() || startClosed_; });
      if (toStart_.empty()) return;
      stream = std::move(toStart_.front());
      toStart_.pop_front();
    }
    streams_.Spawn("stream", [stream = std::move(stream), target = plan_.dialTarget]() mutable {
      handleStream(std::move(stream), target);
    });
  }
}

bool mainLoop::reconnect() {
  std::chrono::nanoseconds delay = kReconnectFirstDelay;
  for (int attempt = 1;; ++attempt) {
    if (shared_->stop.WaitFor(jitter(delay))) return false;
    display().reconnecting(attempt);

    auto [next, err] = connect(plan_.conduit, hostname_, plan_.apiKey, plan_.transport, plan_.tlsCfg, plan_.token);
    if (err) {
      std::string reason = reconnectFailureReason(err);
      diag("reconnect failed: %v; retrying in %s", err,
           formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(delay)));
      display().reconnectFailed(attempt, reason);
      if (plan_.reconnectAttempts > 0 && attempt >= plan_.reconnectAttempts)
        display().fatal("reconnect_failed", base::Sprintf("Connection lost — gave up after %d attempts", attempt),
                        "Last error: " + reason, 14);
      delay = nextReconnectDelay(delay);
      continue;
    }

    mux::SessionPtr old;
    {
      std::lock_guard lk(shared_->sessionMu);
      old = std::move(shared_->session);
      shared_->session = next.session;
    }
    old.reset();  // outside the lock: dropping the last reference joins the session's tasks
    if (shared_->stop.Stopped()) {
      // The stop came while the attempt ran; the watcher closed the old session only.
      next.session->Close();
      return false;
    }

    diag("reconnected %s → service %s (conduit: %s)", hostname_, plan_.dialTarget, plan_.conduit);
    if (!next.portalURL.empty() && next.portalURL != portalLink_) {
      portalLink_ = next.portalURL;
      diag("portal: %s", portalLink_);
    }
    if (next.dnsVerify && !waitForDNSPropagation(hostname_, plan_.conduit))
      diag("DNS propagation check for %s timed out after %s", hostname_, formatDuration(kDNSWaitDeadline));
    display().reconnected(info());
    return true;
  }
}

int mainLoop::shutdown() {
  // The watcher has raised the stop and closed the session: it is ending, and so is every
  // stream of the closed session.
  watcher_.Join();
  deregister(plan_.conduit, hostname_, plan_.tlsCfg);
  const net::Deadline deadline = net::After(kServerStopDeadline);
  for (const localServer& s : plan_.servers)
    if (base::Error e = s.shutdown(deadline)) diag("stop %s: %v", s.name, e);
  {
    // Streams still waiting belong to the closed session: their tasks end at once.
    std::lock_guard lk(startMu_);
    startClosed_ = true;
  }
  startCv_.notify_one();
  starter_.Join();
  streams_.Wait();
  finishReports();
  display().disconnected(hostname_);
  if (plan_.releasePortDeadline) plan_.releasePortDeadline();
  // From here a second signal is caught and has no effect: the run is over anyway.
  events_->post({tunnelEvent::kind::runEnded, 0, {}});
  shared_->forcedExit.Join();
  return 0;
}

}  // namespace

int runMainLoop(tunnelPlan plan, std::shared_ptr<eventQueue> events) {
  mainLoop loop(std::move(plan), std::move(events));
  return loop.run();
}

int runTunnel(const cliValues& v) {
  auto events = std::make_shared<eventQueue>();
  tunnelPlan plan = startTunnel(v, events);
  return runMainLoop(std::move(plan), std::move(events));
}

}  // namespace rivirivevi
