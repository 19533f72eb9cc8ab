/*
 * Builds the shared Core in Start, runs its accept loops and servers, and takes them down in Stop.
 * Tunnel connections arrive on one port and pass through a HandoffListener to one of two HTTP
 * servers with the same router, while visitor connections each get a task in servingTasks. The
 * state that loops, handlers and Stop share is guarded by Core::mu. Start does everything that can
 * fail before it makes the servers, because their handlers hold the core until Stop drops them.
 * Stop sets the stopped flag first, then closes, joins and waits.
 */
#include "testpeers/conduit/conduit.h"

#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/os/file.h"
#include "testpeers/conduit/core.h"
#include "wire/tlspolicy.h"

namespace testconduit {

namespace {

// How long Stop waits for sessions and visitor connections to wind down once closed.
constexpr auto kStopWait = std::chrono::seconds(10);

base::Result<std::shared_ptr<net::Listener>> listen(const std::string& addr, std::string_view what) {
  auto [ln, err] = net::ListenTCP(addr);
  if (err) return base::Errorf("listen for %s on %s: %w", what, addr, err);
  return std::shared_ptr<net::Listener>(std::move(ln));
}

// The control endpoint can drop sessions and change every reply: loopback only.
bool loopbackAddr(const std::string& addr) {
  // An address without a host, such as ":8080", does not pass: the host must be given and be a
  // loopback one.
  std::string host, port;
  if (!net::SplitHostPort(addr, host, port)) return false;
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

void HandoffListener::Push(net::ConnPtr c) {
  {
    // The closed check and the queueing share one lock, so Close either finds c in the queue or
    // makes Push close it; no connection is left without an owner.
    std::lock_guard lk(mu_);
    if (!closed_) {
      queue_.push_back(std::move(c));
      cv_.notify_one();
      return;
    }
  }
  c->Close();
}

base::Result<net::ConnPtr> HandoffListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  // Checked before the queue is touched: Close empties the queue, so front() would have nothing to
  // return.
  if (closed_) return net::ErrClosed();
  net::ConnPtr c = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return c;
}

base::Error HandoffListener::Close() {
  std::vector<net::ConnPtr> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Takes the waiting connections out under the lock and closes them after it, so Push and
    // Accept are not held up meanwhile.
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& c : left) c->Close();
  return {};
}

void Conduit::Core::Log(const std::string& line) const {
  // Stop calls this once with mu held, so a log function must not call back into Control or
  // StateJSON, which lock the same mutex.
  if (opts.log) opts.log(line);
}

bool Conduit::Core::EnterTask() {
  std::lock_guard lk(mu);
  // A caller that gets false was not counted and must not call LeaveTask, or the count would fall
  // too low.
  if (stopped) return false;
  activeTasks++;
  return true;
}

void Conduit::Core::LeaveTask() {
  std::lock_guard lk(mu);
  if (--activeTasks == 0) tasksDone.notify_all();
}

void Conduit::Core::Stop() {
  std::vector<std::shared_ptr<Tunnel>> live;
  std::vector<net::ConnPtr> visiting;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    // Copies the references under mu and closes them after it is released, because the tasks that
    // end as a result need mu in LeaveTask.
    for (auto& [name, t] : tunnels) live.push_back(t);
    visiting.assign(visitors.begin(), visitors.end());
  }
  routing.notify_all();
  if (tunnelLn) tunnelLn->Close();
  if (tunnelServer) tunnelServer->Close();
  if (tunnelServerH1) tunnelServerH1->Close();
  if (controlServer) controlServer->Close();
  if (visitorLn) visitorLn->Close();
  for (auto& t : live) t->session->Close();
  for (auto& c : visiting) c->Close();
  // Drops these references before the waits, so that Stop itself does not keep a tunnel alive.
  live.clear();
  // The accept loops are joined before activeTasks is awaited: the visitor loop raises that count,
  // so it must have ended for zero to be final.
  if (tunnelAcceptTask.Joinable()) tunnelAcceptTask.Join();
  if (tunnelTask.Joinable()) tunnelTask.Join();
  if (tunnelH1Task.Joinable()) tunnelH1Task.Join();
  if (visitorTask.Joinable()) visitorTask.Join();
  if (controlTask.Joinable()) controlTask.Join();
  {
    std::unique_lock lk(mu);
    // The wait is bounded: a task that hangs is logged after ten seconds and Stop goes on.
    if (!tasksDone.wait_for(lk, kStopWait, [&] { return activeTasks == 0; }))
      Log(base::Sprintf("stop: %d tasks still running", activeTasks));
  }
  // Left as they end, so the TLS clean-up of none runs after Stop.
  if (!servingTasks.WaitUntil(std::chrono::steady_clock::now() + kStopWait))
    Log(net::Sprintf("stop: %d tasks not yet ended", servingTasks.Running()));
  // The servers' handlers hold the core; dropping the servers ends that cycle.
  tunnelServer.reset();
  tunnelServerH1.reset();
  controlServer.reset();
}

