// Client certificates from files and from the portal, the tunnel token, and dialling the
// conduit, against the test portal, a canned HTTPS stub and certificates made on the spot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/net/certgen.h"
#include "platform/net/tcp.h"
#include "platform/os/file.h"
#include "platform/os/task.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/classify.h"
#include "testpeers/portal/portal.h"
#include "tests/support/testenv.h"
#include "tests/support/portalproc.h"
#include "tests/support/tlsstub.h"
#include "wire/proto.h"
#include "wire/server.h"
#include "wire/tlspolicy.h"

namespace {

namespace fs = std::filesystem;
using namespace rivirivevi;
using namespace std::chrono_literals;
using testsupport::StubReply;
using testsupport::TLSStub;

// Twenty-four hours as a duration, so 6 * kDay is 144 hours and -kDay is a moment already past,
// with no calendar arithmetic involved.
constexpr auto kDay = std::chrono::hours(24);

// A self-signed client certificate that ends `left` from now.
net::IssuedCert certEndingIn(std::chrono::system_clock::duration left,
                             net::KeyAlgorithm alg = net::KeyAlgorithm::ECDSA, const net::IssuedCert* issuer = nullptr) {
  net::CertRequest r;
  r.usage = net::CertUsage::Client;
  r.commonName = "client";
  auto now = std::chrono::system_clock::now();
  r.notAfter = now + left;
  // Keeps the start before the end even for a certificate that has already run out. With left =
  // -24h the end is now - 24h, so the start becomes now - 25h; with left = 8 days the first term
  // wins and the start is now - 1h.
  r.notBefore = std::min(now - 1h, r.notAfter - 1h);
  r.keyAlgorithm = alg;
  auto issued = net::IssueCert(r, issuer);
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A failed
  // issue is therefore reported here while the calling test carries on with the returned value.
  EXPECT_FALSE(issued.err) << issued.err.Message();
  return issued.value;
}

// Sets nothing but the usage and the name, so validity and key type are whatever CertRequest
// starts with. The name matters where two authorities meet: ResolveConduitCAPool tells them apart
// by common name alone.
net::IssuedCert makeCA(const std::string& name) {
  net::CertRequest r;
  r.usage = net::CertUsage::CA;
  r.commonName = name;
  return net::IssueCert(r).value;
}

// Owns a fresh directory for one test and deletes it with all its contents on destruction. Paths
// handed out by write() are good only while this object lives.
class tempDir {
 public:
  tempDir() : path(testsupport::MakeTempDir("velmor-certs")) {}
  ~tempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Writing a name a second time replaces the
    // earlier text.
    std::ofstream(p) << text;
    return p;
  }
  std::string path;
};

// Every test sees only the authorities it chooses, and talks to loopback directly.
class CertsTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared in both spellings because a setting inherited from the shell could
  // divert requests meant for loopback. The two certificate variables then point at an empty
  // folder and an empty file, so a test starts with no roots and must call trust() before it can
  // verify a server through the system store.
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "SSL_CERT_DIR"})
      env.unset(v);
    fs::create_directory(dir.path + "/no-roots");
    env.set("SSL_CERT_DIR", dir.path + "/no-roots");  // no system folder of roots
    env.set("SSL_CERT_FILE", dir.write("none.pem", ""));
  }
  // Replaces the trusted file and does not add to it, so a second call drops the authorities of
  // the first. Call it before the code under test loads the system roots.
  void trust(const std::string& caFile) { env.set("SSL_CERT_FILE", caFile); }
  scopedEnv env;
  tempDir dir;
};

// --- certIsValid ------------------------------------------------------------------------

