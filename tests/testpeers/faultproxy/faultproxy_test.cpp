// test_faultproxy as a program: its ready line, a cut at an exact byte count, the cut
// budget, a cut on SIGUSR1, throttling, and its refusal of bad flags.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/e2e/harness.h"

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
