// Port detection of a started command: the scans, the detector, and the start-up step
// with real commands (a small listener, sh and sleep).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <mutex>

#include "platform/net/tcp.h"
#include "platform/os/file.h"
#include "platform/os/listenports.h"
#include "platform/os/process.h"
#include "rivirivevi/portdetect.h"

namespace {

using namespace std::chrono_literals;
using rivirivevi::portSet;

const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string Fixture(const std::string& name) {
  auto f = os::ReadFile("tests/rivirivevi/testdata/" + name);
  EXPECT_FALSE(f.err) << f.err.Message();
  return f.value;
}

int FreePort() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(ln.err);
  int p = ln.value->Port();
  ln.value->Close();
  return p;
}

bool Accepts(int port) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), 1s);
  if (c.err) return false;
  c.value->Close();
  return true;
}

// Waits until cond holds, polling; false when it did not within the limit.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The real scan, narrowed to the ports a test owns: other tests running at the same
// time open and close ports of their own, which a detector would (rightly) report.
rivirivevi::portScan Only(std::set<int> mine) {
  return [mine]() -> base::Result<portSet> {
    auto [ports, err] = rivirivevi::listeningPorts();
    if (err) return err;
    portSet out;
    for (int p : ports)
      if (mine.count(p)) out.insert(p);
    return out;
  };
}

TEST(ListeningPorts, NetstatOutput) {
  auto ports = rivirivevi::parseNetstatListening(Fixture("netstat-an-p-tcp.txt"));
  ASSERT_FALSE(ports.err) << ports.err.Message();
  EXPECT_EQ(ports.value, (portSet{22, 631, 3000, 5432, 6379, 8080}));

  EXPECT_EQ(rivirivevi::parseNetstatListening("").value, portSet{});
  auto tooLong = rivirivevi::parseNetstatListening("tcp4 0 0 *.80 *.* LISTEN\n" + std::string(70000, 'x') + "\n");
  EXPECT_TRUE(tooLong.err);
}

TEST(ListeningPorts, KernelTables) {
  EXPECT_EQ(os::ParseProcNetTCP(Fixture("proc-net-tcp.txt")), (std::set<int>{22, 3000}));
  EXPECT_EQ(os::ParseProcNetTCP(Fixture("proc-net-tcp6.txt")), (std::set<int>{6379, 8080}));
  EXPECT_EQ(os::ParseProcNetTCP("garbage\n  7: zz:zz 00:00 0A\n"), std::set<int>{});
}

TEST(ListeningPorts, SeesLiveListenersOfBothFamilies) {
  auto v4 = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(v4.err);
  int p4 = v4.value->Port();
  auto v6 = net::ListenTCP("[::1]:0");  // may be missing where IPv6 is off
  int p6 = v6.err ? 0 : v6.value->Port();

  auto [ports, err] = rivirivevi::listeningPorts();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ports.count(p4));
  if (p6) {
    EXPECT_TRUE(ports.count(p6));
  }
  v4.value->Close();
  EXPECT_TRUE(Eventually([&] { return !rivirivevi::listeningPorts().value.count(p4); }));
}

// A scan that replays a script of results, one per call, repeating the last.
struct scripted {
  std::vector<base::Result<portSet>> results;
  std::atomic<int> calls{0};
  rivirivevi::portScan fn() {
    return [this]() {
      int i = calls++;
      return results[std::min<size_t>(i, results.size() - 1)];
    };
  }
};

TEST(DetectNewListeningPort, ReturnsTheFirstPortNotInTheSnapshot) {
  scripted s;
  s.results = {portSet{80, 443}, portSet{80, 443}, portSet{80, 443, 3000}};
  rivirivevi::detectContext ctx(net::After(10s));
  auto port = rivirivevi::detectNewListeningPort(ctx, {80, 443}, s.fn(), 5ms);
  ASSERT_FALSE(port.err) << port.err.Message();
  EXPECT_EQ(port.value, 3000);
  EXPECT_EQ(s.calls.load(), 3);
}