TEST_F(CertsTest, CertIsValidLooksAtTheFirstBlockOnly) {
  // Seven days, with samples ending at six and eight. A full day of margin on either side means
  // that a slow run cannot push a certificate across the limit.
  const auto span = std::chrono::seconds(7 * 24 * 3600);
  net::IssuedCert six = certEndingIn(6 * kDay), eight = certEndingIn(8 * kDay), expired = certEndingIn(-kDay);
  struct tc {
    std::string name, pem;
    bool want;
  } cases[] = {
      {"expires in 8 days", eight.CertPEM(), true},
      {"8 days, key after it", eight.CertPEM() + eight.KeyPEM(), true},
      {"expires in 6 days", six.CertPEM(), false},
      {"already expired", expired.CertPEM(), false},
      {"key first, certificate second", eight.KeyPEM() + eight.CertPEM(), false},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"no PEM at all", "just text", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(certIsValid(c.pem, span), c.want) << c.name;
}

// --- roots and TLS configurations -------------------------------------------------------------

TEST_F(CertsTest, ResolveConduitCAPool) {
  auto none = resolveConduitCAPool("");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.value, nullptr);  // the system's trust store applies

  auto missing = resolveConduitCAPool(dir.path + "/missing.pem");
  // Fatal, here and in the tests below, since reading the message of an error that never occurred
  // would only hide the real failure.
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Message(), "read CA: open " + dir.path + "/missing.pem: no such file or directory");

  net::IssuedCert ca = makeCA("Conduit CA"), systemCA = makeCA("System CA");
  // A private key is well-formed PEM but contains no certificate. The file can be read, so this
  // reaches the parsing error and not the "read CA" one above.
  auto keyOnly = resolveConduitCAPool(dir.write("key.pem", ca.KeyPEM()));
  ASSERT_TRUE(keyOnly.err);
  EXPECT_EQ(keyOnly.err.Message(), "parse CA cert failed");

  // The file's roots come on top of the system's.
  trust(dir.write("system.pem", systemCA.CertPEM()));
  auto pool = resolveConduitCAPool(dir.write("ca.pem", ca.CertPEM()));
  ASSERT_FALSE(pool.err) << pool.err.Message();
  ASSERT_NE(pool.value, nullptr);
  std::vector<std::string> names;
  for (const auto& c : pool.value->Certs()) names.push_back(c.CommonName());
  // The comparison covers order as well as content: system roots come first, then those of the
  // file.
  EXPECT_EQ(names, (std::vector<std::string>{"System CA", "Conduit CA"}));

  // A CA the system already trusts is accepted as well, and kept once.
  auto known = resolveConduitCAPool(dir.path + "/system.pem");
  ASSERT_FALSE(known.err) << known.err.Message();
  ASSERT_NE(known.value, nullptr);
  // SSL_CERT_FILE still names system.pem, so the same certificate arrives once from the system and
  // once from the file. A size of 2 would mean duplicates are no longer dropped.
  EXPECT_EQ(known.value->Certs().size(), 1u);
}

