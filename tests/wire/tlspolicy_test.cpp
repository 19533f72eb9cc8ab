// Every TLS client of the tunnel client speaks TLS 1.3 with the hybrid group only.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"
#include "tests/wire/fixtures.h"
#include "wire/tlspolicy.h"

namespace {

using namespace wiretest;

// Tests the client's TLS policy in two ways: by the fields ApplyTLSPolicy sets on a configuration,
// and by real loopback handshakes against servers with chosen groups. For the latter, handshake
// runs the server in a task, dials with the policy applied and returns both ends' errors with the
// negotiated state.
TEST(TLSPolicy, SetsVersionAndAFreshGroupList) {
  net::TLSConfig a;
  a.groups = {"X25519", "secp256r1"};
  wire::ApplyTLSPolicy(a);
  EXPECT_EQ(a.minVersion, net::kTLS13);
  EXPECT_EQ(a.groups, std::vector<std::string>{"X25519MLKEM768"});

  a.groups.push_back("X25519");  // a caller's edit must not reach the next configuration
  net::TLSConfig b;
  wire::ApplyTLSPolicy(b);
  EXPECT_EQ(b.groups, std::vector<std::string>{"X25519MLKEM768"});
}

struct Outcome {
  base::Error client, server;
  // Filled in only when the dial yields a client; otherwise it keeps its defaults.
  net::TLSState state;
};

// One handshake on loopback: a client under the policy against a server offering groups.
Outcome handshake(const std::vector<std::string>& serverGroups) {
  Outcome out;
  auto [ln, lerr] = net::ListenTCP("127.0.0.1:0");
  if (lerr) {
    out.client = lerr;
    return out;
  }
  net::TLSConfig scfg;
  scfg.certificates = {TestCert("ecdsa")};
  scfg.groups = serverGroups;
  scfg.minVersion = net::kTLS13;
  // The task writes out.server by reference, so out must not be read or returned before st.Join.
  os::Task st = os::Spawn("tls server", [&] {
    auto [raw, aerr] = ln->Accept();
    if (aerr) {
      out.server = aerr;
      return;
    }
    auto server = net::TLSServer(raw, scfg);
    out.server = server->Handshake();
    server->Close();
  });

  net::TLSConfig ccfg;
  ccfg.roots = TestRoots();
  ccfg.serverName = kServerName;
  // Applied last, so the policy has the final word on version and groups.
  wire::ApplyTLSPolicy(ccfg);
  auto [client, cerr] = net::DialTLS(ln->Addr(), ccfg, std::chrono::seconds(20));
  out.client = cerr;
  if (client) {
    out.state = client->State();
    client->Close();
  }
  st.Join();
  ln->Close();
  return out;
}

TEST(TLSPolicy, NegotiatesTheHybridGroup) {
  Outcome o = handshake({"X25519MLKEM768", "X25519"});
  ASSERT_FALSE(o.client) << o.client.Message();
  EXPECT_EQ(o.state.group, "X25519MLKEM768");
  EXPECT_EQ(o.state.version, net::kTLS13);
}

TEST(TLSPolicy, RefusesAServerWithoutIt) {
  // The server offers only a group the client does not, so nothing is shared and both ends must
  // report an error.
  Outcome o = handshake({"X25519"});
  EXPECT_TRUE(o.client);
  EXPECT_NE(o.client.Message().find("handshake failure"), std::string::npos) << o.client.Message();
  EXPECT_TRUE(o.server);
}

}  // namespace
