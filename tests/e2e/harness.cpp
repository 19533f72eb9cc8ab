/*
 * Starts programs, collects what they print, and drives a portal, a conduit, velmor, local
 * services and visitors from inside a test. Each started program gets three threads: two copy its
 * pipes into strings and one reaps it, all reporting through one mutex and condition variable on
 * which the waiting calls sleep. The stack starts the portal before the conduit, because the
 * portal's ready line supplies a file the conduit needs, and later passes the addresses from both
 * ready lines to velmor. Most helpers record a test failure and return an empty value, so a caller
 * has to check what it got.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/reader.h"
#include "tests/support/spawn.h"

extern char** environ;

namespace e2e {

// --- processes -------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int outp[2], errp[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; an inherited write
  // end would hold back the end of output.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made on 1 and 2 lose the close-on-exec flag, so just these two survive into the
  // program.
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  testspawn::DefaultSignals attr;
  testspawn::Exec exec(argv, env);
  int rc = posix_spawn(&pid_, exec.Path(), &fa, attr.Get(), exec.Argv(), exec.Envp());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  // posix_spawn returns the error number itself and leaves errno out of it. Resetting pid_ to -1
  // keeps Signal, Wait and the destructor from acting on a process that never started.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << strerror(rc);
    pid_ = -1;
    ::close(outp[0]);
    ::close(errp[0]);
    return;
  }
  // Set before the threads start, since each drain lowers it by one and zero means that both
  // outputs have ended.
  open_ = 2;
  readers_.emplace_back([this, fd = outp[0]] { drain(fd, &out_); });
  readers_.emplace_back([this, fd = errp[0]] { drain(fd, &err_); });
  // This thread alone reaps the program, so its status is collected once and everyone else reads
  // it from exit_ under the lock.
  readers_.emplace_back([this] {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    Exit e;
    if (WIFEXITED(st)) {
      e.exited = true;
      e.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      e.signal = WTERMSIG(st);
    }
    std::lock_guard lk(mu_);
    exit_ = e;
    cv_.notify_all();
  });
}

Process::~Process() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lk(mu_);
      running = !exit_.has_value();
    }
    if (running) ::kill(pid_, SIGKILL);
  }
  // Lets the drains finish even if some other process still holds a pipe open; each notices at its
  // next quiet poll, within about 100 ms. The joins must come before the members the threads use
  // are destroyed.
  abandon_ = true;
  for (auto& t : readers_) t.join();
}

void Process::drain(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The time limit exists so that abandon_ gets looked at; a plain blocking read could sleep for
    // good. The flag counts only when nothing is waiting, so bytes already in the pipe are still
    // collected.
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (abandon_) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  // Lowered after the last append, so whoever sees open_ at 0 under the lock also sees the
  // complete output.
  std::lock_guard lk(mu_);
  --open_;
  cv_.notify_all();
}

void Process::Signal(int sig) {
  std::lock_guard lk(mu_);
  // Once exit_ is set the program has been reaped and its pid may belong to another process, so
  // nothing is sent.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

namespace {
// A last piece without its newline is left out, as more of it may still come: "a\nb" gives just
// "a".
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(s.substr(pos, nl - pos));
  return out;
}
}  // namespace

std::vector<std::string> Process::OutLines() const {
  std::lock_guard lk(mu_);
  return splitLines(out_);
}

std::string Process::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::optional<std::string> Process::WaitLine(const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // Each wake-up scans again from the first line, so a line printed before the call counts too,
  // and pred may see the same line several times.
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : splitLines(out_))
      if (pred(l)) {
        found = l;
        return true;
      }
    return open_ == 0;
  });
  return found;
}

bool Process::WaitOutput(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  bool ok = false;
  cv_.wait_for(lk, timeout, [&] {
    ok = pred(splitLines(out_));
    return ok || open_ == 0;
  });
  return ok;
}

bool Process::WaitErr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait also ends when both outputs end, so the second search tells a found needle from a
  // program that stopped without printing it.
  return cv_.wait_for(lk, timeout, [&] { return err_.find(needle) != std::string::npos || open_ == 0; }) &&
         err_.find(needle) != std::string::npos;
}

// Waits for the exit status and for both pipes to end, so output read afterwards is complete. With
// no program started it returns the default Exit: not exited, code -1, signal 0.
Process::Exit Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (pid_ <= 0) return {};
  if (!cv_.wait_for(lk, timeout, [&] { return exit_.has_value() && open_ == 0; })) {
    ::kill(pid_, SIGKILL);
    cv_.wait(lk, [&] { return exit_.has_value(); });
    // After the kill the pipes normally end at once. If another process keeps them open, the
    // drains get 5 seconds and are then told to give up, which bounds the wait.
    if (!cv_.wait_for(lk, std::chrono::seconds(5), [&] { return open_ == 0; })) {
      abandon_ = true;
      cv_.wait(lk, [&] { return open_ == 0; });
    }
    ADD_FAILURE() << "process " << pid_ << " still ran after " << timeout.count() << " ms; killed";
  }
  return *exit_;
}

// --- events ----------------------------------------------------------------------------

std::vector<json> Events(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    try {
      // A line that doesn't parse fails the test but is skipped, so the result can be shorter than
      // the input.
      out.push_back(json::parse(l));
    } catch (const json::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << l;
    }
  }
  return out;
}

// Throws a json exception when ev isn't an object, which the waiting helpers below catch.
std::string Kind(const json& ev) {
  std::string event = ev.value("event", "");
  if (event == "status") return "status:" + ev.value("state", "");
  if (event == "error") return "error:" + ev.value("code", "");
  return event;
}

std::vector<std::string> Kinds(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Kind(e));
  return out;
}

std::vector<std::string> Keys(const json& ev) {
  std::vector<std::string> out;
  // json is the ordered variant, so this is the order in which the program wrote the keys.
  for (auto it = ev.begin(); it != ev.end(); ++it) out.push_back(it.key());
  return out;
}

std::string Dump(Process& p) {
  std::string s = "stdout:\n";
  for (const auto& l : p.OutLines()) s += l + "\n";
  return s + "stderr:\n" + p.Err();
}

// --- folders ---------------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so the template has to be a writable string. An empty
  // TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmor-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a file that can't be removed from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

// --- the stack -------------------------------------------------------------------------

namespace {

// Starts from nothing instead of the caller's environment, so settings of the machine running the
// tests don't leak in; only PATH is passed on.
std::map<std::string, std::string> baseEnv(const std::string& home) {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  env["HOME"] = home;
  env["TZ"] = "UTC";
  return env;
}

json readyLine(Process& p, const std::string& name) {
  auto line = p.WaitLine([](const std::string& l) { return !l.empty() && l[0] == '{'; }, 30s);
  if (!line) {
    ADD_FAILURE() << name << " never got ready; its error output:\n" << p.Err();
    // The empty object lets the constructor go on: its value() lookups then yield empty strings.
    return json::object();
  }
  return json::parse(*line);
}

}  // namespace

Stack::Stack(std::vector<std::string> conduitArgs) {
  std::filesystem::create_directories(dir_.Path() + "/home");
  portal_ = std::make_unique<Process>(
      std::vector<std::string>{TEST_PORTAL_BIN, "--state-dir", dir_.Path() + "/portal", "--api-key", kAPIKey},
      baseEnv(dir_.Path() + "/home"));
  json p = readyLine(*portal_, "test_portal");
  portalURL = p.value("url", "");
  portalCA = p.value("server_ca", "");

  std::vector<std::string> args = {TEST_CONDUIT_BIN, "--state-dir", dir_.Path() + "/conduit", "--client-ca",
                                   p.value("client_ca", "")};
  args.insert(args.end(), conduitArgs.begin(), conduitArgs.end());
  conduit_ = std::make_unique<Process>(args, baseEnv(dir_.Path() + "/home"));
  json c = readyLine(*conduit_, "test_conduit");
  conduitAddr = c.value("tunnel_addr", "");
  visitorAddr = c.value("visitor_addr", "");
  controlAddr = c.value("control_addr", "");
  conduitCA = c.value("ca_file", "");
}

Stack::~Stack() {
  if (conduit_) {
    // A paused process doesn't act on SIGTERM until it is continued, so without this a test that
    // left the conduit paused would run into the timeout and a kill.
    conduit_->Signal(SIGCONT);
    conduit_->Signal(SIGTERM);
    conduit_->Wait(10s);
  }
  if (portal_) {
    portal_->Signal(SIGTERM);
    portal_->Wait(10s);
  }
}

void Stack::Control(const std::string& switchesJSON) {
  http::Client client;
  auto [resp, err] = client.Post("http://" + controlAddr + "/control", "application/json", switchesJSON);
  // ASSERT leaves only this function; the calling test runs on with the failure recorded.
  ASSERT_FALSE(err) << err.Message();
  std::string body;
  base::ReadAll(*resp.body, body);
  ASSERT_EQ(resp.statusCode, 200) << body;
}

json Stack::State() {
  http::Client client;
  auto [resp, err] = client.Get("http://" + controlAddr + "/state");
  if (err) {
    ADD_FAILURE() << err.Message();
    return json::object();
  }
  std::string body;
  base::ReadAll(*resp.body, body);
  return json::parse(body);
}

std::unique_ptr<Process> Stack::StartVelmor(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& extraEnv) {
  // The stack's flags first, so a test's own flags (after the subcommand) win.
  std::vector<std::string> argv = {RIVIRIVEVI_BIN, "--json",   "--debug",   "--portal-url", portalURL,
                                   "--conduit",    conduitAddr, "--cacert", conduitCA};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = baseEnv(dir_.Path() + "/home");
  env["SSL_CERT_FILE"] = portalCA;  // the test portal's own authority
  env["VELMOR_API_KEY"] = kAPIKey;
  // Applied last, so a test can replace any variable set above, the API key included.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  return std::make_unique<Process>(argv, env);
}

bool Deregistered(Stack& stack, const std::string& hostname) {
  json state = stack.State();
  // If State failed, the missing key becomes null here, the loop runs zero times and the answer is
  // false.
  for (const auto& d : state["deletes"])
    if (d.value("hostname", "") == hostname) return true;
  return false;
}

// The stopped process keeps its sockets open, so its peers meet silence rather than a closed
// connection.
void Stack::PauseConduit() { conduit_->Signal(SIGSTOP); }
void Stack::ResumeConduit() { conduit_->Signal(SIGCONT); }

// --- local service and visitors ----------------------------------------------------------

LocalService::LocalService(Handler h, const std::string& addr) : handler_(std::move(h)) {
  auto [l, err] = net::ListenTCP(addr);
  if (err) {
    ADD_FAILURE() << "listen " << addr << ": " << err.Message();
    return;
  }
  listener_ = std::move(l);
  port_ = listener_->Port();
  acceptTask_ = os::Spawn("local-service", [this] {
    for (;;) {
      auto [conn, err] = listener_->Accept();
      if (err) return;
      std::lock_guard lk(mu_);
      // Kept so that the destructor can close connections whose handlers are still at work.
      conns_.push_back(conn);
      tasks_.push_back(os::Spawn("local-conn", [this, conn] {
        handler_(*conn);
        conn->Close();
      }));
    }
  });
}

LocalService::~LocalService() {
  if (!listener_) return;
  listener_->Close();
  // Joined first so that no connection or task is added afterwards. Closing the connections then
  // makes handlers blocked on them return, and their tasks are joined while handler_ still exists.
  acceptTask_.Join();
  std::vector<os::Task> tasks;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.Join();
}

void OkHandler(net::Conn& c) {
  base::BufferedReader br(c);
  for (;;) {
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    // The rest of the body must be consumed, or the next ReadRequest would take it for a request.
    http::DiscardBody(*req.body);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n";
    // A HEAD answer keeps Content-Length: 2 but sends no body; a client would read a stray "ok" as
    // the start of the next response.
    if (base::WriteString(c, req.method == "HEAD" ? head : head + "ok").err) return;
  }
}

std::optional<json> WaitEvent(Process& p, const std::string& kind, std::chrono::milliseconds timeout) {
  auto line = p.WaitLine(
      [&](const std::string& l) {
        try {
          return Kind(json::parse(l)) == kind;
        } catch (const json::exception&) {
          return false;
        }
      },
      timeout);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

bool WaitEvents(Process& p, const std::string& kind, int n, std::chrono::milliseconds timeout) {
  return p.WaitOutput(
      [&](const std::vector<std::string>& lines) {
        int seen = 0;
        for (const auto& l : lines) {
          try {
            // Adds 1 for a match. Lines that aren't JSON events are passed over, and an n of 0 is
            // met at once.
            seen += Kind(json::parse(l)) == kind;
          } catch (const json::exception&) {
          }
        }
        return seen >= n;
      },
      timeout);
}

// When connecting, sending or reading the response head fails, status stays 0 and err holds the
// message.
VisitResult Get(const std::string& visitorAddr, const std::string& host, const std::string& path) {
  VisitResult out;
  auto [c, err] = net::DialTCP(visitorAddr, 10s);
  if (err) {
    out.err = err.Message();
    return out;
  }
  c->SetDeadline(net::After(30s));
  if (auto w = base::WriteString(*c, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"); w.err) {
    out.err = w.err.Message();
    return out;
  }
  base::BufferedReader br(*c);
  auto [resp, rerr] = http::ReadResponse(br, "GET");
  if (rerr) {
    out.err = rerr.Message();
    return out;
  }
  out.status = resp.statusCode;
  base::ReadAll(*resp.body, out.body);
  c->Close();
  return out;
}

int FreePort() {
  // Port 0 makes the system pick a free port, which is released again before returning. A result
  // of 0 means that listening failed.
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  if (err) return 0;
  int port = l->Port();
  l->Close();
  return port;
}

net::ConnPtr Visit(const std::string& visitorAddr) {
  auto [c, err] = net::DialTCP(visitorAddr, 10s);
  if (err) ADD_FAILURE() << "visit " << visitorAddr << ": " << err.Message();
  return c;
}

base::IOResult TeeReader::Read(base::Bytes p) {
  base::IOResult r = src_.Read(p);
  // Only the r.n bytes delivered are copied, not all of p, and this happens whatever error comes
  // with them.
  seen_.append(reinterpret_cast<const char*>(p.data()), r.n);
  return r;
}

}  // namespace e2e