TEST_F(CertsTest, BuildTLSConfigAndWithCert) {
  net::IssuedCert leaf = certEndingIn(30 * kDay);
  auto roots = std::make_shared<net::CertPool>();
  std::string certFile = dir.write("c.pem", leaf.CertPEM()), keyFile = dir.write("k.pem", leaf.KeyPEM());

  auto base = buildTLSConfig("", "", roots, "conduit.example");
  ASSERT_FALSE(base.err);
  // The protocol floor and the single key-exchange group are compared exactly, so adding a
  // fallback group or lowering the version fails here. The group is a hybrid one defined for TLS
  // 1.3, which is why the two settings belong together.
  EXPECT_EQ(base.value.minVersion, net::kTLS13);
  EXPECT_EQ(base.value.groups, std::vector<std::string>{"X25519MLKEM768"});
  EXPECT_EQ(base.value.serverName, "conduit.example");
  // Compares the pointers, not the contents: the caller's pool itself has to end up in the
  // configuration.
  EXPECT_EQ(base.value.roots, roots);
  EXPECT_TRUE(base.value.certificates.empty());

  // Only one of the two files: no certificate, and no error.
  EXPECT_TRUE(buildTLSConfig(certFile, "", roots, "").value.certificates.empty());
  auto loaded = buildTLSConfig(certFile, keyFile, nullptr, "");
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  ASSERT_EQ(loaded.value.certificates.size(), 1u);
  EXPECT_EQ(loaded.value.certificates[0].chain[0].DER(), leaf.cert.DER());
  EXPECT_TRUE(loaded.value.serverName.empty());

  // The certificate file is good and only the key file is unusable, so the error must come from
  // loading the pair. Just the prefix is fixed; the rest is left to the loader.
  auto broken = buildTLSConfig(certFile, dir.write("bad.pem", "nothing"), roots, "");
  ASSERT_TRUE(broken.err);
  EXPECT_TRUE(broken.err.Message().starts_with("load cert: ")) << broken.err.Message();

  // withCert replaces the certificate of a copy and leaves the base alone.
  net::IssuedCert other = certEndingIn(30 * kDay);
  // Starts from a configuration that already has a certificate. With an empty base, a withCert
  // that appended would still give a size of 1 and go unnoticed.
  auto swapped = withCert(loaded.value, other.CertPEM(), other.KeyPEM());
  ASSERT_FALSE(swapped.err) << swapped.err.Message();
  ASSERT_EQ(swapped.value.certificates.size(), 1u);
  EXPECT_EQ(swapped.value.certificates[0].chain[0].DER(), other.cert.DER());
  EXPECT_EQ(loaded.value.certificates[0].chain[0].DER(), leaf.cert.DER());
  EXPECT_EQ(swapped.value.groups, loaded.value.groups);

  // Both halves parse on their own but belong to different pairs, so this passes only if withCert
  // checks that the key matches the certificate.
  auto mismatched = withCert(base.value, leaf.CertPEM(), other.KeyPEM());
  ASSERT_TRUE(mismatched.err);
  EXPECT_TRUE(mismatched.err.Message().starts_with("parse provisioned cert: ")) << mismatched.err.Message();
}

// --- provisionCertFromPortal ----------------------------------------------------------------

class ProvisionTest : public CertsTest {
 protected:
  // Takes the options by value in order to put the state folder inside the test's own directory.
  // The order counts: the portal is started first, and only then is its CA file looked up and
  // trusted. The returned reference stays good as long as the portal member is not replaced.
  testportal::Portal& start(testportal::Options o) {
    o.stateDir = dir.path + "/portal";
    portal = std::make_unique<testportal::Portal>(o);
    base::Error e = portal->Start();
    EXPECT_FALSE(e) << e.Message();
    trust(portal->ServerCAFile());
    return *portal;
  }
  // A member of the derived fixture, so it is destroyed before the base's dir. The portal is gone
  // by the time the folder holding its state is deleted.
  std::unique_ptr<testportal::Portal> portal;
};

TEST_F(ProvisionTest, WithHostnameSendsJSONAndReturnsTheReply) {
  testportal::Options o;
  o.apiKeys = {"key-1"};
  o.token = "tok-1";
  o.conduitAddress = "127.0.0.1:7443";
  auto& p = start(o);

  // However many slashes end the address, the path has one.
  auto r = provisionCertFromPortal(p.URL() + "//", "key-1", "myapp");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.token, "tok-1");
  EXPECT_EQ(r.value.conduitAddress, "127.0.0.1:7443");
  EXPECT_EQ(r.value.hostname, "myapp");
  // Used as a check on the reply: withCert fails on a key that does not fit its certificate, so
  // success shows that the portal's two PEM texts form a pair.
  auto cfg = withCert(net::TLSConfig{}, r.value.cert, r.value.key);
  ASSERT_FALSE(cfg.err) << cfg.err.Message();
  EXPECT_TRUE(certIsValid(r.value.cert, std::chrono::seconds(7 * 24 * 3600)));

  auto reqs = p.Requests();
  // Fatal because the lines below index the first request. The count also shows that one call
  // makes one request, with no retry or redirect.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/client-cert");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer key-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"hostname":"myapp"})");
}

