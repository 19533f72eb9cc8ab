// Small pieces the benchmarks share: a loopback TCP pair, a bulk transfer and the process's
// processor time.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/net/tcp.h"
#include "platform/os/task.h"

namespace benchsupport {

[[noreturn]] inline void fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "bench: %s: %s\n", what, err.Message().c_str());
  std::abort();
}

// Processor time of the whole process, user and system, in seconds: all tasks of both
// ends, which varies far less than elapsed time on a shared machine.
inline double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Microseconds of processor time per unit since start.
inline double cpuPer(double start, double units) { return units > 0 ? (processCPU() - start) * 1e6 / units : 0; }

// Two ends of one loopback TCP connection.
inline std::pair<net::ConnPtr, net::ConnPtr> tcpPair() {
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  if (lerr) fail("listen", lerr);
  net::ConnPtr accepted;
  os::Task acceptor = os::Spawn("bench accept", [&, &l = l] { accepted = l->Accept().value; });
  auto [dialed, derr] = net::DialTCP(l->Addr());
  if (derr) fail("dial", derr);
  acceptor.Join();
  if (!accepted) fail("accept", base::New("no connection"));
  return {dialed, accepted};
}

// Moves n bytes from w to r in writes of 64 KiB (what the inspecting copier reads at a
// time), the reader on its own task; false when either side failed.
inline bool transfer(net::Conn& w, net::Conn& r, size_t n) {
  constexpr size_t kChunk = 64 * 1024;
  std::atomic<bool> ok = true;
  os::Task reader = os::Spawn("bench reader", [&] {
    std::vector<uint8_t> in(kChunk);
    for (size_t got = 0; got < n;) {
      base::IOResult res = r.Read(in);
      if (res.err) {
        ok = false;
        return;
      }
      got += res.n;
    }
  });
  std::vector<uint8_t> out(kChunk, 0x5a);
  for (size_t sent = 0; sent < n && ok; sent += kChunk)
    ok = !base::WriteAll(w, base::ConstBytes(out).first(std::min(kChunk, n - sent))).err;
  reader.Join();
  return ok;
}

// The body of main: the benchmarks write to sockets whose peers may be gone.
inline int runBenchmarks(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
