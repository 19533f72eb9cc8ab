// `velmor -- COMMAND` from the outside: the port the command opens is found and shared,
// the command's own output stays on standard output, and the run ends with the command
// or already at start-up when no port turns up.
//
// Port detection takes any new listening port on the machine, so these tests run alone
// (see CMakeLists.txt): another test's listener would be detected just as well.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/net/certgen.h"
#include "platform/os/file.h"
#include "rivirivevi/tunnel.h"
#include "rivirivevi/ui.h"
#include "tests/e2e/targets.h"

namespace e2e {
namespace {

bool Accepts(int port) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), 1s);
  if (c.err) return false;
  c.value->Close();
  return true;
}

// Waits until nothing accepts on port any more; the process holding it has no other way
// to tell us that it has gone.
bool PortFreed(int port, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!Accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The started command's process id, from velmor's "started … (pid N)" diagnostic.
pid_t CommandPid(Process& v) {
  if (!v.WaitErr("), detecting TCP port")) return 0;
  std::smatch m;
  std::string err = v.Err();
  if (!std::regex_search(err, m, std::regex(R"(\(pid (\d+)\), detecting TCP port)"))) return 0;
  return static_cast<pid_t>(std::stol(m[1]));
}

// Kills a started command that a failed test left behind (a group of its own, since
// velmor's standard input is no terminal).
struct commandReaper {
  pid_t pid = 0;
  ~commandReaper() {
    if (pid > 0 && ::kill(pid, 0) == 0) ::kill(-pid, SIGKILL);
  }
};

// Serves one request with "once" and exits with status 0.
const char* kServeOnce = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"once")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).handle_request()
)";

TEST(Command, SharesThePortTheCommandOpens) {
  TempDir site;
  ASSERT_FALSE(os::OverwriteFile(site.Path() + "/hello.txt", "hello from the command", 0644));
  Stack stack;
  const int port = FreePort();
  auto v = stack.StartVelmor({"--", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                              site.Path(), std::to_string(port)});
  commandReaper reaper{CommandPid(*v)};
  ASSERT_GT(reaper.pid, 0) << Dump(*v);
  auto online = WaitEvent(*v, "status:online");
  ASSERT_TRUE(online) << Dump(*v);
  const std::string host = (*online)["hostname"];
  ASSERT_EQ((*online)["forward_to"], "localhost:" + std::to_string(port)) << "another program's new port?";
  EXPECT_TRUE(v->WaitErr("detected TCP port " + std::to_string(port))) << Dump(*v);

  auto r = Visitor(stack, host, "GET", "/hello.txt");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello from the command");
  EXPECT_TRUE(WaitRequest(*v, "GET /hello.txt 200")) << Dump(*v);
  EXPECT_EQ(Visitor(stack, host, "GET", "/missing").status, 404);
  EXPECT_TRUE(WaitRequest(*v, "GET /missing 404")) << Dump(*v);

  // The command's own output goes where it would without velmor, between the events.
  EXPECT_TRUE(v->WaitLine([&](const std::string& l) {
    return l.rfind("Serving HTTP on 127.0.0.1 port " + std::to_string(port), 0) == 0;
  })) << Dump(*v);

  v->Signal(SIGTERM);
  ExpectOrderlyEnd(stack, *v, host);
}