TEST(DetectNewListeningPort, EndsOnScanErrorsDeadlinesAndCancel) {
  scripted failing;
  failing.results = {base::Result<portSet>(base::New("netstat: exit status 1"))};
  rivirivevi::detectContext ctx(net::After(10s));
  auto r = rivirivevi::detectNewListeningPort(ctx, {}, failing.fn(), 5ms);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "netstat: exit status 1");

  // A port already listening before the start is never the answer.
  scripted same;
  same.results = {portSet{8080}};
  rivirivevi::detectContext soon(net::After(100ms));
  auto timedOut = rivirivevi::detectNewListeningPort(soon, {8080}, same.fn(), 5ms);
  ASSERT_TRUE(timedOut.err);
  EXPECT_EQ(timedOut.err.Message(), "timed out waiting for subprocess to open a TCP port");
  EXPECT_GT(same.calls.load(), 1);

  // Cancelled before the first period is over: no scan at all.
  scripted never;
  never.results = {portSet{1}};
  rivirivevi::detectContext cancelled(net::After(10s));
  cancelled.cancel();
  auto c = rivirivevi::detectNewListeningPort(cancelled, {}, never.fn(), 5s);
  EXPECT_TRUE(c.err);
  EXPECT_EQ(never.calls.load(), 0);
}

// Collects the exit that startCommand hands on, as the main loop's queue would.
struct exitBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> exit;
  std::function<void(const base::Error&)> fn() {
    // Notified under the lock: the test may destroy the box as soon as it sees the exit.
    return [this](const base::Error& e) {
      std::lock_guard lk(mu);
      exit = e;
      cv.notify_all();
    };
  }
  std::optional<base::Error> wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return exit.has_value(); });
    return exit;
  }
};

TEST(StartCommand, DetectsThePortTheCommandOpens) {
  int port = FreePort();
  exitBox box;
  rivirivevi::commandOptions opts;
  opts.scan = Only({port});
  auto started = rivirivevi::startCommand({VELMOR_TEST_LISTENER, std::to_string(port)}, box.fn(), opts);
  ASSERT_FALSE(started.err) << started.err.Message();
  EXPECT_EQ(started.value.port, port);
  EXPECT_TRUE(Accepts(port));
  EXPECT_FALSE(box.wait(0ms));  // still running

  // Its later exit still reaches the main loop's queue.
  started.value.process->Signal(SIGTERM);
  auto exit = box.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Message(), "signal: terminated");
  started.value.releaseDeadline();
  started.value.releaseDeadline();
}

TEST(StartCommand, CommandsThatEndOrNeverListen) {
  struct Case {
    std::vector<std::string> argv;
    std::string err, exit;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, "command exited before opening a TCP port", ""},
      {{"sh", "-c", "exit 3"}, "command exited before opening a TCP port: exit status 3", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "command exited before opening a TCP port: signal: killed", "signal: killed"},
      {{"velmor-no-such-command"},
       "start command: exec: \"velmor-no-such-command\": executable file not found in $PATH", "(none)"},
      // Never listens: killed once the (shortened) limit has passed.
      {{"sleep", "1000"}, "port detection: timed out waiting for subprocess to open a TCP port", "signal: killed"},
  };
  for (const Case& c : cases) {
    exitBox box;
    rivirivevi::commandOptions opts;
    opts.limit = 300ms;
    opts.period = 20ms;
    opts.scan = Only({});
    auto started = rivirivevi::startCommand(c.argv, box.fn(), opts);
    ASSERT_TRUE(started.err) << c.argv[0];
    EXPECT_EQ(started.err.Message(), c.err);
    if (c.exit == "(none)") continue;
    auto exit = box.wait();
    ASSERT_TRUE(exit) << c.err;
    EXPECT_EQ(exit->Message(), c.exit) << c.err;
  }

  rivirivevi::commandOptions broken;
  broken.scan = [] { return base::Result<portSet>(base::New("netstat: exit status 1")); };
  auto noScan = rivirivevi::startCommand({"sh", "-c", "exit 0"}, nullptr, broken);
  EXPECT_EQ(noScan.err.Message(), "scan listening ports: netstat: exit status 1");
}

