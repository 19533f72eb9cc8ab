// The stream multiplexer over a socket pair: throughput of one stream and of 16 streams
// in parallel (16 MiB per iteration either way), and streams opened, accepted and closed
// per second. The bare socket pair is measured alongside for scale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/support.h"
#include "platform/mux/session.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"

namespace {

using benchsupport::transfer;

constexpr size_t kPerIteration = 16 << 20;

struct Pair {
  Pair() {
    auto [a, b] = net::SocketPair();
    client = mux::Client(a).value;
    server = mux::Server(b).value;
  }
  mux::SessionPtr client, server;
};

void BM_RawSocketPair(benchmark::State& state) {
  auto [a, b] = net::SocketPair();
  for (auto _ : state)
    if (!transfer(*a, *b, kPerIteration)) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
}
BENCHMARK(BM_RawSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MuxStreams(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pair p;
  std::vector<mux::StreamPtr> out, in;
  for (int i = 0; i < n; ++i) {
    out.push_back(p.server->OpenStream().value);
    in.push_back(p.client->AcceptStream().value);
  }
  const size_t each = kPerIteration / n;
  for (auto _ : state) {
    std::vector<os::Task> tasks;
    std::vector<char> ok(n, 0);
    for (int i = 0; i < n; ++i)
      tasks.push_back(os::Spawn("bench stream", [&, i] { ok[i] = transfer(*out[i], *in[i], each); }));
    for (auto& t : tasks) t.Join();
    for (char k : ok)
      if (!k) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(each) * n);
}
BENCHMARK(BM_MuxStreams)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// OpenStream on the server side, AcceptStream on the client side, a FIN each way.
void BM_MuxOpenAcceptClose(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto o = p.server->OpenStream();
    auto a = p.client->AcceptStream();
    if (o.err || a.err) {
      state.SkipWithError("open failed");
      break;
    }
    o.value->Close();
    a.value->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MuxOpenAcceptClose)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
