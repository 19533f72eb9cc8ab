// The HTTPS rungs from the outside: each transport carries a whole tunnel on its own
// (visitors, 10 MB each way, a reconnection), the ladder falls through the rungs that a
// middlebox refuses, and the HTTP carriers lose and repeat nothing when streams drop,
// replies fail and chunks are retried.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/base/format.h"
#include "platform/http/reader.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr size_t kBulk = 10 * 1024 * 1024;

std::string hexSHA256(const std::string& data) { return base::Sprintf("%x", net::SHA256(data)); }

// The local service: POST answers the SHA-256 of its body, GET /bulk sends kBulk bytes of
// a pattern, any other GET answers "ok".
void bulkService(net::Conn& c) {
  base::BufferedReader br(c);
  for (;;) {
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    std::string body, head;
    if (req.method == "POST") {
      std::string up;
      base::ReadAll(*req.body, up);
      body = hexSHA256(up);
    } else if (req.target == "/bulk") {
      body = Pattern(kBulk, 2);
    } else {
      body = "ok";
    }
    head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (base::WriteString(c, head + body).err) return;
  }
}

// A 10 MB upload and a 10 MB download through the tunnel, compared by their hashes.
void bulkBothWays(Stack& stack, const std::string& hostname) {
  const std::string up = Pattern(kBulk, 1);
  net::ConnPtr c = Visit(stack.visitorAddr);
  ASSERT_TRUE(c);
  c->SetDeadline(net::After(120s));
  std::thread writer([&] {
    base::WriteString(*c, "POST /up HTTP/1.1\r\nHost: " + hostname + "\r\nContent-Length: " + std::to_string(kBulk) +
                             "\r\n\r\n" + up);
  });
  base::BufferedReader br(*c);
  auto [resp, err] = http::ReadResponse(br, "POST");
  writer.join();
  ASSERT_FALSE(err) << err.Message();
  std::string got;
  base::ReadAll(*resp.body, got);
  EXPECT_EQ(got, hexSHA256(up)) << "upload";

  ASSERT_FALSE(base::WriteString(*c, "GET /bulk HTTP/1.1\r\nHost: " + hostname + "\r\n\r\n").err);
  auto [down, derr] = http::ReadResponse(br, "GET");
  ASSERT_FALSE(derr) << derr.Message();
  std::string bytes;
  base::ReadAll(*down.body, bytes);
  EXPECT_EQ(bytes.size(), kBulk);
  EXPECT_EQ(hexSHA256(bytes), hexSHA256(Pattern(kBulk, 2))) << "download";
  c->Close();
}

json tunnelOf(Stack& stack, const std::string& hostname) {
  json state = stack.State();
  for (const auto& t : state["tunnels"])
    if (t.value("hostname", "") == hostname) return t;
  ADD_FAILURE() << "no tunnel for " << hostname << " in " << state.dump();
  return json::object();
}

std::string established(const std::string& rung) { return "tunnel established via " + rung + " transport"; }

// velmor for the service with extra flags, online; its hostname, or empty (a failure).
std::string startOnline(Stack& stack, LocalService& svc, std::unique_ptr<Process>& v,
                        const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"http", std::to_string(svc.Port())};
  args.insert(args.end(), flags.begin(), flags.end());
  v = stack.StartVelmor(args);
  auto online = WaitEvent(*v, "status:online");
  if (!online) {
    ADD_FAILURE() << "not online\n" << Dump(*v);
    return "";
  }
  return (*online)["hostname"];
}

class Transport : public ::testing::TestWithParam<std::string> {};