base::Result<std::unique_ptr<Conduit>> Conduit::Start(Options opts) {
  // The options are checked before any file is written or port bound, so a refused start leaves
  // nothing behind.
  if (opts.stateDir.empty()) return base::New("conduit: no state folder given");
  if (opts.clientCAFile.empty() && !opts.clientCAs) return base::New("conduit: no client CA given");
  if (!loopbackAddr(opts.controlListen))
    return base::Errorf("conduit: the control address %q is not a loopback address", opts.controlListen);
  if (NormalizeHostname(opts.domain).empty()) return base::Errorf("conduit: invalid domain %q", opts.domain);
  if (NormalizeHostname(opts.serverName).empty()) return base::Errorf("conduit: invalid server name %q", opts.serverName);

  auto core = std::make_shared<Core>(std::move(opts));
  const Options& o = core->opts;

  std::shared_ptr<const net::CertPool> clientCAs = o.clientCAs;
  // A pool given directly wins; the file is then not read.
  if (!clientCAs) {
    auto [pem, rerr] = os::ReadFile(o.clientCAFile);
    if (rerr) return base::Errorf("conduit: read client CA: %w", rerr);
    auto pool = std::make_shared<net::CertPool>();
    if (pool->AppendPEM(pem) == 0) return base::Errorf("conduit: no certificate in %s", o.clientCAFile);
    clientCAs = pool;
  }

  auto [pki, perr] = MakePKI(o.serverName);
  if (perr) return base::Errorf("conduit: %w", perr);
  core->pki = pki;
  core->roots = std::make_shared<net::CertPool>();
  core->roots->Add(pki.ca.cert);

  if (base::Error e = os::MkdirAll(o.stateDir, 0700)) return base::Errorf("conduit: state folder: %w", e);
  core->caFile = o.stateDir + "/" + std::string(kCAFile);
  if (base::Error e = os::WriteFileExclusive(core->caFile, pki.ca.CertPEM(), 0644))
    return base::Errorf("conduit: write CA: %w", e);

  // The router has no lock of its own, so all routes are added before the first task serves a
  // request.
  AddRegisterRoutes(*core);
  AddMintRoute(*core);
  AddHTTPSRoutes(*core);

  // All three ports are bound before a server exists, so a failure here just returns and the
  // listeners already open go with their last reference.
  auto [tunnelLn, terr] = listen(o.listen, "tunnels");
  if (terr) return terr;
  auto [visitorLn, verr] = listen(o.visitorListen, "visitors");
  if (verr) return verr;
  auto [controlLn, cerr] = listen(o.controlListen, "control");
  if (cerr) return cerr;
  core->tunnelLn = tunnelLn;
  core->visitorLn = visitorLn;
  core->controlLn = controlLn;

  net::TLSConfig tls;
  tls.certificates = {pki.server.AsCertificate()};
  tls.minVersion = net::kTLS13;
  // The hybrid group first; X25519 for peers whose TLS has no ML-KEM.
  tls.groups = {std::string(wire::kGroupNameX25519MLKEM768), "X25519"};
  tls.clientCAs = clientCAs;
  tls.requireClientCert = true;
  // Clients that offer no protocol (the upgrade, the token request) speak HTTP/1.1.
  tls.nextProtos = {"h2", "http/1.1"};

  http::ServerOptions tunnelOpts;
  tunnelOpts.tls = tls;
  tunnelOpts.readHeaderTimeout = std::chrono::seconds(30);
  // The log callback holds the core weakly and drops the line once the core is gone.
  std::weak_ptr<Core> weak = core;
  tunnelOpts.errorLog = [weak](const std::string& line) {
    if (auto c = weak.lock()) c->Log(line);
  };
  Core* raw = core.get();
  // Holds the core strongly, which closes a ring from core to server to handler and back. Only
  // Stop breaks it, so no early return may come between here and the Conduit whose destructor
  // calls Stop.
  auto dispatch = [keep = core](http::ResponseWriter& w, http::Request& r) { keep->router.Dispatch(w, r); };
  tunnelOpts.http2 = true;
  core->tunnelServer = std::make_unique<http::Server>(dispatch, tunnelOpts);
  tunnelOpts.http2 = false;
  core->tunnelServerH1 = std::make_unique<http::Server>(dispatch, tunnelOpts);
  // Both hand-off listeners report the address and port of the real one, which they stand behind.
  core->tunnelH2Ln = std::make_shared<HandoffListener>(tunnelLn->Addr(), tunnelLn->Port());
  core->tunnelH1Ln = std::make_shared<HandoffListener>(tunnelLn->Addr(), tunnelLn->Port());

  http::ServerOptions controlOpts;
  controlOpts.readHeaderTimeout = std::chrono::seconds(30);
  core->controlServer = std::make_unique<http::Server>(
      [keep = core](http::ResponseWriter& w, http::Request& r) { keep->HandleControl(w, r); }, controlOpts);

  // Made before the tasks start, so its destructor stops and joins them. That is why they can use
  // the raw pointer.
  auto conduit = std::unique_ptr<Conduit>(new Conduit(core));
  core->tunnelTask = os::Spawn("conduit-tunnel", [raw] { raw->tunnelServer->Serve(raw->tunnelH2Ln); });
  core->tunnelH1Task = os::Spawn("conduit-tunnel1", [raw] { raw->tunnelServerH1->Serve(raw->tunnelH1Ln); });
  core->tunnelAcceptTask = os::Spawn("conduit-accept", [raw] {
    for (;;) {
      auto [c, err] = raw->tunnelLn->Accept();
      if (err) {
        std::unique_lock lk(raw->mu);
        if (raw->stopped || base::Is(err, net::ErrClosed())) break;
        // Serves as a short pause that lets go of mu. A wake-up by LeaveTask only makes the next
        // Accept come sooner.
        raw->tasksDone.wait_for(lk, std::chrono::milliseconds(20));
        continue;
      }
      // The switch is read for each connection, so a change affects those accepted later and
      // leaves open ones with their server.
      bool h1;
      {
        std::lock_guard lk(raw->mu);
        h1 = raw->sw.noHTTP2;
      }
      (h1 ? raw->tunnelH1Ln : raw->tunnelH2Ln)->Push(std::move(c));
    }
    // Ends Accept in both servers and closes connections that were queued but not yet taken.
    raw->tunnelH2Ln->Close();
    raw->tunnelH1Ln->Close();
  });
  core->controlTask = os::Spawn("conduit-control", [raw] { raw->controlServer->Serve(raw->controlLn); });
  core->visitorTask = os::Spawn("conduit-visitor", [raw] {
    for (;;) {
      auto [c, err] = raw->visitorLn->Accept();
      if (err) {
        std::unique_lock lk(raw->mu);
        if (raw->stopped || base::Is(err, net::ErrClosed())) return;
        // Out of descriptors or the like: give the system a moment instead of spinning.
        raw->tasksDone.wait_for(lk, std::chrono::milliseconds(20));
        continue;
      }
      {
        std::lock_guard lk(raw->mu);
        // Stop has already copied the visitor set, so a connection accepted this late would be
        // missed; it is closed here instead.
        if (raw->stopped) {
          c->Close();
          return;
        }
        // Counted before the task is spawned, so Stop cannot see zero while a visitor is about to
        // be served.
        raw->activeTasks++;
        raw->visitors.insert(c);
        raw->counters.visitors++;
      }
      // Stop waits only for a limited time, so the task holds the core itself in case it runs
      // longer.
      std::shared_ptr<Core> keep = raw->shared_from_this();
      raw->servingTasks.Spawn("conduit-visit", [keep, c] { keep->ServeVisitor(c); });
    }
  });
  core->Log(base::Sprintf("listening: tunnels %s, visitors %s, control %s", conduit->TunnelAddr(),
                         conduit->VisitorAddr(), conduit->ControlAddr()));
  return conduit;
}

Conduit::~Conduit() { Stop(); }

void Conduit::Stop() { core_->Stop(); }

std::string Conduit::TunnelAddr() const { return core_->tunnelLn->Addr(); }
std::string Conduit::VisitorAddr() const { return core_->visitorLn->Addr(); }
std::string Conduit::ControlAddr() const { return core_->controlLn->Addr(); }
std::string Conduit::CAFile() const { return core_->caFile; }
const std::string& Conduit::ServerName() const { return core_->opts.serverName; }
std::shared_ptr<const net::CertPool> Conduit::Roots() const { return core_->roots; }

std::string Conduit::ReadyLine() const {
  return encoding::JSONObject()
      .Str("tunnel_addr", TunnelAddr())
      .Str("visitor_addr", VisitorAddr())
      .Str("control_addr", ControlAddr())
      .Str("ca_file", CAFile())
      .Str("server_name", ServerName())
      .Done();
}

base::Error Conduit::Control(std::string_view json) { return core_->Control(json); }

std::string Conduit::StateJSON() const { return core_->StateJSON(); }

}  // namespace testconduit
