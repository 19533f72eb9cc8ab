// The visitor password gate over loopback, in front of a service that reports what
// reached it.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/reader.h"
#include "platform/net/digest.h"
#include "rivirivevi/password.h"
#include "tests/platform/http/support.h"
#include "tests/rivirivevi/passwordbackends.h"

namespace {

using namespace std::chrono_literals;
using rivirivevi::passwordGate;

constexpr const char* kPassword = "hunter2";
// HMAC-SHA256(SHA-256("hunter2"), label): must never change, or every visitor's cookie
// from an earlier run stops working.
constexpr const char* kCookie = "6073d88e5c9cd19e178b3c2c8aec9da85f1b95f6b71f54805931b3892258b501";

// The Accept list names text/html, which is what earns a GET the HTML password page. The same
// header on HEAD or POST outside the login path still gets the Basic challenge.
const testhttp::headerList kBrowser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};

// Encoding through Values keeps bytes such as "&", "\t" or "\r\n" in next as form data, so the
// gate sees exactly the string a test passed in.
std::string formBody(const std::string& password, const std::string& next) {
  http::Values v;
  v.Set("password", password);
  v.Set("next", next);
  return v.Encode();
}

// gtest builds a fresh fixture for each test, so wrong passwords counted by one test's gate can't
// push another test over the failure limit.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = rivirivevi::newPasswordGate(kPassword, service_.addr());
    // The failure window on a clock the test moves.
    gate_->now = [this] { return passwordGate::clock::time_point(std::chrono::seconds(clock_.load())); };
    // The clock is replaced before the server starts, so no request is judged by real time and
    // nothing reads now while it is being assigned.
    auto started = rivirivevi::startPasswordGate(gate_);
    ASSERT_FALSE(started.err) << started.err.Message();
    started_ = started.value;
    base_ = "http://" + started_.addr;
  }
  // gtest runs this even after a failed ASSERT in SetUp, when server may still be null. Shutting
  // down here, before the members are destroyed, matters because the gate's clock lambda reads
  // clock_ through this.
  void TearDown() override {
    if (started_.server) started_.server->Shutdown(net::After(5s));
  }

  // The redirect is not followed: tests look at the 303 itself, with its Location and Set-Cookie.
  testhttp::reply login(const std::string& password, const std::string& next = "/") {
    return testhttp::fetch("POST", base_ + "/__velmor/login",
                           {{"Content-Type", "application/x-www-form-urlencoded"}}, formBody(password, next));
  }
  testhttp::reply get(const std::string& path, const testhttp::headerList& h = {}) {
    return testhttp::get(base_ + path, h);
  }

  // Requests without "Upgrade: echo" fall through to reportingService, so one backend serves both
  // the plain and the upgrade tests. It is declared first and so destroyed last, after the gate
  // that points at it.
  testhttp::server service_{testgate::upgradeEchoService};
  std::shared_ptr<passwordGate> gate_;
  rivirivevi::startedGate started_;
  std::string base_;
  // Seconds. Atomic because the test moves it while the running server may read it.
  std::atomic<int64_t> clock_{1000};
};

TEST_F(GateTest, BrowsersGetThePasswordPage) {
  // The query holds "&" and "<" so that the hidden next field has to be escaped. Unescaped, the
  // form would not post the original path back after login.
  auto r = get("/some/path?q=1&x=<y>", kBrowser);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  // With a challenge in the response, a browser would open its own credentials dialog instead of
  // showing the page.
  EXPECT_EQ(r.header.Get("WWW-Authenticate"), "");
  for (const char* part : {"<title>Password required</title>", "<meta name=\"robots\" content=\"noindex\">",
                           "This link is password protected", "Enter the password you were given to continue.",
                           "<form method=\"post\" action=\"/__velmor/login\">",
                           "<input type=\"hidden\" name=\"next\" value=\"/some/path?q=1&amp;x=&lt;y&gt;\">",
                           "name=\"password\" placeholder=\"Password\" autocomplete=\"current-password\" required "
                           "autofocus",
                           ">Continue</button>", "Shared with <a href="})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // No attempt has been made yet, so the page must not show the error it carries after a wrong
  // password.
  EXPECT_EQ(r.body.find("class=\"error\""), std::string::npos);

  // The login path itself, fetched by a browser, is just another page to protect.
  EXPECT_EQ(get("/__velmor/login", kBrowser).status, 401);
}