TEST_F(ProvisionTest, WithoutHostnameSendsNoBodyAndNoContentType) {
  testportal::Options o;
  o.apiKeys = {"key-1"};
  auto& p = start(o);
  auto r = provisionCertFromPortal(p.URL() + "/", "key-1", "");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The options set neither token nor address, so the reply has nothing to offer for them. Those
  // fields must come back empty without turning the call into a failure.
  EXPECT_TRUE(r.value.token.empty());
  EXPECT_TRUE(r.value.conduitAddress.empty());
  EXPECT_TRUE(r.value.hostname.empty());

  auto reqs = p.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/client-cert");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_TRUE(reqs[0].body.empty());
  // A POST without a body may leave the length out or state it as 0. Either is accepted, since
  // both tell the server that nothing follows.
  std::string length = reqs[0].Header("Content-Length");
  EXPECT_TRUE(length.empty() || length == "0") << length;
}

TEST_F(ProvisionTest, UnknownOrMissingKeyIsInvalid) {
  testportal::Options o;
  o.apiKeys = {"key-1"};
  auto& p = start(o);
  // The empty key must stay last: the check after the loop looks at the most recent request and
  // expects it to be the one sent without a key.
  for (std::string key : {"key-2", ""}) {
    auto r = provisionCertFromPortal(p.URL(), key, "");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "invalid API key");
    EXPECT_TRUE(isAuthError(r.err));
  }
  // Without a key there is no Authorization header at all.
  EXPECT_FALSE(p.Requests().back().HasHeader("Authorization"));
}

TEST_F(CertsTest, PortalFailuresQuoteTheReply) {
  // Index of the reply the stub gives next. It is atomic because the test writes it while the
  // handler reads it from the stub's side.
  std::atomic<int> which{0};
  struct tc {
    std::string name;
    StubReply reply;
    std::string want;  // the whole message, or its start when it ends in "*"
  };
  // 5004 characters, of which the first 4096 may be quoted. The cut falls among the letters, so
  // neither the remaining 904 of them nor TAIL may show up in the message.
  const std::string longText = std::string(5000, 'a') + "TAIL";
  // Replies other than 200 are quoted after trimming, so "  internal failure \n" appears as
  // "internal failure", and a blank body leaves out the colon too. The 200 rows get past the
  // status check and fail in decoding.
  std::vector<tc> cases = {
      {"500 without a body", {500, "", ""}, "portal returned status 500"},
      {"500 with a body", {500, "text/plain", "  internal failure \n"}, "portal returned status 500: internal failure"},
      {"body cut at 4096 bytes", {502, "text/plain", longText}, "portal returned status 502: " + std::string(4096, 'a')},
      {"403 with a JSON body", {403, "application/json", R"({"error":"nope"})"},
       R"(portal returned status 403: {"error":"nope"})"},
      {"200 that is no JSON", {200, "application/json", "certificate"}, "decode response: *"},
      {"200 with a field of the wrong type", {200, "application/json", R"({"cert":5})"}, "decode response: *"},
  };
  // The handler captures cases and which by reference. Both are declared before the stub, so they
  // outlive it and any request it is still answering.
  TLSStub stub([&](const http::Request&, const std::string&) { return cases[which].reply; });
  trust(stub.CAFile());
  for (size_t i = 0; i < cases.size(); ++i) {
    which = static_cast<int>(i);
    auto r = provisionCertFromPortal(stub.URL(), "key", "");
    ASSERT_TRUE(r.err) << cases[i].name;
    const std::string& want = cases[i].want;
    // A trailing star asks for a prefix match on the text before it, leaving the JSON decoder free
    // to word its own part. Without a star the whole message must agree.
    if (want.ends_with("*"))
      EXPECT_TRUE(r.err.Message().starts_with(want.substr(0, want.size() - 1))) << cases[i].name << ": " << r.err.Message();
    else
      EXPECT_EQ(r.err.Message(), want) << cases[i].name;
  }
}

