// What the tunnel client, the desktop application and the other test peers rely on from
// the test portal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "platform/http/client.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"
#include "testpeers/portal/fixtures.h"
#include "testpeers/portal/portal.h"
#include "tests/support/portalproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Trusts the portal's server CA alone and refuses anything below TLS 1.3. The groups given are the
// whole key exchange offer, so a completed handshake shows that the portal supports one of them.
http::Client clientFor(const testportal::Portal& p, std::vector<std::string> groups = {"X25519MLKEM768"}) {
  http::ClientOptions o;
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(p.ServerCA().cert);
  o.tls.roots = pool;
  o.tls.minVersion = net::kTLS13;
  o.tls.groups = std::move(groups);
  o.timeout = 20s;
  return http::Client(o);
}

// The parts of a response that the tests look at. A status of 0 means that no response came; group
// stays empty when the response carries no TLS details.
struct reply {
  int status = 0;
  http::Header header;
  std::string body;
  std::string group;
};

// Runs one request and reads the whole body. A transport error is recorded as a test failure and
// gives an empty reply, so a caller's status check fails too instead of working on stale data.
// HTTP error statuses such as 400 are ordinary replies here.
reply send(const http::Client& c, const std::string& method, const std::string& url, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = http::NewRequest(method, url, body);
  EXPECT_FALSE(req.err) << req.err.Message();
  for (auto& [k, v] : headers) req.value.header.Set(k, v);
  auto resp = c.Do(std::move(req.value));
  if (resp.err) {
    ADD_FAILURE() << resp.err.Message();
    return {};
  }
  reply r;
  r.status = resp.value.statusCode;
  r.header = resp.value.header;
  base::ReadAll(*resp.value.body, r.body);
  if (resp.value.tls) r.group = resp.value.tls->group;
  return r;
}

// Gives each test its own state folder and at most one portal at a time, which the test starts
// itself because the options differ.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testsupport::MakeTempDir("velmor-portal-test"); }
  void TearDown() override {
    // The portal goes first, so that it is gone before the folder it was given as stateDir is
    // removed.
    portal.reset();
    fs::remove_all(dir);
  }
  // Overrides any stateDir in the options with the fixture's folder. It returns a value, so it
  // can't use ASSERT: a failed start is recorded and the test goes on with the returned portal.
  // The reference holds until the next start or TearDown.
  testportal::Portal& start(testportal::Options o = {}) {
    o.stateDir = dir;
    portal = std::make_unique<testportal::Portal>(o);
    base::Error e = portal->Start();
    EXPECT_FALSE(e) << e.Message();
    return *portal;
  }
  std::string dir;
  std::unique_ptr<testportal::Portal> portal;
};

// Builds a complete, well-formed authorization request; tests that need a broken one pass bad
// values or edit the result. The challenge is sent as given, so tests that never redeem a code can
// pass a dummy such as "x".
std::string authorizeURL(const testportal::Portal& p, const std::string& client, const std::string& redirect,
                         const std::string& challenge, const std::string& state = "st-1") {
  http::Values q;
  q.Set("client_id", client);
  q.Set("redirect_uri", redirect);
  q.Set("response_type", "code");
  q.Set("scope", "cli");
  q.Set("code_challenge", challenge);
  q.Set("code_challenge_method", "S256");
  q.Set("state", state);
  return p.URL() + "/oauth/authorize?" + q.Encode();
}

// Reads the query of the redirect target, where the portal puts either the code or the error,
// along with the state.
http::Values locationQuery(const reply& r) {
  auto u = http::ParseURL(r.header.Get("Location"));
  EXPECT_FALSE(u.err);
  return u.value.Query();
}

// Form body that redeems a code. For the exchange to succeed, client and redirect must repeat
// those of the authorization request, and verifier must be the text whose hash was sent as the
// challenge.
std::string tokenForm(const std::string& code, const std::string& verifier, const std::string& client,
                      const std::string& redirect) {
  http::Values f;
  f.Set("grant_type", "authorization_code");
  f.Set("code", code);
  f.Set("redirect_uri", redirect);
  f.Set("client_id", client);
  f.Set("code_verifier", verifier);
  return f.Encode();
}