TEST_F(GateTest, ToolsGetABasicChallenge) {
  for (const testhttp::headerList& h : {testhttp::headerList{}, testhttp::headerList{{"Accept", "*/*"}},
                                        testhttp::headerList{{"Accept", "application/json"}}}) {
    auto r = get("/api", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Basic realm=\"velmor\", charset=\"UTF-8\"");
    EXPECT_EQ(r.body, "This link is password protected.\n");
  }
  auto head = testhttp::fetch("HEAD", base_ + "/", kBrowser);
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(head.header.Get("WWW-Authenticate"), "Basic realm=\"velmor\", charset=\"UTF-8\"");
  auto post = testhttp::fetch("POST", base_ + "/form", kBrowser, "a=1");
  EXPECT_EQ(post.status, 401);
  EXPECT_NE(post.header.Get("WWW-Authenticate"), "");
}

TEST_F(GateTest, LoginSetsTheCookieAndRedirects) {
  EXPECT_EQ(gate_->cookieValue, kCookie);
  // Cleaning drops "." and lets ".." cancel "x", so "/dash/./x/../board" becomes "/dash/board".
  // The query is carried over.
  auto r = login(kPassword, "/dash/./x/../board?tab=2");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/dash/board?tab=2");
  // 604800 seconds is 7 days (7 * 24 * 3600).
  EXPECT_EQ(r.header.Get("Set-Cookie"), std::string("__velmor_pw=") + kCookie +
                                            "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");

  // The cookie of this (or an earlier) run lets the visitor in.
  auto in = get("/dash", {{"Cookie", std::string("__velmor_pw=") + kCookie}});
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "service");
}

