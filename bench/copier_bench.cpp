// The inspecting copier between two TCP loopback pairs, as velmor joins a visitor's stream
// to the local service: a download of one HTTP response body, and keep-alive exchanges of a
// small request and response, with the plain two-way copier alongside for scale. Exchanges
// go to a sink that only counts them. Each benchmark also reports the processor time of
// the whole process per MB or per exchange.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench/support.h"
#include "rivirivevi/requestlog.h"
#include "wire/conn.h"

namespace {

using benchsupport::cpuPer;
using benchsupport::processCPU;
using benchsupport::tcpPair;

constexpr size_t kBody = 64 << 20;  // per download
constexpr int kExchanges = 500;     // per iteration
const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: app.test\r\nUser-Agent: bench\r\n\r\n";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');

// A visitor and a service, joined by the copier under test on its own task.
struct Rig {
  explicit Rig(bool inspect) {
    auto [v, vIn] = tcpPair();
    auto [sIn, s] = tcpPair();
    visitor = v;
    service = s;
    auto count = counted;
    proxy = os::Spawn("bench proxy", [vIn, sIn, inspect, count] {
      if (inspect)
        rivirivevi::snoopProxy(*vIn, *sIn, [count](const rivirivevi::reqEvent&) { count->fetch_add(1); });
      else
        wire::Proxy(*vIn, *sIn);
    });
  }
  ~Rig() {
    visitor->Close();
    service->Close();
    proxy.Join();
  }
  net::ConnPtr visitor, service;
  std::shared_ptr<std::atomic<int>> counted = std::make_shared<std::atomic<int>>(0);
  os::Task proxy;
};

bool readBytes(net::Conn& c, size_t n, std::vector<uint8_t>& buf) {
  for (size_t got = 0; got < n;) {
    base::IOResult r = c.Read(base::Bytes(buf.data(), std::min(buf.size(), n - got)));
    if (r.err) return false;
    got += r.n;
  }
  return true;
}

// Arg 1: through the inspecting copier; 0: the plain copier.
void BM_Download(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  double cpu = processCPU();
  for (auto _ : state) {
    bool ok = true;
    os::Task service = os::Spawn("bench service", [&] {
      std::vector<uint8_t> req(kRequest.size()), chunk(64 * 1024, 0x5a);
      ok = !base::ReadFull(*rig.service, req).err && !base::WriteString(*rig.service, head).err;
      for (size_t sent = 0; ok && sent < kBody; sent += chunk.size()) ok = !base::WriteAll(*rig.service, chunk).err;
    });
    std::vector<uint8_t> buf(1 << 20);
    if (base::WriteString(*rig.visitor, kRequest).err || !readBytes(*rig.visitor, head.size() + kBody, buf)) ok = false;
    service.Join();
    if (!ok) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBody));
  state.counters["cpu_us_per_MB"] = cpuPer(cpu, double(state.iterations()) * kBody / 1e6);
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Exchanges(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  double cpu = processCPU();
  for (auto _ : state) {
    bool ok = true;
    os::Task service = os::Spawn("bench service", [&] {
      std::vector<uint8_t> req(kRequest.size());
      for (int i = 0; ok && i < kExchanges; ++i)
        ok = !base::ReadFull(*rig.service, req).err && !base::WriteString(*rig.service, kResponse).err;
    });
    std::vector<uint8_t> buf(4096);
    for (int i = 0; ok && i < kExchanges; ++i)
      ok = !base::WriteString(*rig.visitor, kRequest).err && readBytes(*rig.visitor, kResponse.size(), buf);
    service.Join();
    if (!ok) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kExchanges);
  state.counters["cpu_us_per_exchange"] = cpuPer(cpu, double(state.iterations()) * kExchanges);
}
BENCHMARK(BM_Exchanges)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchsupport::runBenchmarks(argc, argv); }
