// A handler that aborts its reply: the client must see the reply cut, over HTTP/1.1 and
// HTTP/2, never a whole one that merely ends early.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http/httptime.h"
#include "tests/platform/http/h2fixture.h"
#include "tests/platform/http/support.h"

namespace {

using namespace std::chrono_literals;

// Sends a header and the first bytes, then aborts; records whether a later write failed.
struct cutReply {
  std::atomic<bool> laterWriteFailed{false};
  http::HandlerFunc handler() {
    return [this](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      w.WriteString("partial");
      w.Flush();
      w.Abort();
      laterWriteFailed = w.WriteString("rest").err == http::ErrAborted() && w.Flush() == http::ErrAborted();
    };
  }
};

TEST(Abort, HTTP1ClosesTheConnectionWithoutTheLastChunk) {
  cutReply cut;
  testhttp::server srv(cut.handler());
  std::string raw = testhttp::rawExchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("7\r\npartial\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("0\r\n\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(cut.laterWriteFailed);

  auto r = testhttp::get(srv.base() + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  EXPECT_TRUE(r.err);
  // The server's own Date field, in the form clients parse.
  auto date = http::ParseHTTPTime(r.header.Get("Date"));
  ASSERT_TRUE(date) << r.header.Get("Date");
  EXPECT_LT(std::chrono::abs(*date - std::chrono::system_clock::now()), 60s);
}

TEST(Abort, BeforeAnythingWentOutNothingIsSent) {
  testhttp::server srv([](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.WriteString("buffered, never sent");
    w.Abort();
  });
  EXPECT_EQ(testhttp::rawExchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

TEST(Abort, HTTP2ResetsTheStream) {
  cutReply cut;
  h2test::H2Server srv(cut.handler());
  http::Transport t(h2test::ClientOptions());
  auto req = http::NewRequest("GET", srv.URL("/"));
  ASSERT_FALSE(req.err);
  auto resp = t.Do(std::move(req.value));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.protoMajor, 2);
  EXPECT_EQ(resp.value.statusCode, 200);
  std::string body;
  base::Error err = base::ReadAll(*resp.value.body, body);
  EXPECT_EQ(body, "partial");
  EXPECT_TRUE(err);
  EXPECT_TRUE(cut.laterWriteFailed);
}

}  // namespace
