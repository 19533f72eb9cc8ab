// The command-line sign-in in-process: the browser flow against the test portal with the
// test playing the browser, the token exchange against canned replies, and --with-key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/net/digest.h"
#include "platform/net/tcp.h"
#include "platform/net/x509.h"
#include "rivirivevi/auth.h"
#include "rivirivevi/config.h"
#include "testpeers/portal/portal.h"
#include "tests/support/testenv.h"
#include "tests/support/portalproc.h"
#include "tests/support/tlsstub.h"

namespace {

namespace fs = std::filesystem;
using namespace rivirivevi;
using namespace std::chrono_literals;
using testsupport::StubReply;
using testsupport::TLSStub;

// Collects what the sign-in prints. The lock lets text() be called while another thread is
// writing, and text() returns a copy for the same reason.
class stringWriter : public base::Writer {
 public:
  base::IOResult Write(base::ConstBytes p) override {
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    // Reports the whole piece as taken and no error, so a caller has nothing left to retry.
    return {p.size(), {}};
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Hands out s in pieces no larger than the caller's buffer, then answers each further read with
// end_. That is the end of input by default; another error plays a device that fails after its
// first bytes.
class stringReader : public base::Reader {
 public:
  explicit stringReader(std::string s, base::Error end = base::ErrEOF()) : s_(std::move(s)), end_(std::move(end)) {}
  base::IOResult Read(base::Bytes p) override {
    // The final error comes with zero bytes and never together with data, so the caller has
    // received all of s before it sees the error.
    if (off_ >= s_.size()) return {0, end_};
    size_t n = std::min(p.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, p.data());
    off_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t off_ = 0;
  base::Error end_;
};

mode_t modeOf(const fs::path& p) {
  // Starts zeroed, so a file that is not there gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private HOME and proxy-free loopback for every test.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("velmor-auth");
    // The configuration file is looked up below HOME, so this keeps the tests away from a real
    // saved key.
    env.set("HOME", dir + "/home");
    fs::create_directory(dir + "/home");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.unset(v);
    fs::create_directory(dir + "/no-roots");
    // An empty certificate folder leaves the file in SSL_CERT_FILE as the source of trusted roots;
    // startPortal and the token exchange test each set it.
    env.set("SSL_CERT_DIR", dir + "/no-roots");
  }
  void TearDown() override {
    // Ends the portal while its state folder still exists.
    portal.reset();
    fs::remove_all(dir);
  }
  fs::path configFile() const { return fs::path(dir) / "home/.velmor/config.json"; }
  // Reads the key through the program's own loader. A load error is not reported here, so it shows
  // up as a key that does not match.
  std::string savedKey() const { return loadVelmorAuthConfig().value.APIKey; }

  // Takes the options by value and overwrites stateDir, so a caller chooses the behaviour but not
  // the place. It has to run before runAuthLogin, which learns to trust the portal from the
  // environment set here.
  testportal::Portal& startPortal(testportal::Options o = {}) {
    o.stateDir = dir + "/portal";
    portal = std::make_unique<testportal::Portal>(o);
    base::Error e = portal->Start();
    EXPECT_FALSE(e) << e.Message();
    env.set("SSL_CERT_FILE", portal->ServerCAFile());
    return *portal;
  }

  scopedEnv env;
  std::string dir;
  std::unique_ptr<testportal::Portal> portal;
};

// --- the pieces ------------------------------------------------------------------------

TEST(AuthPiecesTest, AuthorizeURL) {
  // None, one or three trailing slashes must give the same address. The parameters come out sorted
  // by name and form-encoded, so the state "s t" becomes s+t and each colon becomes %3A.
  for (std::string portal : {"https://p.example", "https://p.example/", "https://p.example///"})
    EXPECT_EQ(buildOAuthAuthorizeURL(portal, "http://127.0.0.1:1234/callback", "s t", "ch"),
              "https://p.example/oauth/authorize?client_id=velmor-cli&code_challenge=ch&code_challenge_method=S256"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fcallback&response_type=code&scope=cli&state=s+t");
  // A portal below a path keeps it.
  EXPECT_TRUE(buildOAuthAuthorizeURL("https://p.example/velmor/", "r", "s", "c")
                  .starts_with("https://p.example/velmor/oauth/authorize?"));
}

TEST(AuthPiecesTest, PKCEAndState) {
  auto a = generatePKCE(), b = generatePKCE();
  ASSERT_FALSE(a.err);
  // 43 characters is the length of 32 bytes in Base64 without padding: 256 bits at 6 bits each,
  // rounded up. The challenge has the same length because a SHA-256 digest is 32 bytes too.
  EXPECT_EQ(a.value.verifier.size(), 43u);
  EXPECT_EQ(a.value.challenge.size(), 43u);
  // The hash covers the verifier's text as it is sent, not the bytes it decodes to.
  EXPECT_EQ(a.value.challenge, encoding::Base64URLEncode(net::SHA256(a.value.verifier)));
  EXPECT_TRUE(encoding::Base64URLDecode(a.value.verifier).err == base::Error());
  // Two calls in a row must not give the same verifier.
  EXPECT_NE(a.value.verifier, b.value.verifier);
  auto state = randomURLSafeToken(24);
  ASSERT_FALSE(state.err);
  // 24 bytes are 192 bits, which make exactly 32 Base64 characters with no padding.
  EXPECT_EQ(state.value.size(), 32u);
  EXPECT_EQ(state.value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST_F(AuthTest, TokenExchangeReplies) {
  // Selects the reply the stub gives next. It is atomic because the handler may run on another
  // thread than the loop that changes it.
  std::atomic<int> which{0};
  struct tc {
    std::string name;
    StubReply reply;
    std::string key, err;  // err ending in "*": a prefix
  };
  // Only status 200 counts as success, so a 201 that carries a key still fails. A failure quotes
  // the reply's body with the white space around it removed, and a blank body leaves just the
  // status. A 200 must hold a JSON object whose access_token is a string that is not empty.
  std::vector<tc> cases = {
      {"200 with a key", {200, "application/json", R"({"access_token":"vk_1","token_type":"bearer"})"}, "vk_1", ""},
      {"201 is no success", {201, "application/json", R"({"access_token":"vk_1"})"}, "",
       R"(portal returned status 201: {"access_token":"vk_1"})"},
      {"400 with blanks", {400, "text/plain", "   \n\t "}, "", "portal returned status 400"},
      {"400 with an OAuth error", {400, "application/json", " {\"error\":\"invalid_grant\"}\n"}, "",
       R"(portal returned status 400: {"error":"invalid_grant"})"},
      {"200 without a key", {200, "application/json", R"({"token_type":"bearer"})"}, "",
       "portal did not return an API key"},
      {"200 with an empty key", {200, "application/json", R"({"access_token":""})"}, "",
       "portal did not return an API key"},
      {"200 that is no JSON", {200, "text/html", "<html>"}, "", "decode response: *"},
      {"200 with a number for the key", {200, "application/json", R"({"access_token":7})"}, "", "decode response: *"},
  };
  TLSStub stub([&](const http::Request&, const std::string&) { return cases[which].reply; });
  env.set("SSL_CERT_FILE", stub.CAFile());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Set before the exchange, so the stub already answers for this case when the request comes
    // in.
    which = static_cast<int>(i);
    // The two extra slashes check that the portal address is trimmed; the path seen by the stub
    // must still be /oauth/token.
    auto r = exchangeOAuthCodeForAPIKey(stub.URL() + "//", "http://127.0.0.1:9/callback", "the code", "verif");
    if (cases[i].err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value, cases[i].key);
    } else if (cases[i].err.ends_with("*")) {
      // Drops the star and compares the rest as a prefix, because the remaining text comes from
      // the JSON decoder.
      EXPECT_TRUE(r.err.Message().starts_with(cases[i].err.substr(0, cases[i].err.size() - 1))) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), cases[i].err);
    }
  }
  auto reqs = stub.Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request is enough to look at, since each case sends the same arguments.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // The form is encoded like a query, in name order: "the code" becomes the+code.
  EXPECT_EQ(reqs[0].body,
            "client_id=velmor-cli&code=the+code&code_verifier=verif&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback");
}

// --- the browser flow ---------------------------------------------------------------------

// What the test's browser saw at the callback.
struct browserVisit {
  // Stays 0 when the visit fails before a reply, a value that no case expects.
  int status = 0;
  std::string body;
};

// Trusts the running portal's certificate directly, without the environment the program relies on,
// and offers a single key exchange group.
http::Client portalBrowser(const testportal::Portal& p) {
  http::ClientOptions o;
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(p.ServerCA().cert);
  o.tls.roots = pool;
  o.tls.groups = {"X25519MLKEM768"};
  o.timeout = 20s;
  return http::Client(o);
}

// Fetches a callback address with a plain client, as the listener there speaks HTTP on the
// loopback. A failed request is recorded and gives an empty visit.
browserVisit visit(const std::string& url) {
  auto resp = http::Client(http::ClientOptions{{}, 20s, {}, {}}).Get(url);
  if (resp.err) {
    ADD_FAILURE() << resp.err.Message();
    return {};
  }
  browserVisit v{resp.value.statusCode, ""};
  base::ReadAll(*resp.value.body, v.body);
  return v;
}

// Follows the portal's redirect to the callback, after letting edit change its address.
browserVisit followAuthorize(const testportal::Portal& p, const std::string& authorizeURL,
                             const std::function<std::string(std::string)>& edit = nullptr) {
  auto resp = portalBrowser(p).Get(authorizeURL);
  // A redirect is the only useful answer, denials included. Without one there is no callback
  // address to visit.
  if (resp.err || resp.value.statusCode != 302) {
    ADD_FAILURE() << "authorize: " << resp.err.Message() << " " << resp.value.statusCode;
    return {};
  }
  std::string location = resp.value.header.Get("Location");
  return visit(edit ? edit(location) : location);
}

// Returns the value already decoded, so redirect_uri comes back as a plain address that can be
// visited.
std::string queryValue(const std::string& url, const std::string& key) {
  return http::ParseURL(url).value.Query().Get(key);
}

TEST_F(AuthTest, BrowserSignInSavesTheIssuedKey) {
  auto& p = startPortal();
  stringWriter out;
  browserVisit stray, seen;
  std::string authorizeURL;
  authEnv e;
  e.out = &out;
  // Called by runAuthLogin in place of opening a browser. It stores what it saw in the locals
  // above, which are checked after the sign-in returns.
  e.browse = [&](const std::string& url) {
    authorizeURL = url;
    // Another path on the listener answers 404 and does not end the sign-in.
    std::string callback = queryValue(url, "redirect_uri");
    stray = visit(callback.substr(0, callback.rfind("/callback")) + "/favicon.ico");
    seen = followAuthorize(p, url);
  };
  // The trailing slash is deliberate: requests must work with it, and the saved address must keep
  // it.
  base::Error err = runAuthLogin(p.URL() + "/", e);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(seen.status, 200);
  EXPECT_NE(seen.body.find("You're logged in to the Velmor CLI"), std::string::npos);
  EXPECT_NE(seen.body.find("You can close this window and return to your terminal."), std::string::npos);
  EXPECT_EQ(out.text(), "Opening your browser to authenticate with Velmor...\n"
                        "If it doesn't open automatically, visit this URL:\n\n  " +
                            authorizeURL + "\n\nLogged in. API key saved to " + configFile().string() + "\n");

  auto cfg = loadVelmorAuthConfig();
  ASSERT_FALSE(cfg.err) << cfg.err.Message();
  EXPECT_TRUE(cfg.value.APIKey.starts_with("vk_test_"));
  auto keys = p.APIKeys();
  // The prefix alone would not prove where the key came from; it must be among those the portal
  // has issued.
  EXPECT_NE(std::find(keys.begin(), keys.end(), cfg.value.APIKey), keys.end());
  // The address is saved as it was given, slash included.
  EXPECT_EQ(cfg.value.PortalURL, p.URL() + "/");
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_EQ(modeOf(configFile().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(configFile().string() + ".tmp"));

  // What the portal saw: the seven keys and the verifier that matches the challenge.
  auto reqs = p.Requests();
  // The favicon request went to the program's listener, so it does not appear among the portal's.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/oauth/authorize");
  http::Values q = http::ParseQuery(reqs[0].query).value;
  EXPECT_EQ(q.Map().size(), 7u);
  EXPECT_EQ(q.Get("client_id"), "velmor-cli");
  EXPECT_EQ(q.Get("scope"), "cli");
  EXPECT_TRUE(q.Get("redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(reqs[1].path, "/oauth/token");
  http::Values f = http::ParseQuery(reqs[1].body).value;
  EXPECT_EQ(encoding::Base64URLEncode(net::SHA256(f.Get("code_verifier"))), q.Get("code_challenge"));
  // OAuth expects the token request to repeat the redirect address of the authorize request.
  EXPECT_EQ(f.Get("redirect_uri"), q.Get("redirect_uri"));
}

// Each case changes the portal's redirect before the browser follows it, so the program's listener
// has to notice the problem. The state is judged before the rest: a valid code with a forged state
// is refused, and so is an address cut at its first "&", which loses the state. An error without a
// description leaves empty parentheses in the message.
TEST_F(AuthTest, CallbackProblemsEndTheSignIn) {
  struct tc {
    std::string name;
    // Turns the portal's redirect into the address the browser visits.
    std::function<std::string(const std::string& location)> edit;
    int browserStatus;
    // The browser and the caller get different texts: the page says "invalid state" where the
    // returned error says "callback state mismatch".
    std::string browserText, err;
  } cases[] = {
      {"wrong state with a valid code",
       [](const std::string& loc) { return loc.substr(0, loc.find("state=")) + "state=forged"; }, 400,
       "invalid state\n", "callback state mismatch"},
      {"no state", [](const std::string& loc) { return loc.substr(0, loc.find('&')); }, 400, "invalid state\n",
       "callback state mismatch"},
      {"error without a description",
       [](const std::string& loc) {
         return loc.substr(0, loc.find('?')) + "?error=access_denied&state=" + queryValue(loc, "state");
       },
       200, "Authorization denied", "authorization denied: access_denied ()"},
      {"neither code nor error",
       [](const std::string& loc) { return loc.substr(0, loc.find('?')) + "?state=" + queryValue(loc, "state"); },
       400, "missing code\n", "callback missing code"},
  };
  auto& p = startPortal();
  // One portal serves all the cases, but each runAuthLogin call is a new sign-in with a state and
  // listener of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stringWriter out;
    browserVisit seen;
    authEnv e;
    e.out = &out;
    e.browse = [&](const std::string& url) { seen = followAuthorize(p, url, c.edit); };
    base::Error err = runAuthLogin(p.URL(), e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(seen.status, c.browserStatus);
    EXPECT_NE(seen.body.find(c.browserText), std::string::npos) << seen.body;
    // No case may save a key. They share one home, so a file written by an earlier case would be
    // noticed here as well.
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

TEST_F(AuthTest, PortalDenialCarriesItsReason) {
  testportal::Options o;
  // The portal still answers with a redirect, which now carries an error and its description
  // instead of a code, so followAuthorize works unchanged.
  o.denySignIns = true;
  auto& p = startPortal(o);
  stringWriter out;
  authEnv e;
  e.out = &out;
  e.browse = [&](const std::string& url) { followAuthorize(p, url); };
  base::Error err = runAuthLogin(p.URL(), e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "authorization denied: access_denied (The user denied the request)");
}

TEST_F(AuthTest, NoCallbackTimesOutAndClosesThePort) {
  stringWriter out;
  std::string callback;
  authEnv e;
  e.out = &out;
  // Short, because the test has to sit through the whole wait.
  e.wait = 200ms;
  // Notes the callback address but never visits it, so the sign-in can only end by its timeout.
  e.browse = [&](const std::string& url) { callback = queryValue(url, "redirect_uri"); };
  // The name need not resolve: without a callback there is no code, and so nothing to exchange
  // with the portal.
  base::Error err = runAuthLogin("https://portal.invalid", e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "timed out waiting for browser authorization");
  auto u = http::ParseURL(callback);
  ASSERT_FALSE(u.err);
  auto dial = net::DialTCP(u.value.DialAddr(), 2s);
  // A refused connection shows that the listener was closed when runAuthLogin returned; a port
  // still open would accept the dial.
  EXPECT_TRUE(net::IsConnRefused(dial.err)) << dial.err.Message();
}

TEST_F(AuthTest, FailedExchangeSavesNothing) {
  auto& p = startPortal();
  stringWriter out;
  authEnv e;
  e.out = &out;
  // The browser reaches the callback, but the portal cannot be reached for the exchange.
  e.browse = [&](const std::string& url) {
    // The order matters: the redirect needs a running portal, so the portal is stopped only after
    // the callback has been visited.
    followAuthorize(p, url);
    p.Stop();
  };
  base::Error err = runAuthLogin(p.URL(), e);
  ASSERT_TRUE(err);
  // Only the beginning is fixed, as the rest describes the connection failure.
  EXPECT_TRUE(err.Message().starts_with("exchange authorization code: request: ")) << err.Message();
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(AuthTest, EmptyPortalIsRefusedAtOnce) {
  bool browsed = false;
  authEnv e;
  e.browse = [&](const std::string&) { browsed = true; };
  // The missing address is refused before the browser hook is called.
  EXPECT_EQ(runAuthLogin("", e).Message(), "--portal-url is required");
  EXPECT_FALSE(browsed);
}

// --- --with-key ------------------------------------------------------------------------------

TEST_F(AuthTest, WithKeyReadsOneLine) {
  // At most 4096 bytes are used, and the cut comes before the trimming. In "cut before trimming",
  // 4094 letters and two blanks fill the limit, "tail" is dropped, and removing the blanks leaves
  // 4094 letters. Blanks around the key are accepted, while a blank or tab inside it is refused.
  struct tc {
    std::string name, input, key, err;
  } cases[] = {
      {"end of input without a line feed", "vk_abc", "vk_abc", ""},
      {"white space around", "  vk_abc \r\n", "vk_abc", ""},
      {"only the first line", "vk_first\nvk_second\n", "vk_first", ""},
      {"cut at 4096 bytes", std::string(5000, 'k'), std::string(4096, 'k'), ""},
      {"cut before trimming", std::string(4094, 'k') + "  tail", std::string(4094, 'k'), ""},
      {"empty", "", "", "no API key given"},
      {"blank line", "  \t \n", "", "no API key given"},
      {"inner blank", "vk_abc def\n", "", "that doesn't look like an API key (it contains spaces)"},
      {"inner tab", "vk_abc\tdef", "", "that doesn't look like an API key (it contains spaces)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file saved by the case before, which would otherwise break the check that a
    // refused key leaves no file.
    fs::remove_all(fs::path(dir) / "home/.velmor");
    stringWriter out;
    authEnv e;
    e.out = &out;
    stringReader in(c.input);
    // The false turns the prompt off, so the output holds nothing but the closing message.
    base::Error err = runAuthLoginWithKey("https://portal.example", in, false, e);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(savedKey(), c.key);
      EXPECT_EQ(out.text(), "Logged in. API key saved to " + configFile().string() + "\n");
      EXPECT_EQ(loadVelmorAuthConfig().value.PortalURL, "https://portal.example");
      EXPECT_EQ(modeOf(configFile()), 0600u);
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_FALSE(fs::exists(configFile()));
    }
  }
}

TEST_F(AuthTest, WithKeyPromptsAndKeepsTheOldFileOnFailure) {
  stringWriter out;
  authEnv e;
  e.out = &out;
  e.terminalFD = -1;  // no terminal to silence here
  stringReader first("vk_old\n");
  // The true asks for the prompt, which therefore stands before "Logged in." in the output.
  ASSERT_FALSE(runAuthLoginWithKey("https://p", first, true, e));
  EXPECT_TRUE(out.text().starts_with("Paste your API key (from the API Keys page) and press Enter: Logged in."));

  stringReader blank("has blank\n");
  EXPECT_TRUE(runAuthLoginWithKey("https://p", blank, true, e));
  // Delivers "vk_" and then an error. Unlike the end of input, which completes a line without a
  // line feed, an error discards what was read so far.
  stringReader broken("vk_", base::New("device gone"));
  EXPECT_EQ(runAuthLoginWithKey("https://p", broken, false, e).Message(), "read API key: device gone");
  // Neither the refused key nor the broken read may touch the file written by the first call.
  EXPECT_EQ(savedKey(), "vk_old");
}

}  // namespace
