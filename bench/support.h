// Small pieces the benchmarks share: a loopback TCP pair and the process's processor time.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/net/tcp.h"
#include "platform/os/task.h"

namespace benchsupport {

[[noreturn]] inline void fail(const char* what, const net::Error& err) {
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
  if (!accepted) fail("accept", net::New("no connection"));
  return {dialed, accepted};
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
