// A crowd of visitors at once through the upgrade rung: a thousand connections open
// together, each carrying its own request body there and back, every byte checked; and
// once they have closed, the client's threads and memory come back to what they were
// while idle.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/http/reader.h"
#include "tests/e2e/echo.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr int kVisitors = 1000;
constexpr size_t kBody = 16 * 1024;

struct Usage {
  long threads = 0, rssKiB = 0;
};
Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
  }
  return u;
}

TEST(Crowd, AThousandConcurrentVisitorsEachGetTheirOwnBytesAndLeaveNothingBehind) {
  Stack stack;
  LocalService svc(EchoService);
  auto v = stack.StartVelmor({"http", std::to_string(svc.Port()), "--transport", "upgrade"});
  auto online = WaitEvent(*v, "status:online", 60s);
  ASSERT_TRUE(online) << Dump(*v);
  const std::string host = (*online)["hostname"];

  ASSERT_EQ(Get(stack.visitorAddr, host, "/warm-up").err, "");
  // The warm-up's tasks and their threads wind down, the last about two seconds after its
  // answer: idle is the figure once the thread count has held for three seconds. (One look
  // at a fixed moment could catch a task still ending, which the crowd's wind-down then
  // had to hit on its way past.)
  Usage idle = usageOf(v->Pid());
  for (auto held = std::chrono::steady_clock::now(), until = held + 30s;
       std::chrono::steady_clock::now() - held < 3s && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    const Usage now = usageOf(v->Pid());
    if (now.threads != idle.threads) held = std::chrono::steady_clock::now();
    idle = now;
  }
  ASSERT_GT(idle.threads, 0);

  // The connections come in waves of a hundred, each wave's requests all sent before
  // any answer is read, and stay open: a stream is opened per visitor, and a burst of a
  // thousand new streams at once would overflow the session's accept backlog. Then all
  // thousand send again together, on the streams they hold.
  constexpr int kWave = 100;
  std::vector<net::ConnPtr> visitors;
  std::vector<std::unique_ptr<base::BufferedReader>> readers;
  std::vector<std::string> bodies(kVisitors);
  auto send = [&](int i, unsigned round) {
    bodies[i] = Pattern(kBody, static_cast<unsigned>(round * kVisitors + i + 1));
    std::string req = "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(kBody) +
                      "\r\n\r\n" + bodies[i];
    return !base::WriteString(*visitors[i], req).err;
  };
  int exact = 0;
  auto receive = [&](int i) {
    auto [resp, err] = http::ReadResponse(*readers[i], "POST");
    if (err) {
      ADD_FAILURE() << "visitor " << i << ": " << err.Message();
      return;
    }
    std::string got;
    base::Error bodyErr = base::ReadAll(*resp.body, got);
    if (resp.statusCode == 200 && !bodyErr && got == bodies[i]) ++exact;
    else ADD_FAILURE() << "visitor " << i << ": status " << resp.statusCode << ", " << got.size()
                       << " bytes that are not its own: " << got.substr(0, 200);
  };
  for (int first = 0; first < kVisitors; first += kWave) {
    for (int i = first; i < first + kWave; ++i) {
      net::ConnPtr c = Visit(stack.visitorAddr);
      ASSERT_TRUE(c) << "visitor " << i;
      c->SetDeadline(net::After(180s));
      visitors.push_back(c);
      readers.push_back(std::make_unique<base::BufferedReader>(*c));
      ASSERT_TRUE(send(i, 0)) << "visitor " << i;
    }
    for (int i = first; i < first + kWave; ++i) receive(i);
  }
  for (int i = 0; i < kVisitors; ++i) ASSERT_TRUE(send(i, 1)) << "visitor " << i;
  for (int i = 0; i < kVisitors; ++i) receive(i);
  EXPECT_EQ(exact, 2 * kVisitors) << Dump(*v);
  const Usage crowded = usageOf(v->Pid());

  for (auto& c : visitors) c->Close();
  // Back to idle: every thread of the streams gone, and their memory given back but for
  // what the allocator keeps at the top of its arenas (a few hundred KiB). Generous in
  // time: this is about what comes back, not how fast.
  auto until = std::chrono::steady_clock::now() + 60s;
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's allocator holds freed memory in its quarantine: only the threads say
  // anything there.
  const long keptAtMost = crowded.rssKiB * 2;
#else
  const long keptAtMost = idle.rssKiB * 135 / 100;
#endif
  Usage after = usageOf(v->Pid());
  while ((after.threads != idle.threads || after.rssKiB > keptAtMost) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    after = usageOf(v->Pid());
  }
  EXPECT_EQ(after.threads, idle.threads) << "with the crowd: " << crowded.threads;
  EXPECT_LE(after.rssKiB, keptAtMost) << "idle " << idle.rssKiB << " KiB, with the crowd " << crowded.rssKiB << " KiB";
}

}  // namespace
}  // namespace e2e
