// The tunnel's two other ends: the local service (probe, wait), each visitor stream
// (notice, proxy) and the hostname's release at the conduit; the backoff and event queue
// of the main loop.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "rivirivevi/tunnel.h"
#include "rivirivevi/diag.h"
#include "rivirivevi/ui.h"
#include "tests/rivirivevi/fakeconduit.h"
#include "tests/rivirivevi/tunneltestutil.h"
#include "wire/proto.h"

using namespace rivirivevi;
using namespace std::chrono_literals;

namespace {

// A port that was free a moment ago.
int freePort() {
  // Port 0 lets the system pick. Once the listener is closed another process could take the port,
  // so the result is very likely free but not reserved.
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err);
  int port = l->Port();
  l->Close();
  return port;
}

// A local service that answers each connection with "got:" + whatever it read until the
// client stopped writing, and counts its connections.
class replyService {
 public:
  // The listener is in place before the task starts, because the task uses it at once and addr()
  // must work as soon as the constructor returns.
  replyService() {
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err);
    listener_ = std::move(l);
    task_ = os::Spawn("service", [this] {
      for (;;) {
        auto [c, err] = listener_->Accept();
        // A failing Accept is the loop's way out; the destructor causes it by closing the
        // listener.
        if (err) return;
        // Counted before anything is read, so a connection that sends no request is noticed too.
        ++accepted;
        // The first line is the request; the answer echoes it.
        base::BufferedReader br(*c);
        std::string line;
        br.ReadUntil('\n', line);
        base::WriteString(*c, "got:" + line);
        c->Close();
      }
    });
  }
  // Close has to come before Join: the task sits in Accept, and joining it first would wait
  // forever.
  ~replyService() {
    listener_->Close();
    task_.Join();
  }
  std::string addr() const { return listener_->Addr(); }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<net::Listener> listener_;
  os::Task task_;
};

// Builds the message that the conduit puts in front of a visitor's bytes. The tests send one even
// when there is nothing to show, with severity 0 and an empty text.
std::string notice(uint8_t severity, const std::string& text) {
  wire::StreamMsg m{severity, text};
  auto [bytes, err] = m.Marshal();
  EXPECT_FALSE(err);
  return bytes;
}

TEST(LocalService, ProbeSeesWhetherThePortAccepts) {
  replyService svc;
  EXPECT_TRUE(serviceListening(svc.addr()));
  EXPECT_FALSE(serviceListening("127.0.0.1:" + std::to_string(freePort())));
}

// The wait starts while the port is still closed and has to notice the listener that appears about
// 200 ms later. The short durations passed in keep the test quick.
TEST(LocalService, WaitEndsOnceTheServiceStarts) {
  newUI(true, true);
  int port = freePort();
  std::unique_ptr<net::Listener> late;
  // The service comes up on its own time; the wait must notice whenever that is.
  os::Task starter = os::Spawn("late-service", [&] {
    std::this_thread::sleep_for(200ms);
    auto [l, err] = net::ListenTCP("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(err) << err.Message();
    // Moved to the outer scope; a listener local to the task would close when the task ends,
    // perhaps before a probe has found it.
    late = std::move(l);
  });
  EXPECT_TRUE(waitForLocalServiceWith(port, 20ms, 50ms));
  starter.Join();
}

// Waits until the process catches sig (a watch is installed).
void waitUntilCaught(int sig) {
  // The deadline turns a handler that is never installed into a test failure instead of an endless
  // loop.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) return;
    std::this_thread::yield();
  }
  FAIL() << "signal " << sig << " never caught";
}

TEST(LocalService, SignalEndsTheWait) {
  newUI(true, true);
  for (int sig : {SIGTERM, SIGINT}) {
    int port = freePort();
    auto waited = std::async(std::launch::async, [&] { return waitForLocalServiceWith(port, 20ms, 50ms); });
    // The signal must not be sent earlier: until the watch is installed, the default action of
    // SIGTERM and SIGINT would end the test process itself.
    waitUntilCaught(sig);
    ::kill(::getpid(), sig);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    // Afterwards the signal has its default action again.
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
  }
}

// --- visitor streams ---------------------------------------------------------------------

TEST(Stream, NoticeIsShownAndNeverReachesTheService) {
  struct tc {
    uint8_t severity;
    std::string text;
    std::string diag;  // expected diagnostic, empty for none
  };
  // Severity 0 or an empty text shows nothing; 1, 2 and 3 have tags of their own, and an unknown
  // value such as 9 falls back to [NOTICE]. Whatever the notice, the service must see the
  // visitor's bytes alone.
  for (const tc& c : std::vector<tc>{{0, "quiet", ""},
                                     {3, "", ""},
                                     {1, "hello", "[INFO] hello"},
                                     {2, "slow down", "[WARNING] slow down"},
                                     {3, "broken", "[ERROR] broken"},
                                     {9, "odd", "[NOTICE] odd"}}) {
    tunneltest::DiagCapture diag;
    replyService svc;
    auto [stream, conduitSide] = net::SocketPair();
    // Notice and payload go out in one write, so handleStream may read both at once and still has
    // to pass on exactly what follows the notice.
    base::WriteString(*conduitSide, notice(c.severity, c.text) + "ping\n");
    // handleStream proxies until the exchange is over, so it runs in a task while the test reads
    // the answer from the other end.
    os::Task t = os::Spawn("stream", [s = stream, target = svc.addr()] { handleStream(s, target); });
    std::string got;
    base::ReadAll(*conduitSide, got);
    t.Join();
    EXPECT_EQ(got, "got:ping\n") << int(c.severity);
    std::string log = diag.Text();
    if (c.diag.empty()) {
      EXPECT_EQ(log.find('['), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.diag), std::string::npos) << log;
    }
  }
}