TEST_F(GateTest, LoginRedirectsOnlyWithinTheSite) {
  // Paths within the site are cleaned: ".." stops at the root and a trailing slash survives. The
  // rest falls back to "/". Browsers read a backslash as a slash and drop tabs, so
  // "/\\evil.example" and "/\t/evil.example" would lead to another host just like
  // "//evil.example", and a line break would end the Location field early.
  struct Case {
    std::string next, location;
  } cases[] = {
      {"/ok?x=1", "/ok?x=1"},
      {"/a//b/", "/a/b/"},
      {"/../../x", "/x"},
      {"", "/"},
      {"relative", "/"},
      {"https://evil.example/", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/x\\..\\..\\evil", "/"},
      {"/\t/evil.example", "/"},
      {"/\r\nSet-Cookie: x=1", "/"},
  };
  for (const Case& c : cases) {
    auto r = login(kPassword, c.next);
    EXPECT_EQ(r.status, 303) << c.next;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.next;
  }
}

TEST_F(GateTest, WrongPasswordsAndTheFailureWindow) {
  // The page after a failure keeps next, so a second, correct try still lands on "/after".
  auto wrong = login("hunter3", "/after");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That password isn&#39;t right."), std::string::npos);
  EXPECT_NE(wrong.body.find("value=\"/after\""), std::string::npos);
  EXPECT_EQ(wrong.header.Get("Set-Cookie"), "");
  EXPECT_EQ(login("hunter", "/").status, 401);  // a prefix is no match
  // An empty password counts as a failure too. It is the third at 1000 s, and the total of ten
  // below depends on it.
  EXPECT_EQ(login("", "/").status, 401);

  for (int i = 0; i < 7; ++i) {
    clock_ += 1;
    EXPECT_EQ(login("nope").status, 401);
  }
  // Ten wrong attempts within the minute: even the right password is refused, uncounted.
  auto blocked = login(kPassword);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_NE(blocked.body.find("Too many wrong passwords. Wait a minute and try again."), std::string::npos);
  EXPECT_EQ(blocked.header.Get("Set-Cookie"), "");
  EXPECT_EQ(login(kPassword).status, 429);

  // The first three failures were at 1000 s, the others at 1001-1007 s: just past a minute
  // after the first ones, fewer than ten remain.
  clock_ = 1060;
  // At 1060 the first three failures are exactly 60 s old and still count, so the window includes
  // its far edge.
  EXPECT_EQ(login(kPassword).status, 429);
  clock_ = 1061;
  // This also shows that refused attempts are not recorded: seven failures remain, and the three
  // refusals (two at 1007 s, one at 1060 s) would have made ten again.
  EXPECT_EQ(login(kPassword).status, 303);
}

TEST_F(GateTest, CredentialsOfTheGateNeverReachTheService) {
  // By cookie: the gate's cookie is taken out, the visitor's others and an unrelated
  // Authorization stay, and the service sees the public Host.
  auto byCookie = get("/x?y=1", {{"Host", "quiet-fox.velmor.dev"},
                                 {"Cookie", std::string("theme=dark; __velmor_pw=") + kCookie + "; sid=\"abc\""},
                                 {"Authorization", "Bearer app-token"},
                                 {"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_EQ(byCookie.status, 200);
  EXPECT_EQ(byCookie.header.Get("X-Seen-Path"), "/x?y=1");
  EXPECT_EQ(byCookie.header.Get("X-Seen-Host"), "quiet-fox.velmor.dev");
  // The quotes around abc are gone because the Cookie field is rebuilt from its parsed pairs, not
  // cut in place.
  EXPECT_EQ(byCookie.header.Get("X-Seen-Cookie"), "theme=dark; sid=abc");
  EXPECT_EQ(byCookie.header.Get("X-Seen-Authorization"), "Bearer app-token");
  EXPECT_EQ(byCookie.header.Get("X-Seen-Forwarded-For"), "203.0.113.7");

  auto onlyGateCookie = get("/", {{"Cookie", std::string("__velmor_pw=") + kCookie}});
  // The service reports "-" for an absent field, so the whole Cookie field must be removed rather
  // than left empty.
  EXPECT_EQ(onlyGateCookie.header.Get("X-Seen-Cookie"), "-");

  // By Basic credentials, any user name: the header is removed before the service.
  http::Request basic;
  // This request is never sent; it serves to build the Authorization value.
  basic.SetBasicAuth("anyone", kPassword);
  auto byBasic = get("/", {{"Authorization", basic.header.Get("Authorization")}});
  ASSERT_EQ(byBasic.status, 200);
  EXPECT_EQ(byBasic.header.Get("X-Seen-Authorization"), "-");

  http::Request wrongBasic;
  wrongBasic.SetBasicAuth("anyone", "hunter3");
  EXPECT_EQ(get("/", {{"Authorization", wrongBasic.header.Get("Authorization")}}).status, 401);
  // 64 characters is the length of a real cookie value, so the refusal has to come from the
  // content.
  EXPECT_EQ(get("/", {{"Cookie", std::string("__velmor_pw=") + std::string(64, '0')}}).status, 401);
  // With a valid cookie the login path is proxied like any other.
  auto loginPath = get("/__velmor/login", {{"Cookie", std::string("__velmor_pw=") + kCookie}});
  EXPECT_EQ(loginPath.status, 200);
  EXPECT_EQ(loginPath.header.Get("X-Seen-Path"), "/__velmor/login");
}

TEST_F(GateTest, BadLoginBodies) {
  auto tooBig = testhttp::fetch("POST", base_ + "/__velmor/login",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "password=" + std::string(70000, 'a'));
  // A body over the limit is a 400, not a 401: a form that can't be read is not treated as a wrong
  // password.
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.body, "bad request\n");
  auto badEscape = testhttp::fetch("POST", base_ + "/__velmor/login",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "password=%zz");
  EXPECT_EQ(badEscape.status, 400);
}

TEST_F(GateTest, AWebSocketPassesTheGate) {
  auto c = net::DialTCP(started_.addr, 5s);
  ASSERT_FALSE(c.err);
  // If the tunnel breaks, the reads below fail after 20 s instead of hanging the test.
  c.value->SetDeadline(net::After(20s));
  // "ping" travels in the same write as the request, ahead of the 101. Bytes that were read along
  // with the header must be handed on by each hop, or the echo never comes.
  base::WriteString(*c.value, std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
                                         "Cookie: __velmor_pw=") +
                                 kCookie + "\r\n\r\nping");
  // The response and the echo have to come from the same reader, since it may already have
  // buffered "ping" while parsing the header.
  base::BufferedReader br(*c.value);
  auto resp = http::ReadResponse(br, "GET");
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.statusCode, 101);
  std::string got(4, '\0');
  base::ReadFull(br, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), 4));
  EXPECT_EQ(got, "ping");
  // Closing this end gives the echo loop its end of input, so the connection is finished before
  // TearDown shuts the server down.
  c.value->Close();

  // Without the cookie the upgrade never reaches the service.
  std::string refused = testhttp::rawExchange(
      started_.addr, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n", "\r\n\r\n");
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
}

