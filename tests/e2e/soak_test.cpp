// A tunnel under load while the fault proxy between the client and the conduit cuts the
// carrier: 200 visitor requests of random sizes (up to 1 MB each way) against 20 cuts.
// A request either completes with exactly its bytes or fails visibly (its connection
// closes or the conduit answers with its own error page); the client comes back after
// every cut under the same hostname; and when it is over, the client's threads and open
// files are back to what they were while idle.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/http/reader.h"
#include "platform/net/digest.h"
#include "tests/e2e/echo.h"
#include "tests/e2e/harness.h"
#include "testpeers/faultproxy/faultproxy.h"

namespace e2e {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;

// Entries of a folder of /proc for the client: its threads or its open files.
int countEntries(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The client's threads and open files. Every thread that has waited on a socket keeps
// one wake-up channel (an eventfd) for as long as it lives, so those are counted apart:
// they follow the threads, not the connections.
struct Usage {
  int threads = 0, files = 0, wakers = 0;
  bool operator==(const Usage&) const = default;
};
Usage usageOf(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  Usage u;
  u.threads = countEntries(base + "/task");
  DIR* d = opendir((base + "/fd").c_str());
  if (!d) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, n) == "anon_inode:[eventfd]") ++u.wakers;
    else ++u.files;
  }
  closedir(d);
  return u;
}
std::string show(const Usage& u) {
  return std::to_string(u.threads) + " threads, " + std::to_string(u.files) + " open files (and " +
         std::to_string(u.wakers) + " wake-up channels)";
}
// What the client's descriptors point at, for a failure message.
std::string filesOf(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/fd", out;
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    ssize_t n = readlink((base + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
  }
  closedir(d);
  return out;
}

// Waits until the client's threads and open files are back to idle; the last seen.
Usage settle(pid_t pid, const Usage& idle, std::chrono::seconds limit) {
  auto same = [&](const Usage& u) { return u.threads == idle.threads && u.files == idle.files; };
  auto until = std::chrono::steady_clock::now() + limit;
  Usage now = usageOf(pid);
  while (!same(now) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    now = usageOf(pid);
  }
  return now;
}

enum class Outcome { Exact, FailedVisibly, WrongBytes };

// One visitor request: POST of body, expecting it back.
Outcome echo(const std::string& visitorAddr, const std::string& host, const std::string& body) {
  net::ConnPtr c = Visit(visitorAddr);
  if (!c) return Outcome::FailedVisibly;
  c->SetDeadline(net::After(120s));
  std::string head = "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // The reply may start (an error page) before the whole body is sent.
  std::string req = head + body;
  os::Task writer = os::Spawn("soak-upload", [c, req] { base::WriteString(*c, req); });
  Outcome out = Outcome::FailedVisibly;
  base::BufferedReader br(*c, 64 * 1024);
  auto [resp, err] = http::ReadResponse(br, "POST");
  if (!err) {
    std::string got;
    base::Error rerr = base::ReadAll(*resp.body, got);
    if (resp.statusCode == 200 && !rerr) {
      // A complete 200 reply: it must be the very bytes sent.
      out = got.size() == body.size() && net::SHA256(got) == net::SHA256(body) ? Outcome::Exact : Outcome::WrongBytes;
    }
  }
  c->Close();
  writer.Join();
  return out;
}

// Like a visitor who tries again until the page loads: small requests until one goes
// through (true) or a minute has passed.
bool waitRoutable(const std::string& visitorAddr, const std::string& host) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (echo(visitorAddr, host, "ping") == Outcome::Exact) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct SoakCase {
  const char* rung;
  int requests;
  int cuts;
  uint64_t cutMin, cutMax;  // bytes through the proxy per connection before its cut
};

void PrintTo(const SoakCase& c, std::ostream* os) {
  *os << c.rung << ": " << c.requests << " requests, " << c.cuts << " cuts";
}

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, CutCarrierLosesNothingAndLeavesNothingBehind) {
  const SoakCase& sc = GetParam();
  Stack stack;
  LocalService svc(EchoService);
  faultproxy::Options po;
  po.target = stack.conduitAddr;
  po.cutMin = sc.cutMin;
  po.cutMax = sc.cutMax;
  po.maxCuts = sc.cuts;
  po.seed = 18;
  auto [proxy, perr] = faultproxy::Proxy::Start(po);
  ASSERT_FALSE(perr) << perr.Message();
  proxy->SetCalm(true);  // no cut until the client has been measured idle

  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--conduit", proxy->Addr(), "--transport", sc.rung,
                              "--reconnect-attempts", "0"});
  auto online = WaitEvent(*v, "status:online", 60s);
  ASSERT_TRUE(online) << Dump(*v);
  const std::string hostname = (*online)["hostname"];

  // The idle count: after one request, so that what the first request starts once is in.
  ASSERT_EQ(echo(stack.visitorAddr, hostname, "warm up"), Outcome::Exact) << Dump(*v);
  std::this_thread::sleep_for(1s);
  const Usage idle = usageOf(v->Pid());
  ASSERT_GT(idle.threads, 0);
  const std::string idleFiles = filesOf(v->Pid());
  const int idleRelays = proxy->Live();

  proxy->SetCalm(false);
  std::mt19937_64 rng(sc.cuts * 1000 + sc.requests);
  int exact = 0, failed = 0, wrong = 0;
  for (int i = 0; i < sc.requests; ++i) {
    size_t size = std::uniform_int_distribution<size_t>(0, kMaxBody)(rng);
    std::string body = Pattern(size, static_cast<unsigned>(i + 1));
    Outcome got = echo(stack.visitorAddr, hostname, body);
    switch (got) {
      case Outcome::Exact: ++exact; break;
      case Outcome::FailedVisibly: ++failed; break;
      case Outcome::WrongBytes: ++wrong; break;
    }
    if (got != Outcome::Exact && !waitRoutable(stack.visitorAddr, hostname)) {
      ADD_FAILURE() << "the tunnel did not come back after request " << i << "\n" << Dump(*v);
      break;
    }
  }
  const int cuts = proxy->Cuts();
  std::cerr << sc.rung << ": " << exact << " exact, " << failed << " failed visibly, " << wrong << " wrong; "
            << cuts << " cuts over " << proxy->Connections() << " connections\n";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cuts, sc.cuts) << "the traffic did not reach every cut point";
  // A cut costs the requests in flight and those made while the client comes back; the
  // rest go through.
  EXPECT_GE(exact, sc.requests - 3 * sc.cuts);

  // Back under the same hostname after every cut, and online at the end.
  proxy->SetCalm(true);
  ASSERT_EQ(echo(stack.visitorAddr, hostname, "after"), Outcome::Exact) << Dump(*v);
  // The conduit routes visitors as soon as the tunnel is registered again, a moment before
  // the client prints its "online" line: after a cut near the end, give that line time.
  if (std::string(sc.rung) == "upgrade") WaitEvents(*v, "status:online", 1 + cuts, 15s);
  auto events = Events(v->OutLines());
  int onlines = 0;
  std::string lastStatus;
  for (const auto& ev : events) {
    std::string kind = Kind(ev);
    if (kind.rfind("status:", 0) == 0) lastStatus = kind;
    if (kind != "status:online") continue;
    ++onlines;
    EXPECT_EQ(ev["hostname"], hostname);
    EXPECT_EQ(ev["url"], (*online)["url"]);
  }
  EXPECT_EQ(lastStatus, "status:online");
  if (std::string(sc.rung) == "upgrade") {
    // Every cut takes the one carrier connection, and the client comes back each time.
    EXPECT_EQ(onlines, 1 + cuts) << Dump(*v);
  } else {
    // The HTTP carriers resume their streams and retry their sends: a cut of one of their
    // connections need not cost the session.
    EXPECT_LE(onlines, 1 + cuts) << Dump(*v);
  }

  // Nothing left behind: no stream task, parser, carrier task or connection of the cut
  // sessions.
  Usage after = settle(v->Pid(), idle, 30s);
  EXPECT_TRUE(after.threads == idle.threads && after.files == idle.files && after.wakers <= after.threads)
      << "idle: " << show(idle) << ", " << idleRelays << " carrier connections:\n"
                         << idleFiles << "after the soak: " << show(after) << ", " << proxy->Live()
                         << " carrier connections:\n" << filesOf(v->Pid());

  v->Signal(SIGTERM);
  Process::Exit exit = v->Wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0) << Dump(*v);
  EXPECT_EQ(Kinds(Events(v->OutLines())).back(), "status:disconnected");
}

// Cut points: 200 requests of 0.5 MB each way on average move about 200 MB, so 20 cuts at
// 1 to 8 MB per connection come well before the end.
INSTANTIATE_TEST_SUITE_P(Rungs, Soak,
                         ::testing::Values(SoakCase{"upgrade", 200, 20, 1 << 20, 8 << 20},
                                           SoakCase{"sse", 200, 20, 1 << 20, 8 << 20},
                                           SoakCase{"meek", 200, 20, 1 << 20, 8 << 20}),
                         [](const auto& info) { return std::string(info.param.rung); });

}  // namespace
}  // namespace e2e