TEST_F(CertsTest, PortalTransportFailureIsARequestError) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  std::string addr = ln.value->Addr();
  // Port 0 let the kernel choose a free port, and closing the listener leaves that port with
  // nobody behind it. Connecting is then refused at once, with no need to guess an unused number.
  ln.value->Close();
  auto r = provisionCertFromPortal("https://" + addr, "key", "");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("request: ")) << r.err.Message();
  // The "request: " prefix must wrap the cause and not flatten it to text, or the refusal could no
  // longer be recognised from the error itself.
  EXPECT_TRUE(net::IsConnRefused(r.err));
}

// --- dialConduit ------------------------------------------------------------------------------

TEST_F(CertsTest, DialConduitRefusedGivesAdvice) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  std::string addr = ln.value->Addr();
  // Address and port are taken while the listener is still open, because the expected advice
  // repeats both after it has been closed.
  std::string port = std::to_string(ln.value->Port());
  ln.value->Close();
  auto r = dialConduit(addr, buildTLSConfig("", "", nullptr, "").value);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "connection refused by " + addr +
                                 " — the conduit isn't accepting connections; check the address and that outbound "
                                 "TCP on " + port + " is allowed");
  EXPECT_TRUE(net::IsConnRefused(r.err));
  // The advice is a new sentence for the user, yet the failure must still be reported under the
  // code for an unreachable conduit.
  EXPECT_EQ(classifyFatal(r.err).code, "conduit_unreachable");
}

TEST_F(CertsTest, DialConduitSilentPortTimesOutWithAdvice) {
  // The kernel completes the TCP handshake for the backlog; nobody ever speaks TLS.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  std::string addr = ln.value->Addr();
  std::string port = std::to_string(ln.value->Port());
  // The connect itself succeeds, so the limit has to cover the TLS handshake as well or this call
  // would hang. 300ms keeps the test short and shows up in the message, which proves that the text
  // uses the limit passed in and not the usual 10s.
  auto r = dialConduitWithin(addr, buildTLSConfig("", "", nullptr, "").value, 300ms);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "couldn't reach " + addr + " within 300ms — check that outbound TCP on " + port +
                                 " isn't blocked by a firewall or proxy");
  EXPECT_TRUE(base::IsTimeout(r.err));
  EXPECT_EQ(classifyFatal(r.err).code, "conduit_unreachable");
}