TEST(Gate, CookiesFollowThePassword) {
  EXPECT_EQ(rivirivevi::gateCookieValue(kPassword), kCookie);
  EXPECT_NE(rivirivevi::gateCookieValue("hunter3"), kCookie);
  // A SHA-256 result is 32 bytes, hence 64 hex digits, however short the password is.
  EXPECT_EQ(rivirivevi::gateCookieValue("x").size(), 64u);

  // A gate with a changed password refuses the old cookie.
  testhttp::server service(testgate::reportingService);
  auto gate = rivirivevi::newPasswordGate("new-password", service.addr());
  testhttp::server front(gate);
  EXPECT_EQ(testhttp::get(front.base() + "/", {{"Cookie", std::string("__velmor_pw=") + kCookie}}).status, 401);
}

TEST(Gate, TargetDownIsABadGateway) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  // Port 0 picks a free port; closing the listener then leaves an address where nothing answers.
  std::string dead = ln.value->Addr();
  ln.value->Close();
  auto started = rivirivevi::startGate(kPassword, dead);
  ASSERT_FALSE(started.err) << started.err.Message();
  // The valid cookie is needed to get as far as the target; without it the answer would be 401.
  auto r = testhttp::get("http://" + started.value.addr + "/", {{"Cookie", std::string("__velmor_pw=") + kCookie}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "The app behind this link isn't responding right now.\n");
  started.value.server->Shutdown(net::After(5s));
}

TEST(Gate, StripCookie) {
  // Besides removing each pair with the name, repeats included, the rebuild joins several Cookie
  // fields into one, drops quotes, and drops a piece without "=" such as "broken".
  struct Case {
    std::vector<std::string> fields;
    std::string want;  // "-" when no Cookie field is left
  } cases[] = {
      {{"__velmor_pw=x"}, "-"},
      {{"a=1; __velmor_pw=x; b=2"}, "a=1; b=2"},
      {{"a=1", "__velmor_pw=x; b=2"}, "a=1; b=2"},
      {{"__velmor_pw=x; __velmor_pw=y; c=\"q\""}, "c=q"},
      {{"broken; a=1"}, "a=1"},
  };
  for (const Case& c : cases) {
    http::Request r;
    // Add keeps each string as a separate Cookie field, which the third case relies on.
    for (const auto& f : c.fields) r.header.Add("Cookie", f);
    rivirivevi::stripCookie(r, "__velmor_pw");
    EXPECT_EQ(r.header.Values("Cookie").size(), c.want == "-" ? 0u : 1u);
    if (c.want != "-") {
      EXPECT_EQ(r.header.Get("Cookie"), c.want);
    }
  }
}

}  // namespace