TEST(Command, TheRunEndsWithTheCommand) {
  Stack stack;
  struct Case {
    std::string name;
    std::vector<std::string> command;  // PORT is replaced by the port
    std::string ending;                // what happens once online: "kill", "request" or "sigterm"
    std::string diagnostic;
  } cases[] = {
      {"killed", {"python3", "-m", "http.server", "--bind", "127.0.0.1", "PORT"}, "kill",
       "command exited: signal: terminated"},
      {"exits with status 0", {"python3", "-c", kServeOnce, "PORT"}, "request", "command exited, shutting down tunnel"},
      // velmor is stopped: the command gets the same signal, and its port is free again.
      {"velmor stopped", {"python3", "-m", "http.server", "--bind", "127.0.0.1", "PORT"}, "sigterm",
       "shutting down, deregistering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    std::vector<std::string> args = {"--"};
    for (const auto& a : c.command) args.push_back(a == "PORT" ? std::to_string(port) : a);
    auto v = stack.StartVelmor(args);
    commandReaper reaper{CommandPid(*v)};
    ASSERT_GT(reaper.pid, 0) << Dump(*v);
    auto online = WaitEvent(*v, "status:online");
    ASSERT_TRUE(online) << Dump(*v);
    ASSERT_EQ((*online)["forward_to"], "localhost:" + std::to_string(port)) << "another program's new port?";
    const std::string host = (*online)["hostname"];

    if (c.ending == "kill") ::kill(reaper.pid, SIGTERM);
    if (c.ending == "request") {
      EXPECT_EQ(Visitor(stack, host, "GET", "/").body, "once");
    }
    if (c.ending == "sigterm") v->Signal(SIGTERM);
    ExpectOrderlyEnd(stack, *v, host);
    EXPECT_TRUE(v->WaitErr(c.diagnostic)) << Dump(*v);
    EXPECT_TRUE(PortFreed(port));
  }
}

TEST(Command, ACommandThatEndsBeforeListeningEndsTheRun) {
  Stack stack;
  struct Case {
    std::vector<std::string> command;
    std::string message;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, "command exited before opening a TCP port"},
      {{"sh", "-c", "echo about to fail; exit 3"}, "command exited before opening a TCP port: exit status 3"},
      {{"velmor-no-such-command"},
       "start command: exec: \"velmor-no-such-command\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto v = stack.StartVelmor(args);
    Process::Exit exit = v->Wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1) << Dump(*v);
    auto events = JSONEvents(*v);
    ASSERT_EQ(Kinds(events), std::vector<std::string>{"error:internal"}) << Dump(*v);
    EXPECT_EQ(events[0]["message"], c.message);
    EXPECT_EQ(Keys(events[0]), (std::vector<std::string>{"ts", "event", "code", "message"}));
  }
}

// The 30-second limit, shortened for the test: the start-up runs in a child of the test
// with a detection that never sees a port.
TEST(Command, ACommandThatNeverListensIsKilledAfterTheLimit) {
  TempDir dir;
  net::CertRequest req;
  req.usage = net::CertUsage::Client;
  req.commonName = "e2e client";
  auto [cert, certErr] = net::IssueCert(req);
  ASSERT_FALSE(certErr) << certErr.Message();
  rivirivevi::cliValues v;
  v.sub = rivirivevi::subcommand::command;
  v.cert = dir.Path() + "/client.pem";
  v.key = dir.Path() + "/client.key";
  ASSERT_FALSE(os::OverwriteFile(v.cert, cert.CertPEM(), 0600));
  ASSERT_FALSE(os::OverwriteFile(v.key, cert.KeyPEM(), 0600));
  v.conduit = "127.0.0.1:" + std::to_string(FreePort());  // the token mint fails, a diagnostic only
  const std::string pidFile = dir.Path() + "/pid";
  v.command = {"sh", "-c", "echo $$ > " + pidFile + "; exec sleep 1000"};
  rivirivevi::commandOptions opts;
  opts.limit = 300ms;
  opts.period = 20ms;
  opts.scan = [] { return base::Result<rivirivevi::portSet>(rivirivevi::portSet{}); };

  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the display writes to standard output; the death test reads errors
        rivirivevi::newUI(true, true);
        rivirivevi::startTunnel(v, std::make_shared<rivirivevi::eventQueue>(), opts);
        std::exit(99);
      },
      ::testing::ExitedWithCode(1),
      R"("event":"error","code":"internal","message":"port detection: timed out waiting for subprocess to open a TCP port")");

  // Killed, and waited for, before the run ended.
  auto pid = os::ReadFile(pidFile);
  ASSERT_FALSE(pid.err) << pid.err.Message();
  ASSERT_GT(std::stol(pid.value), 0);
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(pid.value)), 0), 0);
}

}  // namespace
}  // namespace e2e
