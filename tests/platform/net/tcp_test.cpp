/*
 * Exercises TCP listeners, dials and connections over the loopback interface of the running
 * system, with one case for a socket pair. Cases that need an open connection get it from a helper
 * that listens on a port the kernel picks, dials it and accepts. To test waking a blocked call, a
 * spawned task publishes its thread id through an atomic and blocks, the test thread waits until
 * the kernel shows that thread in poll, and only then acts. Results written by a task are read
 * after its Join. Several error texts are compared word for word, so a change of wording shows up
 * here.
 */
#include "platform/net/tcp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/os/task.h"
#include "tests/platform/net/testutil.h"

namespace {

using namespace std::chrono_literals;
using net::ConnPtr;
using testutil::ReadN;
using testutil::WaitUntilPolling;

// The listener is kept beside both ends, so a test can compare its address or close it while the
// connection is open.
struct Pair {
  std::unique_ptr<net::Listener> ln;
  ConnPtr client, server;
};

// Dialing before accepting works on one thread because the kernel completes the connection in the
// listen queue, without waiting for Accept. The checks are EXPECT because gtest's ASSERT macros
// need a function that returns void.
Pair Connected() {
  Pair p;
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(ln.err) << ln.err.Message();
  p.ln = std::move(ln.value);
  auto c = net::DialTCP(p.ln->Addr(), 5s);
  EXPECT_FALSE(c.err) << c.err.Message();
  auto s = p.ln->Accept();
  EXPECT_FALSE(s.err) << s.err.Message();
  p.client = c.value;
  p.server = s.value;
  return p;
}

TEST(TCP, DialAcceptAndAddresses) {
  Pair p = Connected();
  EXPECT_EQ(p.ln->Addr(), "127.0.0.1:" + std::to_string(p.ln->Port()));
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  ASSERT_FALSE(base::WriteString(*p.client, "hello").err);
  EXPECT_EQ(ReadN(*p.server, 5), "hello");

  // A peer's orderly close is the end of the stream, not a failure.
  ASSERT_FALSE(p.client->Close());
  uint8_t b[8];
  auto r = p.server->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::ErrEOF());
}

TEST(TCP, ListenerOnAnyAddressAndIPv6) {
  auto any = net::ListenTCP(":0");
  ASSERT_FALSE(any.err) << any.err.Message();
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(any.value->Port()), 5s);
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_FALSE(any.value->Accept().err);

  auto v6 = net::ListenTCP("[::1]:0");
  if (v6.err) GTEST_SKIP() << "no IPv6 loopback: " << v6.err.Message();
  // The brackets keep the colons of the IPv6 address apart from the one before the port, and the
  // text can go straight back into DialTCP.
  EXPECT_EQ(v6.value->Addr(), "[::1]:" + std::to_string(v6.value->Port()));
  auto c6 = net::DialTCP(v6.value->Addr(), 5s);
  ASSERT_FALSE(c6.err) << c6.err.Message();
  EXPECT_EQ(c6.value->RemoteAddr(), v6.value->Addr());
}

TEST(TCP, DialFailures) {
  // A port that nobody listens on: the system's refusal stays recognisable.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  std::string addr = ln.value->Addr();
  // Opening a listener and closing it again yields a port that was free a moment ago, so the dial
  // meets a refusal and not some running service.
  ln.value->Close();
  auto r = net::DialTCP(addr, 5s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(net::IsConnRefused(r.err));
  EXPECT_FALSE(base::IsTimeout(r.err));
  EXPECT_EQ(r.err.Message(), "dial tcp " + addr + ": connection refused");

  EXPECT_EQ(net::DialTCP("127.0.0.1", 1s).err.Message(), "dial tcp 127.0.0.1: missing port in address");

  auto busy = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(busy.err);
  // busy must still be open here, since its hold on the port is what makes the second listen fail.
  auto again = net::ListenTCP(busy.value->Addr());
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.Message(), "listen tcp " + busy.value->Addr() + ": address already in use");
}

TEST(TCP, ConnectTimeout) {
  // A listener with a full queue drops further connection attempts, so they hang.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  // The bind left the port at 0, so the assigned one is read back from the kernel. It arrives in
  // network byte order, hence the ntohs.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::vector<ConnPtr> queued;
  base::Error err;
  // How many connections fit in spite of the zero backlog is up to the kernel, so this dials until
  // the first error. If two are queued, the third hangs for its 200 ms and ends the loop; sixteen
  // successes leave err empty and fail the assertion below.
  for (int i = 0; i < 16 && !err; i++) {
    auto r = net::DialTCP(addr, 200ms);
    if (r.err) err = r.err;
    else queued.push_back(r.value);
  }
  close(fd);
  ASSERT_TRUE(err) << "every connection was queued";
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
  EXPECT_TRUE(err.get()->Timeout());
  EXPECT_EQ(err.Message(), "dial tcp " + addr + ": i/o timeout");
}