// Goes with each body made by tokenForm, which is form-encoded rather than JSON.
const std::vector<std::pair<std::string, std::string>> kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

// Walks the whole path for each client: authorization gives a code, the code gives a key, and the
// key gets a certificate. The test configures no API keys of its own, so the key it presents at
// the end is the one just issued.
TEST_F(PortalTest, SignInForBothClientsIssuesAKeyTheCertificateEndpointAccepts) {
  auto& p = start();
  http::Client c = clientFor(p);
  const std::string verifier = "verifier-0123456789-0123456789-0123456789";
  // The S256 method: the challenge is the base64url form of the SHA-256 of the verifier, and the
  // verifier itself is first sent with the token request.
  const std::string challenge = encoding::Base64URLEncode(net::SHA256(verifier));
  for (std::string client : {"velmor-cli", "velmor-macos"}) {
    SCOPED_TRACE(client);
    const std::string redirect = "http://127.0.0.1:4567/callback";
    reply a = send(c, "GET", authorizeURL(p, client, redirect, challenge));
    ASSERT_EQ(a.status, 302);
    // The "?" after the redirect address makes sure that the path is unchanged and only a query
    // was added.
    ASSERT_TRUE(a.header.Get("Location").starts_with(redirect + "?"));
    http::Values q = locationQuery(a);
    EXPECT_EQ(q.Get("state"), "st-1");
    ASSERT_FALSE(q.Get("code").empty());

    reply t = send(c, "POST", p.URL() + "/oauth/token", tokenForm(q.Get("code"), verifier, client, redirect), kForm);
    ASSERT_EQ(t.status, 200) << t.body;
    std::string key = nlohmann::json::parse(t.body).value("access_token", "");
    EXPECT_TRUE(key.starts_with(testportal::fixtures::kIssuedKeyPrefix));
    reply cert = send(c, "POST", p.URL() + "/api/v1/client-cert", "", {{"Authorization", "Bearer " + key}});
    EXPECT_EQ(cert.status, 200) << cert.body;

    // A code is good once.
    reply again = send(c, "POST", p.URL() + "/oauth/token", tokenForm(q.Get("code"), verifier, client, redirect), kForm);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(nlohmann::json::parse(again.body).value("error", ""), "invalid_grant");
  }
}