// The stream ends inside the notice header. The accepted counter staying at 0 shows that the
// service is not contacted until a complete notice has been read.
TEST(Stream, TruncatedNoticeClosesWithoutDialling) {
  tunneltest::DiagCapture diag;
  replyService svc;
  auto [stream, conduitSide] = net::SocketPair();
  base::WriteString(*conduitSide, std::string(1, '\x02'));  // one byte of the notice header
  conduitSide->Close();
  handleStream(stream, svc.addr());
  EXPECT_TRUE(diag.Contains("read stream message: ")) << diag.Text();
  EXPECT_EQ(svc.accepted.load(), 0);
}

// The visitor gets no bytes and no error page, just the end of the stream; the reason goes to the
// diagnostic log. No task is needed, as the input is already written and the failed dial leaves
// nothing to proxy.
TEST(Stream, ServiceThatIsDownJustClosesTheStream) {
  tunneltest::DiagCapture diag;
  std::string target = "127.0.0.1:" + std::to_string(freePort());
  auto [stream, conduitSide] = net::SocketPair();
  base::WriteString(*conduitSide, notice(0, "") + "GET / HTTP/1.1\r\n\r\n");
  handleStream(stream, target);
  std::string got;
  base::ReadAll(*conduitSide, got);  // the end, or a reset for the unread request
  EXPECT_EQ(got, "");
  EXPECT_TRUE(diag.Contains("dial service " + target + ": ")) << diag.Text();
}

// --- deregistration ------------------------------------------------------------------------

TEST(Deregister, SendsTheHostnameAndLogsTheStatus) {
  tunneltest::DiagCapture diag;
  tunneltest::FakeConduit conduit;
  // deregister returns nothing to the test, so the recorded request and the log line are the
  // evidence.
  deregister(conduit.Addr(), "app.tunnel.test", tunneltest::ClientTLS());
  auto got = conduit.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].target, "/api/register");
  EXPECT_EQ(got[0].host, conduit.Addr());
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, "{\"hostname\":\"app.tunnel.test\"}");
  EXPECT_TRUE(diag.Contains("deregistered app.tunnel.test (status 204)")) << diag.Text();
}

// A failed release has to return normally; the log line is its sole trace.
TEST(Deregister, UnreachableConduitIsOnlyADiagnostic) {
  tunneltest::DiagCapture diag;
  deregister("127.0.0.1:" + std::to_string(freePort()), "app.tunnel.test", tunneltest::ClientTLS());
  EXPECT_TRUE(diag.Contains("deregister dial: ")) << diag.Text();
}

// --- backoff and events --------------------------------------------------------------------

TEST(Backoff, JitterDrawsFromTheUpperHalf) {
  // The result lies in [d/2, d) with whole nanoseconds: 1s gives 500ms up to just below 1s, and
  // 3ns gives 1 or 2, since 3/2 is 1. Values of 0 and 1 cannot be split that way and come back
  // unchanged.
  EXPECT_EQ(jitter(0ns), 0ns);
  EXPECT_EQ(jitter(1ns), 1ns);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto j = jitter(1s);
    ASSERT_GE(j, 500ms);
    ASSERT_LT(j, 1s);
    seen.insert(j.count());
  }
  // There are 500 million possible values, so 2000 draws hardly ever repeat; asking for more than
  // 1000 different ones leaves ample room.
  EXPECT_GT(seen.size(), 1000u);  // not a constant
  for (int i = 0; i < 200; ++i) {
    auto j = jitter(3ns);
    ASSERT_GE(j, 1ns);
    ASSERT_LT(j, 3ns);
  }
}

TEST(Backoff, DelaysDoubleUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> got;
  std::chrono::nanoseconds d = kReconnectFirstDelay;
  // Pushes the current delay before computing the next, so the list starts with the first delay
  // itself. After 16s, doubling would give 32s and the cap makes it 30s.
  for (int i = 0; i < 8; ++i, d = nextReconnectDelay(d)) got.push_back(d);
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(got, want);
}

// Events come out in the order posted, and waitFor on an empty queue gives up after its timeout.
// After the first exit event is taken, the queue holds SIGINT, exit, SIGTERM: one waitSignal
// returns SIGINT, the next drops the exit event and returns SIGTERM.
TEST(Events, SecondSignalWaitSkipsOtherEvents) {
  eventQueue q;
  EXPECT_FALSE(q.waitFor(10ms));
  q.post({tunnelEvent::kind::commandExit, 0, base::New("exit status 3")});
  q.post({tunnelEvent::kind::signal, SIGINT, {}});
  auto first = q.waitFor(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->what, tunnelEvent::kind::commandExit);
  q.post({tunnelEvent::kind::commandExit, 0, {}});
  q.post({tunnelEvent::kind::signal, SIGTERM, {}});
  EXPECT_EQ(q.waitSignal().sig, SIGINT);
  EXPECT_EQ(q.waitSignal().sig, SIGTERM);
}

}  // namespace