TEST(TCP, ReadDeadlinePassesAndCanBeMoved) {
  Pair p = Connected();
  uint8_t b[16];
  ASSERT_FALSE(p.server->SetReadDeadline(net::After(30ms)));
  auto r = p.server->Read(b);
  ASSERT_TRUE(r.err);
  // Callers can recognise the time-out by its sentinel, by Timeout() or by the OpError type, and
  // all three must hold for the same error.
  EXPECT_TRUE(base::Is(r.err, net::ErrDeadlineExceeded()));
  EXPECT_TRUE(r.err.get()->Timeout());
  ASSERT_NE(base::As<net::OpError>(r.err), nullptr);
  EXPECT_EQ(r.err.Message(), "read tcp " + p.server->LocalAddr() + "->" + p.server->RemoteAddr() + ": i/o timeout");

  // A deadline in the past fails even with data waiting; a later one makes it usable.
  ASSERT_FALSE(base::WriteString(*p.client, "data").err);
  ASSERT_FALSE(p.server->SetReadDeadline(net::Clock::now() - 1s));
  EXPECT_TRUE(base::IsTimeout(p.server->Read(b).err));
  ASSERT_FALSE(p.server->SetReadDeadline(net::After(10s)));
  // The four bytes are still there, so the read that failed on the expired deadline consumed
  // nothing.
  EXPECT_EQ(ReadN(*p.server, 4), "data");
  ASSERT_FALSE(p.server->SetReadDeadline({}));
}

TEST(TCP, MovingADeadlineWakesABlockedRead) {
  Pair p = Connected();
  base::IOResult got;
  std::atomic<pid_t> tid{0};
  os::Task reader = os::Spawn("reader", [&] {
    // The id is stored before the blocking call. WaitUntilPolling ignores the initial 0 and starts
    // watching once the real id appears.
    tid = testutil::ThreadID();
    uint8_t b[16];
    got = p.server->Read(b);
  });
  WaitUntilPolling(tid);
  // The read began without a deadline and nobody sends, so only this call can end it.
  p.server->SetReadDeadline(net::Clock::now() - 1s);
  reader.Join();
  EXPECT_TRUE(base::IsTimeout(got.err)) << got.err.Message();
}

// The resident KiB of the mapping that holds addr, from /proc/self/smaps.
size_t ResidentKiBAt(uintptr_t addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    // A header such as "7f10a000-7f10c000 rw-p" gives both bounds in hex, while an attribute line
    // such as "Rss: 32 kB" fails to match and goes to the other branch.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
      // The end is exclusive, because hi can also be the first address of the next mapping.
      inside = addr >= lo && addr < hi;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // Cutting off "Rss:" leaves blanks, the number and the unit. stoul skips the blanks and
      // stops at the unit, so "Rss: 32 kB" gives 32.
      return std::stoul(line.substr(4));
    }
  }
  return 0;
}

// Deep work before a wait, as a stream task's crypto and TLS calls leave behind.
__attribute__((noinline)) void TouchStack() {
  // volatile keeps the writes from being optimised away. One write per 1024 bytes makes 64 in all
  // and touches every page of the array, even with 4 KiB pages.
  volatile char deep[64 * 1024];
  for (size_t i = 0; i < sizeof deep; i += 1024) deep[i] = 1;
}

