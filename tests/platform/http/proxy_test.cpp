// The reverse proxy: what the target receives, streamed replies, upgrades and failures.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/reader.h"
#include "platform/http/reverseproxy.h"
#include "tests/platform/http/support.h"
#include "tests/support/bytes.h"

namespace {

using namespace std::chrono_literals;

// A target that answers with what it received, as headers "X-Got-*".
void Echo(http::ResponseWriter& w, http::Request& r) {
  // The body is read to its end first because it goes back in a header, and the headers have to be
  // set before WriteString starts the reply.
  std::string body;
  base::ReadAll(*r.body, body);
  w.Headers().Set("X-Got-Method", r.method);
  w.Headers().Set("X-Got-Target", r.target);
  w.Headers().Set("X-Got-Host", r.host);
  // Only the names are joined, so "Host,Accept," would be a typical shape; the test searches this
  // string for a name, and a longer name containing it would match too.
  std::string names;
  for (const auto& f : r.header.Fields()) names += f.name + ",";
  w.Headers().Set("X-Got-Fields", names);
  w.Headers().Set("X-Got-Body", body);
  // Add keeps two separate Set-Cookie fields where a second Set would leave just "b=2"; the test
  // wants both, in this order.
  w.Headers().Add("Set-Cookie", "a=1");
  w.Headers().Add("Set-Cookie", "b=2");
  // Naming X-Hop in Connection makes it a hop-by-hop field of this reply, so the proxy has to drop
  // it.
  w.Headers().Set("Connection", "X-Hop");
  w.Headers().Set("X-Hop", "hidden");
  w.WriteString("echo");
}

// Builds a proxy with nothing but its target set, so failures take the default path. The target is
// a plain host and port as addr() returns it, without a scheme.
std::shared_ptr<http::ReverseProxy> ProxyTo(const std::string& target) {
  http::ReverseProxy::Options o;
  o.target = target;
  return std::make_shared<http::ReverseProxy>(o);
}

TEST(ReverseProxy, PassesTheRequestThrough) {
  testhttp::server target(Echo);
  testhttp::server proxy(ProxyTo(target.addr()));

  // The path and query carry escapes that decoding would change: "/a%2Fb/c" has two segments,
  // "/a/b/c" three. X-Private is hop-by-hop only because Connection names it, while
  // Proxy-Authorization has to be dropped without being named.
  auto r = testhttp::fetch("POST", proxy.base() + "/a%2Fb/c?x=1&y=%20", {
                                                                            {"Host", "public.example"},
                                                                            {"Connection", "X-Private"},
                                                                            {"X-Private", "drop me"},
                                                                            {"Proxy-Authorization", "Basic eA=="},
                                                                            {"X-Forwarded-For", "203.0.113.9"},
                                                                            {"Content-Type", "text/plain"},
                                                                        },
                           "payload");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo");
  EXPECT_EQ(r.header.Get("X-Got-Method"), "POST");
  EXPECT_EQ(r.header.Get("X-Got-Target"), "/a%2Fb/c?x=1&y=%20");
  // The target sees the Host the visitor sent, not the loopback address the proxy dials.
  EXPECT_EQ(r.header.Get("X-Got-Host"), "public.example");
  EXPECT_EQ(r.header.Get("X-Got-Body"), "payload");
  std::string fields = r.header.Get("X-Got-Fields");
  EXPECT_EQ(fields.find("X-Private"), std::string::npos) << fields;
  EXPECT_EQ(fields.find("Proxy-Authorization"), std::string::npos) << fields;
  EXPECT_NE(fields.find("X-Forwarded-For"), std::string::npos) << fields;
  // The reply's end-to-end fields come back, its hop-by-hop ones do not.
  EXPECT_EQ(r.header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // The target did send "hidden" here, so an empty value means that the field was removed on the
  // way back.
  EXPECT_EQ(r.header.Get("X-Hop"), "");
}

TEST(ReverseProxy, XForwardedFieldsAreNeitherAddedNorChanged) {
  testhttp::server target([](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("X-Got-XFF", r.header.Get("X-Forwarded-For"));
    w.Headers().Set("X-Got-XFH", r.header.Has("X-Forwarded-Host") ? "yes" : "no");
  });
  testhttp::server proxy(ProxyTo(target.addr()));
  auto none = testhttp::get(proxy.base() + "/");
  EXPECT_EQ(none.header.Get("X-Got-XFF"), "");
  EXPECT_EQ(none.header.Get("X-Got-XFH"), "no");
  auto given = testhttp::get(proxy.base() + "/", {{"X-Forwarded-For", "198.51.100.1"}});
  EXPECT_EQ(given.header.Get("X-Got-XFF"), "198.51.100.1");
}

TEST(ReverseProxy, StreamsTheReplyAsItComes) {
  // Declared before the servers because the handler holds a reference to it: locals are destroyed
  // in reverse order, so the signal outlives both servers.
  os::StopSignal firstSeen;
  testhttp::server target([&](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteString("data: first\n\n");
    // Sends the first event before the handler blocks; left in a buffer, it could not reach the
    // visitor until the handler returned.
    w.Flush();
    // The rest only once the visitor has the first event: a proxy that buffers the whole
    // reply would hang here.
    firstSeen.WaitFor(10s);
    w.WriteString("data: second\n\n");
  });
  testhttp::server proxy(ProxyTo(target.addr()));

  auto req = http::NewRequest("GET", proxy.base() + "/events");
  ASSERT_FALSE(req.err);
  auto resp = http::Client().Do(std::move(req.value));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  std::string got;
  uint8_t buf[256];
  // One Read may return just part of the event, so the loop goes on until its end marker is there.
  // Bytes are appended before the error is looked at, since a Read can return both, and the break
  // keeps a failed stream from looping forever.
  while (got.find("first\n\n") == std::string::npos) {
    base::IOResult r = resp.value.body->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  // Equality, not a search, also shows that the second event has not come along with the first.
  EXPECT_EQ(got, "data: first\n\n");
  // Has to come before the ReadAll below, which otherwise would sit waiting until the handler's
  // ten seconds ran out.
  firstSeen.Stop();
  std::string rest;
  base::ReadAll(*resp.value.body, rest);
  EXPECT_EQ(rest, "data: second\n\n");
}

// The handler declares 1234 bytes and writes none. A proxy that worked out the length from the
// empty body would send 0, so the raw bytes of the reply are searched for the original field.
TEST(ReverseProxy, HeadKeepsTheTargetsLength) {
  testhttp::server target([](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Length", "1234");
  });
  testhttp::server proxy(ProxyTo(target.addr()));
  std::string raw = testhttp::rawExchange(proxy.addr(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("Content-Length: 1234\r\n"), std::string::npos) << raw;
}

TEST(ReverseProxy, FailuresGoToTheErrorHandler) {
  // A port that was just free: nothing listens there.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  std::string dead = ln.value->Addr();
  ln.value->Close();

  // With no errorHandler set, the proxy answers a failed dial with 502 by itself.
  testhttp::server plain(ProxyTo(dead));
  EXPECT_EQ(testhttp::get(plain.base() + "/").status, 502);

  std::mutex mu;
  std::string seen;
  http::ReverseProxy::Options o;
  o.target = dead;
  o.errorHandler = [&](http::ResponseWriter& w, http::Request&, const base::Error& err) {
    {
      // The handler runs on a server task while the test reads the string from its own, hence the
      // lock. The message is stored before the reply is written, so it is there once get returns.
      std::lock_guard lk(mu);
      seen = err.Message();
    }
    http::PlainError(w, "down", 502);
  };
  testhttp::server custom(std::make_shared<http::ReverseProxy>(o));
  auto r = testhttp::get(custom.base() + "/x");
  EXPECT_EQ(r.status, 502);
  // PlainError ends the text with a line feed, which is why "down" comes back as "down\n".
  EXPECT_EQ(r.body, "down\n");
  std::lock_guard lk(mu);
  EXPECT_NE(seen.find("connection refused"), std::string::npos) << seen;
}

TEST(ReverseProxy, AReplyCutByTheTargetReachesTheVisitorCut) {
  // The target promises a chunked body, sends one chunk and hangs up.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(ln.err);
  std::shared_ptr<net::Listener> l = std::move(ln.value);
  os::Task target = os::Spawn("cut-target", [l] {
    auto c = l->Accept();
    if (c.err) return;
    // The request header is read up to its blank line before the reply goes out: closing a TCP
    // socket with unread input can reset the connection and destroy a reply still in flight.
    base::BufferedReader br(*c.value);
    std::string line;
    while (!br.ReadUntil('\n', line) && line != "\r\n") line.clear();
    // The chunk "5\r\nhello\r\n" is complete in itself, but the closing "0\r\n\r\n" is left out,
    // so the body counts as unfinished.
    base::WriteString(*c.value, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    c.value->Close();
  });
  testhttp::server proxy(ProxyTo(l->Addr()));
  auto r = testhttp::get(proxy.base() + "/");
  // Passed on as a whole reply, the visitor would take five bytes for the full content.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // The status and the five bytes have already been passed on, so the cut can only show as an
  // error while the body is read.
  EXPECT_TRUE(r.err);
  target.Join();
  l->Close();
}

// A target that switches to an echo protocol on "Upgrade: echo" and echoes every byte.
void UpgradeEcho(http::ResponseWriter& w, http::Request& r) {
  // Connection is a list and its tokens match in any case: "Upgrade" in the request satisfies
  // "upgrade" here.
  if (r.header.Get("Upgrade") != "echo" || !http::HeaderHasToken(r.header, "Connection", "upgrade")) {
    w.WriteHeader(400);
    return;
  }
  // From here on the handler owns the connection, so it writes the 101 itself and has to close it.
  auto hj = w.Hijack();
  if (hj.err) return;
  net::ConnPtr c = hj.value.conn;
  // The server may have read past the request header already. Those bytes are in buffered, not on
  // the connection, so they are echoed first, right behind the 101, and Copy handles what follows.
  base::WriteString(*c, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
                           hj.value.buffered);
  base::Copy(*c, *c);
  c->Close();
}

TEST(ReverseProxy, PassesAnUpgradeThrough) {
  testhttp::server target(UpgradeEcho);
  testhttp::server proxy(ProxyTo(target.addr()));

  auto c = net::DialTCP(proxy.addr(), 5s);
  ASSERT_FALSE(c.err);
  // Bounds both reads below, so that bytes lost on the way fail the test instead of hanging it.
  c.value->SetDeadline(net::After(20s));
  // Bytes right behind the request's header must not be lost on the way.
  base::WriteString(*c.value, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello");
  // The same buffered reader serves the response and the echoed bytes, since "hello" may already
  // lie in its buffer when ReadResponse returns.
  base::BufferedReader br(*c.value);
  auto resp = http::ReadResponse(br, "GET");
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.statusCode, 101);
  EXPECT_EQ(resp.value.header.Get("Upgrade"), "echo");
  EXPECT_EQ(testbytes::ReadN(br, 5), "hello");
  // A second round shows that the tunnel still carries bytes both ways after the early ones were
  // delivered.
  base::WriteString(*c.value, "again");
  EXPECT_EQ(testbytes::ReadN(br, 5), "again");
  c.value->Close();
}

}  // namespace
