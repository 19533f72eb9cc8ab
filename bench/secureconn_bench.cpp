// Throughput of SecureConn over a socket pair against the bare socket pair, with the
// 64 KiB writes the stream multiplexer makes. Prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "wire/crypto.h"
#include "wire/internal.h"

namespace {

constexpr size_t kWrite = 64 * 1024;
constexpr size_t kPerIteration = 256 * kWrite;  // 16 MiB per iteration

double rawRate = 0, secureRate = 0;  // bytes per second of the last measured run

// Moves kPerIteration bytes from w to r per iteration, with a reader task draining r.
double run(benchmark::State& state, net::Conn& w, net::Conn& r) {
  std::vector<uint8_t> out(kWrite, 0x5a);
  std::vector<uint8_t> in(kWrite);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    os::Task reader = os::Spawn("bench reader", [&] {
      size_t got = 0;
      while (got < kPerIteration) {
        base::IOResult res = r.Read(in);
        if (res.err) return;
        got += res.n;
      }
    });
    for (size_t sent = 0; sent < kPerIteration; sent += kWrite) {
      if (w.Write(out).err) {
        state.SkipWithError("write failed");
        break;
      }
    }
    reader.Join();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
  return secs > 0 ? double(state.iterations()) * kPerIteration / secs : 0;
}

wire::SessionKeys keys(bool isClient) {
  auto [k, err] = wire::deriveSessionKeys(std::string(32, 'm'), std::string(32, 'x'), "client", isClient, "server");
  if (err) std::abort();
  return std::move(k);
}

void BM_RawSocketPair(benchmark::State& state) {
  auto [a, b] = net::SocketPair();
  rawRate = run(state, *a, *b);
  state.counters["MiB/s"] = rawRate / (1 << 20);
}

void BM_SecureConn(benchmark::State& state) {
  auto [a, b] = net::SocketPair();
  auto w = wire::NewSecureConn(a, keys(true));
  auto r = wire::NewSecureConn(b, keys(false));
  secureRate = run(state, *w, *r);
  state.counters["MiB/s"] = secureRate / (1 << 20);
  if (rawRate > 0) state.counters["vs_raw"] = secureRate / rawRate;
}

BENCHMARK(BM_RawSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecureConn)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (int status = benchsupport::runBenchmarks(argc, argv)) return status;
  if (rawRate > 0 && secureRate > 0)
    std::printf("raw socket pair %.0f MiB/s, SecureConn %.0f MiB/s, ratio %.3f\n", rawRate / (1 << 20),
                secureRate / (1 << 20), secureRate / rawRate);
  return 0;
}
