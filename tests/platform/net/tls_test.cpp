/*
 * Runs TLS clients and servers against each other in one process and checks what each side
 * reports. A shared helper connects two sessions through a socket pair, runs the server's
 * handshake in a task and the client's on the test thread, and returns both sessions with both
 * errors, since a failure is often the expected result. The sessions outlive the helper, so tests
 * go on to read, write and close them. Cases about dialing use a loopback listener instead. By
 * default the client trusts the test root and expects conduit.test, and the server presents the
 * ECDSA leaf.
 */
#include "platform/net/tls.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "tests/platform/net/testpki.h"
#include "tests/platform/net/testutil.h"

namespace {

using namespace std::chrono_literals;
using net::TLSConfig;
using net::TLSConnPtr;
using testutil::ReadN;

// Each call returns a new configuration, so a test can change the name, roots or groups without
// affecting another. Only the root pool is shared.
TLSConfig ClientConfig() {
  TLSConfig c;
  c.roots = testpki::Get().roots;
  c.serverName = "conduit.test";
  return c;
}

TLSConfig ServerConfig(const net::IssuedCert& leaf = testpki::Get().ecdsaLeaf) {
  TLSConfig c;
  c.certificates = {leaf.AsCertificate()};
  return c;
}

// The errors are kept apart because the ends can disagree: in TLS 1.3 a client may finish its
// handshake before the server refuses its certificate.
struct Handshaken {
  TLSConnPtr client, server;
  base::Error clientErr, serverErr;
};

// Both handshakes over a socket pair. A side that fails closes, so the other never
// waits for a message that will not come.
Handshaken Handshake(const TLSConfig& clientCfg, const TLSConfig& serverCfg) {
  auto [a, b] = net::SocketPair();
  Handshaken h;
  h.client = net::TLSClient(a, clientCfg);
  h.server = net::TLSServer(b, serverCfg);
  // Each handshake waits for messages from the other, so they cannot run one after the other on a
  // single thread. The task writes into h, which is why h is returned only after Join.
  os::Task server = os::Spawn("tls-server", [&] {
    h.serverErr = h.server->Handshake();
    if (h.serverErr) h.server->Close();
  });
  h.clientErr = h.client->Handshake();
  if (h.clientErr) h.client->Close();
  server.Join();
  return h;
}

TEST(TLS, NegotiatesTheHybridGroup) {
  auto cc = ClientConfig();
  // With TLS 1.3 as the minimum and one group on each side, a success cannot come from falling
  // back to an older version or another group.
  cc.minVersion = net::kTLS13;
  cc.groups = {"X25519MLKEM768"};
  auto sc = ServerConfig();
  sc.groups = {"X25519MLKEM768"};
  auto h = Handshake(cc, sc);
  ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
  ASSERT_FALSE(h.serverErr) << h.serverErr.Message();
  for (const auto& side : {h.client->State(), h.server->State()}) {
    EXPECT_EQ(side.version, net::kTLS13);
    EXPECT_EQ(side.group, "X25519MLKEM768");
  }
  auto cs = h.client->State();
  ASSERT_EQ(cs.peerCertificates.size(), 1u);
  EXPECT_EQ(cs.peerCertificates[0].DER(), testpki::Get().ecdsaLeaf.cert.DER());
  EXPECT_EQ(h.server->State().serverName, "conduit.test");
  EXPECT_TRUE(h.server->State().peerCertificates.empty());
}

TEST(TLS, ClientOfferingOnlyTheHybridGroupFailsAgainstAClassicalServer) {
  auto cc = ClientConfig();
  cc.groups = {"X25519MLKEM768"};
  auto sc = ServerConfig();
  // The two lists share no group, so the server cannot agree on a key exchange, and the client
  // reports the refusal as a handshake failure.
  sc.groups = {"X25519"};
  auto h = Handshake(cc, sc);
  ASSERT_TRUE(h.clientErr);
  ASSERT_TRUE(h.serverErr);
  EXPECT_TRUE(h.clientErr.Message().starts_with("tls: ")) << h.clientErr.Message();
  EXPECT_NE(h.clientErr.Message().find("handshake failure"), std::string::npos) << h.clientErr.Message();
  // Later calls report the same failure.
  uint8_t b[4];
  EXPECT_EQ(h.client->Read(b).err, h.clientErr);
  EXPECT_EQ(h.client->Write(base::AsBytes("x")).err, h.clientErr);

  // An unknown group name is a configuration error on the client itself, and the message repeats
  // the name so that a typing mistake is easy to find.
  cc.groups = {"NoSuchGroup"};
  auto bad = Handshake(cc, ServerConfig());
  EXPECT_TRUE(bad.clientErr.Message().starts_with("tls: unsupported key-exchange groups \"NoSuchGroup\""))
      << bad.clientErr.Message();
}

TEST(TLS, ServerCertificateIsVerified) {
  const auto& pki = testpki::Get();
  struct Case {
    const char* name;
    const net::IssuedCert* leaf;
    // What the server sends after its leaf. The client's pool holds only the root, so a leaf
    // signed by the intermediate verifies only if the intermediate is listed here.
    std::vector<net::X509Cert> sentIntermediates;
    std::string serverName;
    // When true, the client's pool is set to null and the system's own roots are used.
    bool systemRoots;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {"rsa", &pki.rsaLeaf, {}, "conduit.test", false, ""},
      {"ed25519", &pki.ed25519Leaf, {}, "conduit.test", false, ""},
      {"chain with intermediate", &pki.viaIntermediate, {pki.intermediate.cert}, "conduit.test", false, ""},
      {"intermediate not sent", &pki.viaIntermediate, {}, "conduit.test", false,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong name", &pki.ecdsaLeaf, {}, "other.test", false,
       "tls: failed to verify certificate: x509: certificate is valid for conduit.test, not other.test"},
      {"client-auth-only leaf", &pki.clientLeaf, {}, "conduit.test", false,
       "tls: failed to verify certificate: x509: certificate specifies an incompatible key usage"},
      {"expired", &pki.expiredLeaf, {}, "conduit.test", false,
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: "},
      {"system store does not know the test root", &pki.ecdsaLeaf, {}, "conduit.test", true,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    auto cc = ClientConfig();
    cc.serverName = c.serverName;
    if (c.systemRoots) cc.roots = nullptr;
    TLSConfig sc;
    sc.certificates = {c.leaf->AsCertificate(c.sentIntermediates)};
    auto h = Handshake(cc, sc);
    if (c.want.empty()) {
      EXPECT_FALSE(h.clientErr) << c.name << ": " << h.clientErr.Message();
      // The client sees the leaf plus whatever was sent with it: 1 + 0 = 1 for "rsa" and 1 + 1 = 2
      // for the chain with the intermediate. The root is not counted.
      EXPECT_EQ(h.client->State().peerCertificates.size(), 1 + c.sentIntermediates.size()) << c.name;
    } else {
      // Only the start is compared, because the text for an expired certificate goes on after its
      // last colon with details that the table does not fix.
      EXPECT_TRUE(h.clientErr.Message().starts_with(c.want)) << c.name << ": " << h.clientErr.Message();
      EXPECT_TRUE(h.serverErr) << c.name;  // our alert reached the server
    }
  }
}

TEST(TLS, DialByIPChecksIPSANsAndSendsNoServerName) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  net::TLSState serverState;
  base::Error serverErr;
  os::Task server = os::Spawn("tls-server", [&] {
    auto raw = ln.value->Accept();
    if (raw.err) return;
    auto s = net::TLSServer(raw.value, ServerConfig());
    serverErr = s->Handshake();
    serverState = s->State();
    s->Close();
  });
  auto cc = ClientConfig();
  cc.serverName.clear();
  auto c = net::DialTLS(ln.value->Addr(), cc, 5s);
  ASSERT_FALSE(c.err) << c.err.Message();
  // The task writes serverErr and serverState, so both may be read only after this Join.
  server.Join();
  EXPECT_FALSE(serverErr) << serverErr.Message();
  EXPECT_EQ(serverState.serverName, "");
  c.value->Close();
}

TEST(TLS, HandshakeStaysWithinTheDeadline) {
  // A peer that accepts and never answers.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  net::ConnPtr silent;
  // Storing the connection keeps it open and quiet. If it were dropped here, the client would see
  // the stream end instead of running out of time.
  os::Task acceptor = os::Spawn("acceptor", [&] { silent = ln.value->Accept().value; });
  // The TCP connect succeeds quickly, so the 200 ms run out during the handshake. The limit must
  // therefore cover both stages.
  auto r = net::DialTLS(ln.value->Addr(), ClientConfig(), 200ms);
  acceptor.Join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::IsTimeout(r.err)) << r.err.Message();
  EXPECT_TRUE(r.err.Message().starts_with("tls: handshake: read tcp ")) << r.err.Message();
  EXPECT_FALSE(net::IsConnRefused(r.err));
}

TEST(TLS, ClientCertificates) {
  const auto& pki = testpki::Get();
  struct Case {
    const char* name;
    const net::IssuedCert* clientCert;  // null: none
    bool require;
    bool ok;
  };
  const Case cases[] = {
      {"required and given", &pki.clientLeaf, true, true},
      {"required and missing", nullptr, true, false},
      {"from an unknown authority", nullptr, true, false},
      {"server-only usage", &pki.ecdsaLeaf, true, false},
      {"optional and missing", nullptr, false, true},
      {"optional and given", &pki.clientLeaf, false, true},
  };
  // This certificate has the right usage but comes from the other root, so its issuer is the only
  // reason left to refuse it.
  net::IssuedCert stranger = [&] {
    net::CertRequest r;
    r.usage = net::CertUsage::Client;
    r.commonName = "stranger";
    return net::IssueCert(r, &pki.otherRoot).value;
  }();
  for (const auto& c : cases) {
    auto cc = ClientConfig();
    // The stranger is made after the table, so its row holds null and is picked out by its name.
    // Renaming that row without changing this line would turn it into a second missing-certificate
    // case.
    const net::IssuedCert* given = std::string(c.name) == "from an unknown authority" ? &stranger : c.clientCert;
    if (given) cc.certificates = {given->AsCertificate()};
    auto sc = ServerConfig();
    sc.clientCAs = pki.roots;
    // Decides whether a client without a certificate is refused: the same null entry fails when
    // this is true and passes when it is false.
    sc.requireClientCert = c.require;
    auto h = Handshake(cc, sc);
    if (c.ok) {
      ASSERT_FALSE(h.serverErr) << c.name << ": " << h.serverErr.Message();
      ASSERT_FALSE(h.clientErr) << c.name << ": " << h.clientErr.Message();
      auto peers = h.server->State().peerCertificates;
      // The client adds no intermediates, so the server sees exactly one certificate, or none when
      // an optional one was left out.
      ASSERT_EQ(peers.size(), given ? 1u : 0u) << c.name;
      if (given) {
        EXPECT_EQ(peers[0].DER(), given->cert.DER());
      }
      continue;
    }
    EXPECT_TRUE(h.serverErr) << c.name;
    // In TLS 1.3 the client learns of the refusal on its first read.
    base::Error clientSide = h.clientErr;
    if (!clientSide) {
      uint8_t b[4];
      clientSide = h.client->Read(b).err;
    }
    EXPECT_TRUE(clientSide) << c.name;
    EXPECT_TRUE(clientSide.Message().starts_with("tls: ")) << c.name << ": " << clientSide.Message();
  }
}

TEST(TLS, ApplicationProtocols) {
  // If either list is empty, the handshake succeeds with no protocol chosen. Two filled lists with
  // nothing in common fail, as "x-other" against "h2" does, except that a client offering only
  // "http/1.1" to an "h2" server goes on without one.
  struct Case {
    std::vector<std::string> client, server;
    std::string want;  // negotiated
    bool ok;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2", true},
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1", true},  // the server's order
      {{"http/1.1"}, {"h2"}, "", true},                              // HTTP/1.1 fallback
      {{}, {"h2"}, "", true},
      {{"h2"}, {}, "", true},
      {{"x-other"}, {"h2"}, "", false},
  };
  for (const auto& c : cases) {
    auto cc = ClientConfig();
    cc.nextProtos = c.client;
    auto sc = ServerConfig();
    sc.nextProtos = c.server;
    auto h = Handshake(cc, sc);
    if (!c.ok) {
      EXPECT_TRUE(h.clientErr);
      EXPECT_TRUE(h.serverErr);
      continue;
    }
    ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
    EXPECT_EQ(h.client->State().alpn, c.want);
    EXPECT_EQ(h.server->State().alpn, c.want);
  }
}

TEST(TLS, FullDuplexLargeTransfers) {
  auto h = Handshake(ClientConfig(), ServerConfig());
  ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
  // A TLS record carries at most 16 KiB of data, so 24 MiB takes at least 1536 records each way,
  // which gives reads and writes plenty of time to overlap.
  const size_t n = 24 << 20;
  const std::string up = testutil::Pattern(n, 1), down = testutil::Pattern(n, 2);
  std::string gotUp, gotDown;
  // Each side reads in one task while another writes on the same connection.
  os::Task cw = os::Spawn("client-write", [&] { EXPECT_FALSE(base::WriteString(*h.client, up).err); });
  os::Task sw = os::Spawn("server-write", [&] { EXPECT_FALSE(base::WriteString(*h.server, down).err); });
  os::Task cr = os::Spawn("client-read", [&] { gotDown = ReadN(*h.client, n); });
  os::Task sr = os::Spawn("server-read", [&] { gotUp = ReadN(*h.server, n); });
  cw.Join();
  sw.Join();
  cr.Join();
  sr.Join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // close_notify: the peer reads a clean end.
  ASSERT_FALSE(h.client->Close());
  uint8_t b[4];
  EXPECT_EQ(h.server->Read(b).err, base::ErrEOF());
  // The first Close succeeded, so a second one has to report that the connection is already
  // closed.
  EXPECT_TRUE(base::Is(h.client->Close(), net::ErrClosed()));
}

TEST(TLS, CloseWriteKeepsTheReadSide) {
  auto h = Handshake(ClientConfig(), ServerConfig());
  ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
  ASSERT_FALSE(base::WriteString(*h.client, "request").err);
  // Ends only the client's sending direction. The server's ReadAll can then finish, while its
  // response still travels back over the same session.
  ASSERT_FALSE(h.client->CloseWrite());
  std::string got;
  EXPECT_FALSE(base::ReadAll(*h.server, got));
  EXPECT_EQ(got, "request");
  ASSERT_FALSE(base::WriteString(*h.server, "response").err);
  EXPECT_EQ(ReadN(*h.client, 8), "response");
  // The refusal speaks of the protocol and not of a closed connection, since the client has shut
  // down only its writing.
  EXPECT_EQ(h.client->Write(base::AsBytes("more")).err.Message(), "tls: protocol is shutdown");
}

TEST(TLS, PeerThatDropsTheStreamWithoutCloseNotify) {
  auto [a, b] = net::SocketPair();
  auto client = net::TLSClient(a, ClientConfig());
  auto server = net::TLSServer(b, ServerConfig());
  os::Task t = os::Spawn("tls-server", [&] { server->Handshake(); });
  ASSERT_FALSE(client->Handshake());
  t.Join();
  // Sent before the stream is cut, so the client must still deliver these four bytes before it
  // reports the end.
  ASSERT_FALSE(base::WriteString(*server, "last").err);
  b->Close();  // the stream under the server, without an alert
  EXPECT_EQ(ReadN(*client, 4), "last");
  uint8_t buf[4];
  EXPECT_EQ(client->Read(buf).err, base::ErrEOF());
}

TEST(TLS, DeadlinesPassToTheStream) {
  auto h = Handshake(ClientConfig(), ServerConfig());
  ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
  uint8_t b[8];
  // The server sends nothing yet, so only the deadline can end the next read.
  ASSERT_FALSE(h.client->SetReadDeadline(net::After(20ms)));
  auto r = h.client->Read(b);
  EXPECT_TRUE(base::IsTimeout(r.err)) << r.err.Message();
  // The session survives a read time-out.
  ASSERT_FALSE(h.client->SetReadDeadline({}));
  ASSERT_FALSE(base::WriteString(*h.server, "after").err);
  EXPECT_EQ(ReadN(*h.client, 5), "after");
}

TEST(TLS, CloseWakesABlockedReadAndWrite) {
  auto h = Handshake(ClientConfig(), ServerConfig());
  ASSERT_FALSE(h.clientErr) << h.clientErr.Message();
  std::atomic<pid_t> readTid{0}, writeTid{0};
  base::IOResult readRes, writeRes;
  os::Task reader = os::Spawn("reader", [&] {
    readTid = testutil::ThreadID();
    uint8_t b[16];
    readRes = h.client->Read(b);
  });
  os::Task writer = os::Spawn("writer", [&] {
    writeTid = testutil::ThreadID();
    std::string big(64 << 20, 'x');  // the server never reads: the writer blocks
    writeRes = base::WriteString(*h.client, big);
  });
  testutil::WaitUntilPolling(readTid);
  testutil::WaitUntilPolling(writeTid);
  // Close has to get through while both calls are still blocked. It cannot wait for the writer,
  // which would never finish because the server does not read.
  h.client->Close();
  reader.Join();
  writer.Join();
  EXPECT_TRUE(base::Is(readRes.err, net::ErrClosed())) << readRes.err.Message();
  EXPECT_TRUE(base::Is(writeRes.err, net::ErrClosed())) << writeRes.err.Message();
  uint8_t b[4];
  EXPECT_TRUE(base::Is(h.client->Read(b).err, net::ErrClosed()));
}

TEST(TLS, ConfigurationErrors) {
  // An empty server configuration fails on the server's side, so that is the error compared; the
  // client only sees its peer give up.
  auto noCert = Handshake(ClientConfig(), TLSConfig{});
  EXPECT_EQ(noCert.serverErr.Message(), "tls: no certificates configured");
  auto cc = ClientConfig();
  // A socket pair has no dialed address to fall back on, so an empty name leaves the client
  // nothing to verify against. In the dial by IP above, the same empty field is accepted.
  cc.serverName.clear();
  auto noName = Handshake(cc, ServerConfig());
  EXPECT_TRUE(noName.clientErr.Message().starts_with("tls: no server name")) << noName.clientErr.Message();
}

}  // namespace