TEST(FriendlyDialErrorTest, Wording) {
  // The errors carry the address "x", while the expected texts name the address given as an
  // argument. A message built from the error's own address would fail. An address without a port,
  // such as out.example, is repeated whole where the port would stand.
  base::Error timeout = base::MakeError<net::OpError>("dial", "tcp", "x", net::ErrDeadlineExceeded());
  base::Error refused = base::MakeError<net::OpError>("dial", "tcp", "x", base::SysError("connect", ECONNREFUSED));
  base::Error other = base::New("tls: handshake failure");
  struct tc {
    std::string addr;
    base::Error err;
    std::string want;
  } cases[] = {
      {"out.example:443", timeout,
       "couldn't reach out.example:443 within 10s — check that outbound TCP on 443 isn't blocked by a firewall or "
       "proxy"},
      {"out.example", timeout,
       "couldn't reach out.example within 10s — check that outbound TCP on out.example isn't blocked by a firewall or "
       "proxy"},
      {"out.example:443", refused,
       "connection refused by out.example:443 — the conduit isn't accepting connections; check the address and that "
       "outbound TCP on 443 is allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyDialError(c.addr, c.err).Message(), c.want);
  EXPECT_EQ(friendlyDialError("out.example:443", other), other);  // the very same error
  // No error in, no error out, so a caller may pass the result of a dial through without testing
  // it first.
  EXPECT_FALSE(friendlyDialError("out.example:443", base::Error()));
}

// Whole and fractional seconds drop trailing zeros, so 1500ms reads 1.5s and 1250ms reads 1.25s.
// Below one second the unit is milliseconds, except that zero reads 0s.
TEST(FormatDurationTest, AsPeopleReadIt) {
  struct tc {
    std::chrono::milliseconds d;
    std::string want;
  } cases[] = {{10s, "10s"}, {300ms, "300ms"}, {1500ms, "1.5s"}, {1250ms, "1.25s"}, {0ms, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST_F(CertsTest, DialConduitCompletesTLSWithoutOfferingAProtocol) {
  net::IssuedCert ca = makeCA("Conduit CA");
  net::CertRequest lr;
  lr.usage = net::CertUsage::Server;
  // The client dials an IP address and its configuration names no server, so the certificate has
  // to list that address for verification to succeed.
  lr.ipAddresses = {"127.0.0.1"};
  net::IssuedCert leaf = net::IssueCert(lr, &ca).value;
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  // A value no handshake can produce here. If accepting or the handshake fails it stays in place,
  // so the last check can tell "no protocol agreed" from "never got that far".
  std::string serverALPN = "unset";
  os::Task server = os::Spawn("conduit", [&] {
    auto c = ln.value->Accept();
    if (c.err) return;
    net::TLSConfig sc;
    sc.certificates = {leaf.AsCertificate({})};
    sc.minVersion = net::kTLS13;
    sc.groups = {"X25519MLKEM768"};
    sc.nextProtos = {"h2", "http/1.1"};  // would be chosen if the client offered either
    auto tc = net::TLSServer(c.value, sc);
    if (!tc->Handshake()) serverALPN = tc->State().alpn;
    tc->Close();
  });
  auto roots = std::make_shared<net::CertPool>();
  roots->Add(ca.cert);
  net::TLSConfig cfg = buildTLSConfig("", "", roots, "").value;
  // The caller's configuration asks for h2 and the server would agree to it. An empty result on
  // both sides therefore shows that dialConduit removes the offer itself.
  cfg.nextProtos = {"h2"};
  auto r = dialConduit(ln.value->Addr(), cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value->State().version, net::kTLS13);
  EXPECT_EQ(r.value->State().group, "X25519MLKEM768");
  EXPECT_EQ(r.value->State().alpn, "");
  r.value->Close();
  // The task writes serverALPN, so it must have finished before the test reads the string. Joining
  // gives that guarantee.
  server.Join();
  EXPECT_EQ(serverALPN, "");
}

// --- fetchTunnelToken -------------------------------------------------------------------------

class TokenTest : public CertsTest {
 protected:
  // clientPool() runs while the stub is being initialised, so clientCA has to be complete by then;
  // members are built in the order of their declaration, not of this list. With mode 0 the handler
  // answers 400 for a malformed request, 403 for a proof that fails or does not match the
  // connection's certificate, and 200 with a token otherwise.
  TokenTest()
      : clientCA(makeCA("Client CA")),
        stub(
            [this](const http::Request& r, const std::string& body) -> StubReply {
              if (mode != 0) return {mode, "application/json", badBody};
              auto req = wire::MintTokenRequest::Unmarshal(body);
              if (req.err || r.url.path != "/api/tunnel/mint-token" ||
                  r.header.Get("Content-Type") != "application/json")
                return {400, "text/plain", "bad request"};
              auto leaf = wire::CheckMintProof(req.value, std::chrono::system_clock::now(), 60s);
              // The proof must come from the certificate this connection presented.
              if (leaf.err || !r.tls || r.tls->peerCertificates.empty() ||
                  r.tls->peerCertificates[0].DER() != leaf.value.DER())
                return {403, "text/plain", "bad proof"};
              return {200, "application/json", R"({"token":"minted-1"})"};
            },
            TLSStub::Options{true, clientPool()}) {}

  std::shared_ptr<const net::CertPool> clientPool() {
    auto pool = std::make_shared<net::CertPool>();
    pool->Add(clientCA.cert);
    return pool;
  }
  // Trusts the stub's own roots and presents the given leaf. The leaf should be issued by
  // clientCA, since that is the sole authority in the pool the stub checks clients against.
  net::TLSConfig configWith(const net::IssuedCert& leaf) {
    net::TLSConfig cfg = buildTLSConfig("", "", stub.Roots(), "").value;
    cfg.certificates = {leaf.AsCertificate({})};
    return cfg;
  }

  net::IssuedCert clientCA;
  std::atomic<int> mode{0};  // 0: check the proof; else answer with this status
  // Sent as the body whenever mode is not 0. It is a plain string shared with the handler, so
  // change it only between calls, while no request is running.
  std::string badBody;
  // Declared last so that it is built after, and destroyed before, the members its handler reads
  // through this.
  TLSStub stub;
};

TEST_F(TokenTest, SignedProofGetsAToken) {
  for (auto alg : {net::KeyAlgorithm::ECDSA, net::KeyAlgorithm::RSA}) {
    auto tok = fetchTunnelToken(stub.Addr(), configWith(certEndingIn(30 * kDay, alg, &clientCA)));
    ASSERT_FALSE(tok.err) << tok.err.Message();
    EXPECT_EQ(tok.value, "minted-1");
  }
}

TEST_F(TokenTest, KeysThatCannotSignGetNoToken) {
  // An Ed25519 certificate is acceptable as such and comes from the right authority; it is the
  // signing of the proof that rejects this kind of key.
  auto tok = fetchTunnelToken(stub.Addr(), configWith(certEndingIn(30 * kDay, net::KeyAlgorithm::Ed25519, &clientCA)));
  ASSERT_TRUE(tok.err);
  EXPECT_TRUE(tok.err.Message().starts_with("sign proof: ")) << tok.err.Message();

  net::TLSConfig noKey = configWith(certEndingIn(30 * kDay, net::KeyAlgorithm::ECDSA, &clientCA));
  // Removes the key but keeps the certificate, so the call passes the check for a missing
  // certificate and stops at the one for a missing key.
  noKey.certificates[0].key = nullptr;
  EXPECT_EQ(fetchTunnelToken(stub.Addr(), noKey).err.Message(), "client key cannot sign");

  EXPECT_EQ(fetchTunnelToken(stub.Addr(), buildTLSConfig("", "", stub.Roots(), "").value).err.Message(),
            "no client certificate configured");
  EXPECT_TRUE(stub.Requests().empty());  // none of them asked the conduit
}

TEST_F(TokenTest, ConduitFailures) {
  net::TLSConfig cfg = configWith(certEndingIn(30 * kDay, net::KeyAlgorithm::ECDSA, &clientCA));
  mode = 403;
  EXPECT_EQ(fetchTunnelToken(stub.Addr(), cfg).err.Message(), "conduit returned status 403");
  // Not the same as mode 0: any other value skips the proof check, so this sends badBody with a
  // success status. "[1]" is valid JSON but an array where an object is expected, which makes
  // decoding fail.
  mode = 200;
  badBody = "[1]";
  auto bad = fetchTunnelToken(stub.Addr(), cfg);
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err.Message().starts_with("decode response: ")) << bad.err.Message();

  auto ln = net::ListenTCP("127.0.0.1:0");
  std::string addr = ln.value->Addr();
  ln.value->Close();
  auto refused = fetchTunnelToken(addr, cfg);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.Message().starts_with("mint token: ")) << refused.err.Message();
}

// --- concurrentLimitError ---------------------------------------------------------------------

TEST(ConcurrentLimitErrorTest, Message) {
  // The text used when the conduit gives no detail. A detail replaces it completely, while a
  // portal address adds a second line to whichever text was chosen, so the two inputs give four
  // combinations.
  const std::string fixed =
      "connection limit reached: your account is already running the maximum number of concurrent tunnels allowed "
      "by your current plan";
  struct tc {
    std::string portal, detail, want;
  } cases[] = {
      {"", "", fixed},
      {"https://app.example/endpoints", "", fixed + "\nManage your plan or raise the limit at: https://app.example/endpoints"},
      {"", "3 of 3 tunnels in use", "3 of 3 tunnels in use"},
      {"https://p", "3 of 3", "3 of 3\nManage your plan or raise the limit at: https://p"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::MakeError<concurrentLimitError>(c.portal, c.detail).Message(), c.want);
}

}  // namespace
