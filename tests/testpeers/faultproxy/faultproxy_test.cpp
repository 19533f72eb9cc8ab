// test_faultproxy as a program: its ready line, a cut at an exact byte count, the cut
// budget, a cut on SIGUSR1, throttling, and its refusal of bad flags; and the proxy
// itself counting one cut per cut connection while both directions carry data.
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <thread>

#include "tests/e2e/harness.h"
#include "testpeers/faultproxy/faultproxy.h"

namespace e2e {
namespace {

constexpr size_t kSent = 10000;

// Sends kSent bytes of a pattern to every connection, then waits for the other side.
void sender(net::Conn& c) {
  if (base::WriteString(c, Pattern(kSent, 7)).err) return;
  uint8_t b[64];
  while (!c.Read(b).err) {
  }
}

std::string readAll(net::Conn& c) {
  std::string got;
  uint8_t b[4096];
  for (base::IOResult r; !(r = c.Read(b)).err || r.n;) {
    got.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  return got;
}

struct Started {
  std::unique_ptr<Process> proc;
  std::string addr;
};

Started startProxy(const LocalService& target, std::vector<std::string> flags) {
  std::vector<std::string> argv = {TEST_FAULTPROXY_BIN, "--target", target.Addr()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Started s;
  s.proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{});
  auto line = s.proc->WaitLine([](const std::string&) { return true; }, 10s);
  if (!line) {
    ADD_FAILURE() << s.proc->Err();
    return s;
  }
  s.addr = json::parse(*line).value("listen_addr", "");
  return s;
}

net::ConnPtr dial(const std::string& addr) {
  auto [c, err] = net::DialTCP(addr, 5000ms);
  EXPECT_FALSE(err) << err.Message();
  if (c) c->SetDeadline(net::After(20s));
  return c;
}

TEST(FaultProxy, CutsAtTheByteCountWithinItsBudget) {
  LocalService target(sender);
  auto p = startProxy(target, {"--cut-after", "3000", "--cuts", "1", "--delay", "2", "--seed", "5"});
  ASSERT_FALSE(p.addr.empty());
  auto first = dial(p.addr);
  std::string got = readAll(*first);
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_TRUE(got == Pattern(kSent, 7).substr(0, 3000));
  EXPECT_TRUE(p.proc->WaitErr("cut after 3000 bytes")) << p.proc->Err();

  // The one cut is spent: the next connection passes whole.
  auto second = dial(p.addr);
  EXPECT_TRUE(ReadN(*second, kSent) == Pattern(kSent, 7));
  p.proc->Signal(SIGTERM);
  EXPECT_EQ(p.proc->Wait(10s).code, 0);
}

TEST(FaultProxy, RandomCutsStayInBoundsAndSIGUSR1CutsNow) {
  LocalService target(sender);
  auto p = startProxy(target, {"--cut-random", "100:200", "--seed", "9"});
  for (int i = 0; i < 3; ++i) {
    auto c = dial(p.addr);
    size_t n = readAll(*c).size();
    EXPECT_GE(n, 100u);
    EXPECT_LE(n, 200u);
  }
  auto calm = startProxy(target, {"--rate", "20000"});
  auto c = dial(calm.addr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadN(*c, kSent) == Pattern(kSent, 7));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);  // 10000 bytes at 20000 bytes/s
  calm.proc->Signal(SIGUSR1);
  uint8_t b[16];
  EXPECT_TRUE(c->Read(b).err);
  EXPECT_TRUE(calm.proc->WaitErr("cut on request")) << calm.proc->Err();
}

// Sends a few bytes every 50 ms and reads nothing.
void trickle(net::Conn& c) {
  while (!base::WriteString(c, "0123456789").err) std::this_thread::sleep_for(50ms);
}

// The soaks compare the client's reconnections with the proxy's count of cuts: a
// connection whose other direction passes the cut point while the one that reached it
// is still passing its last bytes is still one cut. The throttle holds the direction
// that cuts for about a second over those bytes while the trickle keeps the other
// direction reading.
TEST(FaultProxy, BothDirectionsAtTheCutPointMakeOneCut) {
  LocalService target(trickle);
  std::mutex mu;
  std::vector<std::string> lines;
  faultproxy::Options po;
  po.target = target.Addr();
  po.cutAfter = 1000;
  po.bytesPerSecond = 1000;
  po.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    lines.push_back(line);
  };
  auto [proxy, err] = faultproxy::Proxy::Start(po);
  ASSERT_FALSE(err) << err.Message();
  constexpr int kConnections = 2;
  for (int i = 0; i < kConnections; ++i) {
    auto c = dial(proxy->Addr());
    ASSERT_TRUE(c);
    ASSERT_FALSE(base::WriteString(*c, Pattern(2000, 3)).err);
    EXPECT_LE(readAll(*c).size(), po.cutAfter);
  }
  EXPECT_EQ(proxy->Cuts(), kConnections);
  EXPECT_EQ(proxy->Connections(), kConnections);
  // The proxy logs a cut once it has closed both sides, so the last line may come just
  // after the visitor saw its connection end.
  std::unique_lock lk(mu);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       lines.size() < size_t{kConnections} && std::chrono::steady_clock::now() < until;) {
    lk.unlock();
    std::this_thread::sleep_for(20ms);
    lk.lock();
  }
  EXPECT_EQ(lines.size(), size_t{kConnections}) << ::testing::PrintToString(lines);
}

TEST(FaultProxy, RefusesBadFlags) {
  LocalService target(sender);
  for (std::vector<std::string> flags : {std::vector<std::string>{"--cut-random", "5"},
                                         {"--cut-random", "9:3"},
                                         {"--delay", "-1"},
                                         {"--bogus"}}) {
    std::vector<std::string> argv = {TEST_FAULTPROXY_BIN, "--target", target.Addr()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    Process p(argv, {});
    auto exit = p.Wait(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_NE(exit.code, 0) << flags[0];
  }
}

}  // namespace
}  // namespace e2e