// A read that stays blocked gives back the stack its task touched before, which a
// thousand idle visitor connections would otherwise hold; the frames above it survive.
TEST(TCP, LongReadGivesBackTheStackBelowIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their runtimes keep frames and thread stacks their own way (ASan's fake stacks).
  GTEST_SKIP() << "the sanitizers lay out stacks their own way";
#endif
  Pair p = Connected();
  std::atomic<uintptr_t> frame{0};
  std::atomic<pid_t> tid{0};
  std::string got;
  bool intact = false;
  os::Task reader = os::Spawn("reader", [&] {
    TouchStack();
    // The canary sits in a frame above the blocked read, so it must survive when the stack below
    // is given back. Its address also tells the test which mapping is this thread's stack.
    volatile uint64_t canary = 0x5eed5eed5eed5eedULL;
    frame = reinterpret_cast<uintptr_t>(&canary);
    // Stored after frame, so a test thread that has seen this id can rely on the address being
    // set.
    tid = testutil::ThreadID();
    got = ReadN(*p.server, 1);
    intact = canary == 0x5eed5eed5eed5eedULL;
  });
  WaitUntilPolling(tid);
  const auto until = std::chrono::steady_clock::now() + 20s;
  size_t resident = ResidentKiBAt(frame);
  // The memory may be given back some time after the read blocks, so the size is sampled every 50
  // ms for up to 20 s instead of once.
  while (resident > 32 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    resident = ResidentKiBAt(frame);
  }
  EXPECT_LE(resident, 32u);
  // The byte is sent only after the measurement, so the read was still blocked while the stack was
  // measured.
  ASSERT_FALSE(base::WriteString(*p.client, "x").err);
  reader.Join();
  EXPECT_EQ(got, "x");
  EXPECT_TRUE(intact);
}

TEST(TCP, WriteDeadlineStopsAFullPipe) {
  Pair p = Connected();
  std::string big(64 << 20, 'x');  // more than both socket buffers hold
  ASSERT_FALSE(p.client->SetWriteDeadline(net::After(100ms)));
  auto w = base::WriteString(*p.client, big);
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(base::IsTimeout(w.err));
  // The buffers take part of the data before the deadline, so the error comes with a partial
  // count, above 0 and below 67108864.
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
}

TEST(TCP, CloseWakesBlockedCallsFromAnotherTask) {
  Pair p = Connected();
  base::IOResult readRes, writeRes;
  base::Error acceptErr;
  std::atomic<pid_t> readTid{0}, writeTid{0}, acceptTid{0};
  auto self = [] { return testutil::ThreadID(); };
  os::Task reader = os::Spawn("reader", [&] {
    readTid = self();
    uint8_t b[16];
    readRes = p.server->Read(b);
  });
  os::Task writer = os::Spawn("writer", [&] {
    writeTid = self();
    std::string big(64 << 20, 'x');
    writeRes = base::WriteString(*p.server, big);
  });
  os::Task acceptor = os::Spawn("acceptor", [&] {
    acceptTid = self();
    acceptErr = p.ln->Accept().err;
  });
  // The reader has nothing to read, the writer fills the buffers, nobody dials.
  WaitUntilPolling(readTid);
  WaitUntilPolling(writeTid);
  WaitUntilPolling(acceptTid);
  // One Close must release both the reader and the writer of this connection; the acceptor waits
  // on the listener, which is closed separately.
  ASSERT_FALSE(p.server->Close());
  ASSERT_FALSE(p.ln->Close());
  reader.Join();
  writer.Join();
  acceptor.Join();
  EXPECT_TRUE(base::Is(readRes.err, net::ErrClosed())) << readRes.err.Message();
  EXPECT_TRUE(base::Is(writeRes.err, net::ErrClosed())) << writeRes.err.Message();
  EXPECT_TRUE(base::Is(acceptErr, net::ErrClosed())) << acceptErr.Message();
  EXPECT_EQ(acceptErr.Message(), "accept tcp " + p.ln->Addr() + ": use of closed network connection");

  // Later calls fail the same way; closing twice is an error too.
  uint8_t b[4];
  EXPECT_TRUE(base::Is(p.server->Read(b).err, net::ErrClosed()));
  EXPECT_TRUE(base::Is(p.server->Write(base::AsBytes("x")).err, net::ErrClosed()));
  EXPECT_TRUE(base::Is(p.server->Close(), net::ErrClosed()));
  EXPECT_TRUE(base::Is(p.server->SetDeadline({}), net::ErrClosed()));
  EXPECT_TRUE(base::Is(p.ln->Accept().err, net::ErrClosed()));
  // The peer sees the connection end.
  std::string rest;
  // The client first drains what the writer got through before the close, then must reach the end
  // without an error. The bound passed here is twice the 64 MiB the writer offered.
  EXPECT_FALSE(base::ReadAll(*p.client, rest, 128 << 20));
}

TEST(SocketPair, CarriesLargeTransfersBothWaysAtOnce) {
  auto [a, b] = net::SocketPair();
  ASSERT_TRUE(a && b);
  const size_t n = 8 << 20;
  const std::string outA = testutil::Pattern(n, 1), outB = testutil::Pattern(n, 2);
  std::string gotA, gotB;
  // Each of the four transfers has its own task, because a write of 8 MiB can block until the
  // other end reads. Writing and then reading on one thread could wait forever.
  os::Task wa = os::Spawn("write-a", [&] { EXPECT_FALSE(base::WriteString(*a, outA).err); });
  os::Task wb = os::Spawn("write-b", [&] { EXPECT_FALSE(base::WriteString(*b, outB).err); });
  // What a reads is what b wrote, so this result belongs to outB.
  os::Task ra = os::Spawn("read-a", [&] { gotB = ReadN(*a, n); });
  os::Task rb = os::Spawn("read-b", [&] { gotA = ReadN(*b, n); });
  wa.Join();
  wb.Join();
  ra.Join();
  rb.Join();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data, as EXPECT_EQ
  // would.
  EXPECT_TRUE(gotA == outA);
  EXPECT_TRUE(gotB == outB);

  a->Close();
  uint8_t buf[4];
  EXPECT_EQ(b->Read(buf).err, base::ErrEOF());
}

}  // namespace
