// The tunnel's own layers in one process, as the client and the conduit stack them: TCP
// over loopback, TLS 1.3 with the hybrid group, SecureConn with real session keys, and the
// stream multiplexer on top. Measures one stream's bulk rate each way, 16 streams at once,
// and small request/response round trips on one stream and on 16; the bare TCP pair is
// measured alongside for scale. No processes, no HTTP: what the tunnel costs by itself.
// Besides the rates, each reports the processor time of the whole process per MB or per
// exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/support.h"
#include "platform/mux/session.h"
#include "platform/net/certgen.h"
#include "platform/net/tls.h"
#include "wire/crypto.h"
#include "wire/internal.h"
#include "wire/tlspolicy.h"

namespace {

using benchsupport::cpuPer;
using benchsupport::fail;
using benchsupport::processCPU;
using benchsupport::tcpPair;
using benchsupport::transfer;

constexpr size_t kPerIteration = 32 << 20;
constexpr size_t kRequest = 100, kResponse = 1200;  // a small HTTP exchange

wire::SessionKeys keys(bool isClient) {
  auto [k, err] = wire::deriveSessionKeys(std::string(32, 'm'), std::string(32, 'x'), "client", isClient, "server");
  if (err) fail("session keys", err);
  return std::move(k);
}

// The client's and the conduit's encrypted connections over TLS over loopback TCP.
struct SecurePair {
  SecurePair() {
    net::CertRequest caReq, serverReq, clientReq;
    caReq.usage = net::CertUsage::CA;
    caReq.commonName = "bench CA";
    serverReq.commonName = "conduit.test";
    serverReq.dnsNames = {"conduit.test"};
    clientReq.usage = net::CertUsage::Client;
    clientReq.commonName = "bench client";
    auto [caCert, caErr] = net::IssueCert(caReq);
    if (caErr) fail("CA", caErr);
    auto [server, sErr] = net::IssueCert(serverReq, &caCert);
    if (sErr) fail("server certificate", sErr);
    auto [client, cErr] = net::IssueCert(clientReq, &caCert);
    if (cErr) fail("client certificate", cErr);
    auto pool = std::make_shared<net::CertPool>();
    pool->Add(caCert.cert);

    net::TLSConfig clientCfg;
    clientCfg.roots = pool;
    clientCfg.serverName = "conduit.test";
    clientCfg.certificates = {client.AsCertificate()};
    wire::ApplyTLSPolicy(clientCfg);
    net::TLSConfig serverCfg;
    serverCfg.certificates = {server.AsCertificate()};
    serverCfg.clientCAs = pool;
    serverCfg.requireClientCert = true;
    wire::ApplyTLSPolicy(serverCfg);

    auto [a, b] = tcpPair();
    auto tlsClient = net::TLSClient(a, clientCfg);
    auto tlsServer = net::TLSServer(b, serverCfg);
    base::Error serverErr;
    os::Task hs = os::Spawn("bench handshake", [&] { serverErr = tlsServer->Handshake(); });
    base::Error clientErr = tlsClient->Handshake();
    hs.Join();
    if (clientErr) fail("client handshake", clientErr);
    if (serverErr) fail("server handshake", serverErr);
    clientSide = wire::NewSecureConn(tlsClient, keys(true));
    conduitSide = wire::NewSecureConn(tlsServer, keys(false));
  }
  net::ConnPtr clientSide, conduitSide;
};

// The tunnel: the client accepts, the conduit opens.
struct Tunnel {
  Tunnel() {
    SecurePair p;
    client = mux::Client(p.clientSide).value;
    conduit = mux::Server(p.conduitSide).value;
  }
  // A stream as the conduit opens it and as the client accepts it.
  std::pair<mux::StreamPtr, mux::StreamPtr> Stream() {
    auto o = conduit->OpenStream();
    if (o.err) fail("open stream", o.err);
    auto a = client->AcceptStream();
    if (a.err) fail("accept stream", a.err);
    return {o.value, a.value};
  }
  mux::SessionPtr client, conduit;
};

// count exchanges: the asker writes a request and reads the whole response.
bool exchanges(net::Conn& asker, net::Conn& answerer, int count) {
  bool ok = true;
  os::Task server = os::Spawn("bench answerer", [&] {
    std::vector<uint8_t> req(kRequest), resp(kResponse, 0x33);
    for (int i = 0; i < count; ++i)
      if (base::ReadFull(answerer, req).err || base::WriteAll(answerer, resp).err) {
        ok = false;
        return;
      }
  });
  std::vector<uint8_t> req(kRequest, 0x44), resp(kResponse);
  for (int i = 0; i < count && ok; ++i)
    ok = !base::WriteAll(asker, req).err && !base::ReadFull(asker, resp).err;
  server.Join();
  return ok;
}

void BM_RawTCP(benchmark::State& state) {
  auto [a, b] = tcpPair();
  double cpu = processCPU();
  for (auto _ : state)
    if (!transfer(*a, *b, kPerIteration)) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
  state.counters["cpu_us_per_MB"] = cpuPer(cpu, double(state.iterations()) * kPerIteration / 1e6);
}
BENCHMARK(BM_RawTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: towards the conduit (a download by a visitor); 1: towards the client (an upload).
void BM_TunnelBulk(benchmark::State& state) {
  Tunnel t;
  auto [atConduit, atClient] = t.Stream();
  bool download = state.range(0) == 0;
  double cpu = processCPU();
  for (auto _ : state)
    if (!(download ? transfer(*atClient, *atConduit, kPerIteration) : transfer(*atConduit, *atClient, kPerIteration)))
      state.SkipWithError("transfer failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kPerIteration);
  state.counters["cpu_us_per_MB"] = cpuPer(cpu, double(state.iterations()) * kPerIteration / 1e6);
}
BENCHMARK(BM_TunnelBulk)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

using StreamPairs = std::vector<std::pair<mux::StreamPtr, mux::StreamPtr>>;

// Runs fn(conduit's end, client's end) for every stream at once; true when all succeeded.
template <class F>
bool onEveryStream(const StreamPairs& streams, F fn) {
  std::vector<os::Task> tasks;
  std::vector<char> ok(streams.size(), 0);
  for (size_t i = 0; i < streams.size(); ++i)
    tasks.push_back(os::Spawn("bench stream", [&, i] { ok[i] = fn(*streams[i].first, *streams[i].second); }));
  for (auto& task : tasks) task.Join();
  return std::all_of(ok.begin(), ok.end(), [](char k) { return k != 0; });
}

void BM_TunnelBulk16Streams(benchmark::State& state) {
  Tunnel t;
  StreamPairs streams;
  for (int i = 0; i < 16; ++i) streams.push_back(t.Stream());
  const size_t each = kPerIteration / streams.size();
  double cpu = processCPU();
  for (auto _ : state)
    if (!onEveryStream(streams, [&](net::Conn& atConduit, net::Conn& atClient) {
          return transfer(atClient, atConduit, each);
        }))
      state.SkipWithError("transfer failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(each * streams.size()));
  state.counters["cpu_us_per_MB"] = cpuPer(cpu, double(state.iterations()) * double(each * streams.size()) / 1e6);
}
BENCHMARK(BM_TunnelBulk16Streams)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips of a small request from the conduit's side and its response, on Arg streams
// at once.
void BM_TunnelExchanges(benchmark::State& state) {
  constexpr int kPerStream = 200;
  Tunnel t;
  StreamPairs streams;
  for (int i = 0; i < state.range(0); ++i) streams.push_back(t.Stream());
  double cpu = processCPU();
  for (auto _ : state)
    if (!onEveryStream(streams, [&](net::Conn& atConduit, net::Conn& atClient) {
          return exchanges(atConduit, atClient, kPerStream);
        }))
      state.SkipWithError("exchange failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * kPerStream * int64_t(streams.size()));
  state.counters["cpu_us_per_exchange"] = cpuPer(cpu, double(state.iterations()) * kPerStream * double(streams.size()));
}
BENCHMARK(BM_TunnelExchanges)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return benchsupport::runBenchmarks(argc, argv); }