TEST_P(Transport, CarriesTheTunnelOnItsOwn) {
  const std::string rung = GetParam();
  Stack stack;
  LocalService svc(bulkService);
  std::unique_ptr<Process> v;
  const std::string hostname = startOnline(stack, svc, v, {"--transport", rung});
  ASSERT_FALSE(hostname.empty());
  // A forced transport is named even though it is the only rung tried.
  EXPECT_TRUE(v->WaitErr(established(rung))) << Dump(*v);
  for (int i = 0; i < 5; ++i) {
    VisitResult r = Get(stack.visitorAddr, hostname, "/v" + std::to_string(i));
    EXPECT_EQ(r.status, 200) << r.err;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(tunnelOf(stack, hostname).value("transport", ""), rung);
  bulkBothWays(stack, hostname);

  // The conduit ends the session; the client comes back on the same rung and name.
  stack.Control(R"({"drop_sessions":true})");
  ASSERT_TRUE(WaitEvents(*v, "status:online", 2, 90s)) << Dump(*v);
  VisitResult r = Get(stack.visitorAddr, hostname, "/again");
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(tunnelOf(stack, hostname).value("transport", ""), rung);

  v->Signal(SIGTERM);
  EXPECT_EQ(v->Wait().code, 0) << Dump(*v);
}

INSTANTIATE_TEST_SUITE_P(Rungs, Transport, ::testing::Values("h2", "sse", "meek"));

struct LadderCase {
  std::string name;
  std::vector<std::string> conduitArgs;
  std::string landsOn;
  std::vector<std::string> diagnostics;
  bool releasesOne;  // a rung registered, could not start its carrier and gave it back
};

void PrintTo(const LadderCase& c, std::ostream* os) { *os << c.name; }

const std::string kUpgradeStripped =
    "upgrade transport unavailable (upgrade refused: 403 Forbidden (HTTP 403): transport refused by network; try a "
    "lower rung); trying h2";
const std::string kNoStreaming =
    "h2 transport unavailable (h2 request streaming unavailable: transport refused by network; try a lower rung); "
    "trying sse";

class Ladder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(Ladder, FallsThroughTheRefusedRungs) {
  const LadderCase& c = GetParam();
  Stack stack(c.conduitArgs);
  LocalService svc(OkHandler);
  std::unique_ptr<Process> v;
  const std::string hostname = startOnline(stack, svc, v, {});
  ASSERT_FALSE(hostname.empty());
  for (const auto& line : c.diagnostics) EXPECT_TRUE(v->WaitErr(line)) << line << "\n" << Dump(*v);
  EXPECT_TRUE(v->WaitErr(established(c.landsOn))) << Dump(*v);
  // A polling tunnel is routable from its first poll; the visitor waits for that.
  VisitResult r = Get(stack.visitorAddr, hostname, "/");
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_EQ(tunnelOf(stack, hostname).value("transport", ""), c.landsOn);

  json state = stack.State();
  int released = 0;
  for (const auto& s : state["https_sessions"]) released += s.value("state", "") == "released";
  EXPECT_EQ(released, c.releasesOne ? 1 : 0) << state.dump();

  v->Signal(SIGTERM);
  EXPECT_EQ(v->Wait().code, 0) << Dump(*v);
}

INSTANTIATE_TEST_SUITE_P(
    Rungs, Ladder,
    ::testing::Values(
        LadderCase{"UpgradeStripped", {"--strip-upgrade"}, "h2", {kUpgradeStripped}, false},
        LadderCase{"NoHTTP2", {"--strip-upgrade", "--no-http2"}, "sse", {kUpgradeStripped, kNoStreaming}, false},
        LadderCase{"BufferedBodies", {"--strip-upgrade", "--h2-buffering"}, "sse", {kUpgradeStripped, kNoStreaming},
                   false},
        LadderCase{"H2TunnelRefused",
                   {"--strip-upgrade", "--block-h2-tunnel"},
                   "sse",
                   {kUpgradeStripped, "h2 transport unavailable (h2 stream: status 403: transport refused by network; "
                                      "try a lower rung); trying sse"},
                   true},
        LadderCase{"EventStreamsBlocked",
                   {"--strip-upgrade", "--no-http2", "--block-event-streams"},
                   "meek",
                   {kUpgradeStripped, kNoStreaming,
                    "sse transport unavailable (sse stream: stream status 403: transport refused by network; try a "
                    "lower rung); trying meek"},
                   true}),
    [](const ::testing::TestParamInfo<LadderCase>& i) { return i.param.name; });

class Disturbed : public ::testing::TestWithParam<std::string> {};

TEST_P(Disturbed, NoByteLostOrRepeated) {
  const std::string rung = GetParam();
  Stack stack;
  LocalService svc(bulkService);
  std::unique_ptr<Process> v;
  const std::string hostname = startOnline(stack, svc, v, {"--transport", rung});
  ASSERT_FALSE(hostname.empty());

  // Streams and polls cut short, chunks answered 503 after they were taken (so every
  // retry repeats bytes the conduit has) and before, reads answered 503.
  const std::string cuts = rung == "sse" ? R"({"after_bytes": 300000, "count": -1})"
                                         : R"({"after_bytes": 50000, "count": 25})";
  stack.Control(R"({"drop_reads": )" + cuts +
                R"(, "send_errors": {"count": 20, "after_taking": true}, "read_errors": {"count": 4}})");
  bulkBothWays(stack, hostname);
  stack.Control(R"({"send_errors": {"count": 10}, "read_errors": {"count": 4}})");
  bulkBothWays(stack, hostname);

  json state = stack.State();
  std::cerr << rung << " disturbances: " << state["counters"].dump() << "\n";
  EXPECT_GE(state["counters"]["reads_cut"].get<int>(), 10) << state.dump();
  EXPECT_GT(state["counters"]["repeated_bytes"].get<int>(), 0) << state.dump();
  EXPECT_GE(state["counters"]["requests_failed"].get<int>(), 30) << state.dump();
  EXPECT_EQ(state["counters"]["offset_gaps"].get<int>(), 0) << state.dump();
  // Still the first session: nothing had to reconnect.
  EXPECT_FALSE(WaitEvents(*v, "status:reconnecting", 1, 1ms));

  v->Signal(SIGTERM);
  EXPECT_EQ(v->Wait().code, 0) << Dump(*v);
}

INSTANTIATE_TEST_SUITE_P(Rungs, Disturbed, ::testing::Values("sse", "meek"));

}  // namespace
}  // namespace e2e