// Each case spoils one value of the exchange and keeps the other two right, so a refusal can be
// traced to that value. In "other redirect", for example, only the port differs, 4568 against
// 4567.
TEST_F(PortalTest, TokenExchangeChecksVerifierClientAndRedirect) {
  auto& p = start();
  http::Client c = clientFor(p);
  const std::string verifier = "the-right-verifier-the-right-verifier-12345";
  const std::string redirect = "http://127.0.0.1:4567/callback";
  struct tc {
    std::string name, verifier, client, redirect;
  } cases[] = {
      {"wrong verifier", "another-verifier-another-verifier-123456789", "velmor-cli", redirect},
      {"no verifier", "", "velmor-cli", redirect},
      {"other client", verifier, "velmor-macos", redirect},
      {"other redirect", verifier, "velmor-cli", "http://127.0.0.1:4568/callback"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case needs a code of its own, since the attempts below use it up.
    reply a = send(c, "GET", authorizeURL(p, "velmor-cli", redirect, encoding::Base64URLEncode(net::SHA256(verifier))));
    std::string code = locationQuery(a).Get("code");
    reply t = send(c, "POST", p.URL() + "/oauth/token", tokenForm(code, k.verifier, k.client, k.redirect), kForm);
    EXPECT_EQ(t.status, 400);
    EXPECT_EQ(nlohmann::json::parse(t.body).value("error", ""), "invalid_grant");
    // The failed attempt spent the code.
    reply t2 = send(c, "POST", p.URL() + "/oauth/token", tokenForm(code, verifier, "velmor-cli", redirect), kForm);
    EXPECT_EQ(t2.status, 400);
  }
}

// Separates two kinds of refusal. When the client or the redirect address is not acceptable, the
// answer is a plain 400 without a Location; when both are good and another parameter is wrong, the
// error travels to the client in a redirect.
TEST_F(PortalTest, AuthorizeRefusesStrangersAndReportsProblemsToTheClient) {
  testportal::Options o;
  auto& p = start(o);
  http::Client c = clientFor(p);
  // Nobody is redirected to an address that is not a loopback one, or for an unknown client.
  for (auto [client, redirect] : std::vector<std::pair<std::string, std::string>>{
           {"velmor-cli", "https://evil.example/callback"},
           {"velmor-cli", "http://10.0.0.1:80/callback"},
           {"someone-else", "http://127.0.0.1:4567/callback"}}) {
    reply a = send(c, "GET", authorizeURL(p, client, redirect, "x"));
    EXPECT_EQ(a.status, 400) << client << " " << redirect;
    EXPECT_FALSE(a.header.Has("Location"));
  }
  // A plain method instead of S256 goes back to the client as an OAuth error.
  std::string url = authorizeURL(p, "velmor-cli", "http://127.0.0.1:4567/callback", "x");
  // 26 is the length of "code_challenge_method=S256": 21 for the name, 1 for the equals sign and 4
  // for the value.
  url.replace(url.find("code_challenge_method=S256"), 26, "code_challenge_method=plain");
  reply a = send(c, "GET", url);
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(locationQuery(a).Get("error"), "invalid_request");
  EXPECT_EQ(locationQuery(a).Get("state"), "st-1");
}

// The error redirect must still carry the state, so the client can match it to its request; "s-9"
// differs from the helper's default to show that the value is really passed through. The redirect
// uses the name localhost, where the other tests use 127.0.0.1.
TEST_F(PortalTest, DeniedSignInRedirectsWithErrorAndState) {
  testportal::Options o;
  o.denySignIns = true;
  auto& p = start(o);
  reply a = send(clientFor(p), "GET", authorizeURL(p, "velmor-macos", "http://localhost:999/callback", "x", "s-9"));
  ASSERT_EQ(a.status, 302);
  http::Values q = locationQuery(a);
  EXPECT_EQ(q.Get("error"), testportal::fixtures::kDenyError);
  EXPECT_EQ(q.Get("error_description"), testportal::fixtures::kDenyDescription);
  EXPECT_EQ(q.Get("state"), "s-9");
  EXPECT_FALSE(q.Has("code"));
}

// Sets each option to a recognisable value and looks for it in the JSON reply or in the
// certificate itself. The hostname comes from the request body instead, and must appear both in
// the reply and as the common name.
TEST_F(PortalTest, ClientCertificatesFollowTheOptions) {
  testportal::Options o;
  o.apiKeys = {"key-1"};
  o.token = "tok-7";
  o.conduitAddress = "127.0.0.1:7443";
  o.certLifetime = std::chrono::hours(24 * 6);
  o.clientKeyAlgorithm = net::KeyAlgorithm::Ed25519;
  auto& p = start(o);
  http::Client c = clientFor(p);

  reply r = send(c, "POST", p.URL() + "/api/v1/client-cert", R"({"hostname":"myapp"})",
                 {{"Authorization", "Bearer key-1"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j.value("token", ""), "tok-7");
  EXPECT_EQ(j.value("conduit_address", ""), "127.0.0.1:7443");
  EXPECT_EQ(j.value("hostname", ""), "myapp");
  auto pair = net::X509KeyPair(j.value("cert", ""), j.value("key", ""));
  ASSERT_FALSE(pair.err) << pair.err.Message();
  const net::X509Cert& leaf = pair.value.chain.front();
  EXPECT_EQ(leaf.PublicKeyAlgorithm(), net::KeyAlgorithm::Ed25519);
  EXPECT_EQ(leaf.CommonName(), "myapp");
  auto left = leaf.NotAfter() - std::chrono::system_clock::now();
  // Six days are 144 h. The time left is measured after the certificate was issued, so it may fall
  // slightly short but not exceed that; the test accepts more than 143 h 55 min and up to 144 h.
  EXPECT_GT(left, std::chrono::hours(24 * 6) - 5min);
  EXPECT_LE(left, std::chrono::hours(24 * 6));
  // Issued by the client CA, for client authentication.
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(p.ClientCA().cert);
  net::X509Cert::VerifyOptions vo;
  vo.roots = pool;
  // Switched off so that the check asks for client authentication only.
  vo.serverAuth = false;
  vo.clientAuth = true;
  EXPECT_FALSE(leaf.Verify(vo)) << leaf.Verify(vo).Message();

  // Only "key-1" was configured, so this well-formed but unknown key must be turned away.
  reply unknown = send(c, "POST", p.URL() + "/api/v1/client-cert", "", {{"Authorization", "Bearer key-2"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(nlohmann::json::parse(unknown.body).value("error", ""), "invalid API key");
}

// Each client offers a single group, so the group reported is the one the portal had to accept.
// The second comparison ignores case, so the spelling of the plain group's name may vary in its
// letters' case.
TEST_F(PortalTest, OffersBothTheHybridGroupAndPlainX25519) {
  testportal::Options o;
  o.apiKeys = {"k"};
  auto& p = start(o);
  EXPECT_EQ(send(clientFor(p), "GET", p.URL() + "/__test/requests").group, "X25519MLKEM768");
  // A TLS library without ML-KEM (the desktop application's) still gets in.
  EXPECT_STRCASEEQ(send(clientFor(p, {"X25519"}), "GET", p.URL() + "/__test/requests").group.c_str(), "X25519");
}

// An unknown path gives 404, while a known path with the wrong method gives 405 and names the
// accepted method in Allow.
TEST_F(PortalTest, UnknownPathsAndMethods) {
  auto& p = start();
  http::Client c = clientFor(p);
  EXPECT_EQ(send(c, "GET", p.URL() + "/nowhere").status, 404);
  reply r = send(c, "GET", p.URL() + "/api/v1/client-cert");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "POST");
}

// Runs the portal as a separate process, so what it knows of it comes from the started process's
// details and the files they name. It does not use the fixture and therefore makes and removes its
// own folder; the inner block ends the life of the process object before the removal.
TEST(PortalProgramTest, ReadyLineFilesAndRecordedRequests) {
  std::string dir = testsupport::MakeTempDir("velmor-portal-prog");
  {
    auto p = testsupport::PortalProcess::Start({"--state-dir", dir, "--api-key", "k-1", "--cert-lifetime", "8d"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->stateDir, dir);
    EXPECT_EQ(p->serverCA, dir + "/server-ca.pem");
    EXPECT_EQ(p->clientCA, dir + "/client-ca.pem");
    EXPECT_EQ(p->requestsFile, dir + "/requests.jsonl");
    EXPECT_EQ(p->url, "https://" + p->addr);

    http::ClientOptions o;
    auto pool = std::make_shared<net::CertPool>();
    std::ifstream f(p->serverCA);
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Exactly one certificate is expected in the file. ASSERT stops here otherwise, as the
    // requests below depend on this trust root.
    ASSERT_EQ(pool->AppendPEM(pem), 1);
    o.tls.roots = pool;
    o.tls.groups = {"X25519MLKEM768"};
    http::Client c(o);
    reply r = send(c, "POST", p->url + "/api/v1/client-cert", "", {{"Authorization", "Bearer k-1"}});
    ASSERT_EQ(r.status, 200);
    size_t pos = 0;
    auto block = encoding::DecodePEM(nlohmann::json::parse(r.body).value("cert", ""), pos);
    ASSERT_TRUE(block);
    auto cert = net::X509Cert::ParseDER(block->bytes);
    // Checks that "8d" was read as eight days: 192 h, less five minutes for the time the test
    // takes.
    EXPECT_GT(cert.value.NotAfter() - std::chrono::system_clock::now(), std::chrono::hours(24 * 8) - 5min);

    // Fetched before the recorded list is read, so the count of 1 below also proves that this
    // request left no entry.
    reply list = send(c, "GET", p->url + "/__test/requests");
    auto recorded = p->Requests();
    ASSERT_EQ(recorded.size(), 1u);  // the test route is not recorded
    EXPECT_EQ(recorded[0]["method"], "POST");
    EXPECT_EQ(recorded[0]["path"], "/api/v1/client-cert");
    EXPECT_EQ(recorded[0]["headers"]["Authorization"], "Bearer k-1");
    // The list served over HTTP and the one read through the process object must agree in full,
    // not just in the fields checked above.
    EXPECT_EQ(nlohmann::json::parse(list.body), nlohmann::json(recorded));
  }
  fs::remove_all(dir);
}

}  // namespace