// Whether pid has ended: gone, or a zombie that its new parent has yet to reap.
bool Gone(pid_t pid) {
  auto stat = os::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.err) return true;
  size_t close = stat.value.rfind(')');
  return close != std::string::npos && stat.value.compare(close, 3, ") Z") == 0;
}

TEST(StartCommand, KillingReachesWhatTheCommandStarted) {
  // sh starts the listener and waits: the listener is the grandchild, like the dev server
  // under "npm run dev". The scan fails once the grandchild listens, which makes the
  // start-up kill the command. In a group of its own the group is killed; sharing ours
  // (stdin a terminal's foreground), the tree under the command, and never our group.
  for (bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "shared group");
    int port = FreePort();
    char pidFile[] = "/tmp/velmor-grandchild-XXXXXX";
    int fd = ::mkstemp(pidFile);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::atomic<bool> sawIt{false};
    rivirivevi::commandOptions opts;
    opts.period = 20ms;
    opts.ownProcessGroup = ownGroup;
    opts.scan = [&, only = Only({port})]() -> base::Result<portSet> {
      auto r = only();
      if (!r.err && r.value.count(port) && sawIt.exchange(true)) return base::New("stop here");
      return portSet{};
    };
    exitBox box;
    std::string script = std::string(VELMOR_TEST_LISTENER) + " " + std::to_string(port) + " & echo $! > " +
                         pidFile + "; wait";
    auto started = rivirivevi::startCommand({"sh", "-c", script}, box.fn(), opts);
    ASSERT_TRUE(started.err);
    EXPECT_EQ(started.err.Message(), "port detection: stop here");
    EXPECT_TRUE(sawIt.load());
    // Killed last, the wrapper may have ended on its own first, with a status of its own.
    auto exit = box.wait();
    ASSERT_TRUE(exit);
    if (ownGroup) {
      EXPECT_EQ(exit->Message(), "signal: killed");
    }

    // The grandchild went too: its port is free again.
    auto grandchild = os::ReadFile(pidFile);
    ::unlink(pidFile);
    ASSERT_FALSE(grandchild.err);
    pid_t pid = static_cast<pid_t>(std::atoi(grandchild.value.c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    EXPECT_TRUE(Eventually([&] { return !Accepts(port); }));
  }
}

TEST(StartCommand, OutputGoesToStandardOutput) {
  char path[] = "/tmp/velmor-stdout-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  rivirivevi::commandOptions opts;
  opts.scan = Only({});
  exitBox box;
  auto started = rivirivevi::startCommand({"sh", "-c", "echo from-the-command; echo to-stderr >&2"}, box.fn(), opts);
  box.wait();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(started.err.Message(), "command exited before opening a TCP port");
  auto out = os::ReadFile(path);
  ::unlink(path);
  EXPECT_EQ(out.value, "from-the-command\n");
}

TEST(Process, SignalsTheGroupAndWaits) {
  int port = FreePort();
  auto p = os::Process::Start({"sh", "-c", std::string(VELMOR_TEST_LISTENER) + " " + std::to_string(port) + " & wait"});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_TRUE(p.value->OwnGroup());
  ASSERT_TRUE(Eventually([&] { return Accepts(port); }));
  EXPECT_FALSE(p.value->Signal(SIGTERM));
  EXPECT_EQ(p.value->Wait().Message(), "signal: terminated");
  EXPECT_TRUE(p.value->Exited());
  EXPECT_TRUE(Eventually([&] { return !Accepts(port); }));
  // Once reaped nothing more is sent: the pid may be someone else's by now.
  EXPECT_TRUE(p.value->Signal(SIGKILL));

  auto out = os::Output({"sh", "-c", "echo hi; echo err >&2"});
  EXPECT_EQ(out.value, "hi\n");
  EXPECT_EQ(os::Output({"sh", "-c", "exit 4"}).err.Message(), "exit status 4");
}

}  // namespace
