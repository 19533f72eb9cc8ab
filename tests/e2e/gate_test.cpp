// `velmor http PORT --password …` from the outside: the visitor of the public hostname
// meets the password gate first, through the conduit and the tunnel, and only a visitor
// who proved the password reaches the service, without the gate's own credentials.
#include <gtest/gtest.h>

#include <regex>

#include "platform/http/reader.h"
#include "tests/e2e/targets.h"
#include "tests/rivirivevi/passwordbackends.h"

namespace e2e {
namespace {

constexpr const char* kPassword = "correct horse";
const testhttp::headerList kBrowser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};

std::string loginForm(const std::string& password, const std::string& next) {
  http::Values v;
  v.Set("password", password);
  v.Set("next", next);
  return v.Encode();
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testhttp::server>(testgate::upgradeEchoService);
    v_ = stack_.StartVelmor({"http", std::to_string(service_->port()), "--password", kPassword});
    auto online = WaitEvent(*v_, "status:online");
    ASSERT_TRUE(online) << Dump(*v_);
    online_ = *online;
    host_ = online_["hostname"];
  }

  testhttp::reply visit(const std::string& method, const std::string& path, const testhttp::headerList& h = {},
                        std::string body = "") {
    return Visitor(stack_, host_, method, path, h, std::move(body));
  }
  testhttp::reply login(const std::string& password, const std::string& next = "/") {
    return visit("POST", "/__velmor/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                 loginForm(password, next));
  }

  Stack stack_;
  std::unique_ptr<testhttp::server> service_;
  std::unique_ptr<Process> v_;
  json online_;
  std::string host_;
};

TEST_F(Gate, OnlyVisitorsWithThePasswordReachTheService) {
  EXPECT_EQ(online_["password_protected"], true);
  // The display shows the service, not the gate in front of it.
  EXPECT_EQ(online_["forward_to"], "localhost:" + std::to_string(service_->port()));
  EXPECT_TRUE(v_->WaitErr("password gate on 127.0.0.1:")) << Dump(*v_);

  // A browser gets the page, a script the Basic challenge; neither reaches the service.
  auto page = visit("GET", "/dash?tab=2", kBrowser);
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Password required</title>"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"next\" value=\"/dash?tab=2\""), std::string::npos) << page.body;
  EXPECT_EQ(page.header.Get("X-Seen-Path"), "");
  auto script = visit("GET", "/api/items");
  EXPECT_EQ(script.status, 401);
  EXPECT_EQ(script.header.Get("WWW-Authenticate"), "Basic realm=\"velmor\", charset=\"UTF-8\"");
  EXPECT_EQ(script.body, "This link is password protected.\n");

  auto wrong = login("wrong horse");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That password isn&#39;t right."), std::string::npos);
  EXPECT_EQ(wrong.header.Get("Set-Cookie"), "");

  // The right one: the cookie, then the service sees the public hostname and the
  // visitor's own cookies, never the gate's.
  auto in = login(kPassword, "/dash?tab=2");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header.Get("Location"), "/dash?tab=2");
  const std::string setCookie = in.header.Get("Set-Cookie");
  const std::regex attrs("__velmor_pw=([0-9a-f]{64}); Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(setCookie, m, attrs)) << setCookie;
  const std::string cookie = "__velmor_pw=" + m[1].str();
  auto byCookie = visit("GET", "/dash?tab=2", {{"Cookie", "theme=dark; " + cookie}});
  EXPECT_EQ(byCookie.status, 200);
  EXPECT_EQ(byCookie.body, "service");
  EXPECT_EQ(byCookie.header.Get("X-Seen-Path"), "/dash?tab=2");
  EXPECT_EQ(byCookie.header.Get("X-Seen-Host"), host_);
  EXPECT_EQ(byCookie.header.Get("X-Seen-Cookie"), "theme=dark");

  // Basic credentials with any user name pass, and stop at the gate.
  http::Request basic;
  basic.SetBasicAuth("ci", kPassword);
  auto byBasic = visit("GET", "/api/items", {{"Authorization", basic.header.Get("Authorization")}});
  EXPECT_EQ(byBasic.status, 200);
  EXPECT_EQ(byBasic.header.Get("X-Seen-Authorization"), "-");
  http::Request wrongBasic;
  wrongBasic.SetBasicAuth("ci", "wrong horse");
  EXPECT_EQ(visit("GET", "/api/items", {{"Authorization", wrongBasic.header.Get("Authorization")}}).status, 401);

  // A WebSocket (an echo protocol standing in) passes once the visitor is in.
  net::ConnPtr ws = Visit(stack_.visitorAddr);
  ASSERT_TRUE(ws);
  ws->SetDeadline(net::After(30s));
  base::WriteString(*ws, "GET /ws HTTP/1.1\r\nHost: " + host_ +
                            "\r\nConnection: Upgrade\r\nUpgrade: echo\r\nCookie: " + cookie + "\r\n\r\nping");
  base::BufferedReader br(*ws);
  auto switched = http::ReadResponse(br, "GET");
  ASSERT_FALSE(switched.err) << switched.err.Message();
  EXPECT_EQ(switched.value.statusCode, 101);
  EXPECT_EQ(ReadN(br, 4), "ping");
  base::WriteString(*ws, "pong");
  EXPECT_EQ(ReadN(br, 4), "pong");
  ws->Close();

  // Every exchange is reported with the status the visitor got.
  for (const std::string want :
       {"GET /dash?tab=2 401", "GET /api/items 401", "POST /__velmor/login 401", "POST /__velmor/login 303",
        "GET /dash?tab=2 200", "GET /api/items 200", "GET /ws 101"})
    EXPECT_TRUE(WaitRequest(*v_, want, 10s)) << want << "\n" << Dump(*v_);

  // Ten wrong passwords within the minute (one above, nine here): even the right one is
  // refused now. The cookie handed out before still works.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("wrong horse").status, 401) << i;
  auto blocked = login(kPassword);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_NE(blocked.body.find("Too many wrong passwords. Wait a minute and try again."), std::string::npos);
  EXPECT_EQ(blocked.header.Get("Set-Cookie"), "");
  EXPECT_EQ(visit("GET", "/", {{"Cookie", cookie}}).status, 200);

  // The service goes away: the gate answers for it.
  service_.reset();
  auto down = visit("GET", "/", {{"Cookie", cookie}});
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "The app behind this link isn't responding right now.\n");
  EXPECT_TRUE(v_->WaitErr("password gate: proxy to 127.0.0.1:")) << Dump(*v_);

  v_->Signal(SIGTERM);
  ExpectOrderlyEnd(stack_, *v_, host_);
}

}  // namespace
}  // namespace e2e
