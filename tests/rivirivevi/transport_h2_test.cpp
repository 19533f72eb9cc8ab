// The HTTP/2 rung's probe and carrier against a scripted HTTPS server: only a path that
// answers over HTTP/2 and echoes while the request is still open passes.
#include <gtest/gtest.h>

#include "rivirivevi/transport_https.h"
#include "tests/rivirivevi/fakehttpsconduit.h"
#include "wire/labels.h"

namespace fakehttps {
namespace {

using ms = std::chrono::milliseconds;

// Copies the request body back as it comes.
void echoBack(http::ResponseWriter& w, http::Request& r) {
  // Sending the headers before the first read lets the client see a 200 while its own request body
  // is still open. If the flush waited for the body to end, the reply would be held back like the
  // third refused case below.
  w.WriteHeader(200);
  w.Flush();
  uint8_t buf[256];
  for (;;) {
    base::IOResult n = r.body->Read(base::Bytes(buf, sizeof buf));
    // Bytes are written before n.err is looked at, so a read that returns its last bytes together
    // with the end still gets them echoed. A failed write or flush means the client has gone, and
    // the handler stops.
    if (n.n > 0 && (w.Write(base::ConstBytes(buf, n.n)).err || w.Flush())) return;
    if (n.err) return;
  }
}

void transports(FakeConduit& f, int status) {
  // The status is captured by value because the handler runs after this function has returned. The
  // body names h2 whatever the status is.
  f.Handle("GET", "/api/tunnel/transports",
           [status](http::ResponseWriter& w, http::Request&, const Seen&) { http::PlainError(w, "h2 sse meek", status); });
}

bool probe(FakeConduit& f) {
  auto client = f.Client();
  return rivirivevi::probeRequestStreaming(*client, f.BaseURL(), rivirivevi::probeLimits{ms(4000), ms(500)});
}

TEST(Probe, FullDuplexEchoPassesWhateverTheTransportsStatus) {
  FakeConduit fake(true);
  // A 404 that arrives over HTTP/2 is enough to go on to the echo, so the protocol of this answer
  // matters and its status does not.
  transports(fake, 404);
  fake.Handle("POST", "/api/tunnel/echo", [](http::ResponseWriter& w, http::Request& r, const Seen&) { echoBack(w, r); },
              true);
  EXPECT_TRUE(probe(fake));
  auto echo = fake.Requests("/api/tunnel/echo");
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].proto, 2);
  EXPECT_EQ(echo[0].header.Get("Content-Type"), "application/octet-stream");
}

TEST(Probe, EchoesThatDoNotStreamRefuseTheRung) {
  using Echo = std::function<void(http::ResponseWriter&, http::Request&)>;
  struct Case {
    std::string what;
    Echo echo;
  } cases[] = {
      {"other bytes",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(200);
         w.WriteString("velmor-h2-PROBE");
       }},
      {"fewer bytes, then the end",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(200);
         // Ten matching bytes and then the end of the body: a correct prefix must not count as a
         // full echo.
         w.WriteString(std::string(wire::kH2ProbePayload.substr(0, 10)));
       }},
      {"a reply held until the request ends",
       [](http::ResponseWriter& w, http::Request& r) {
         std::string all;
         // ReadAll returns only when the request body ends, so nothing is sent while the request
         // is open. The bytes are right in the end, but they come too late to show streaming.
         base::ReadAll(*r.body, all);
         w.WriteHeader(200);
         w.WriteString(all);
       }},
      {"a refusal", [](http::ResponseWriter& w, http::Request&) { http::PlainError(w, "no", 500); }},
  };
  for (const auto& c : cases) {
    FakeConduit fake(true);
    transports(fake, 200);
    // The case is captured by reference, which works because cases outlives the fake made anew in
    // each pass.
    fake.Handle("POST", "/api/tunnel/echo", [&c](http::ResponseWriter& w, http::Request& r, const Seen&) { c.echo(w, r); },
                true);
    EXPECT_FALSE(probe(fake)) << c.what;
  }
}

TEST(Probe, HTTP1AnswerRefusesWithoutTryingTheEcho) {
  // The second constructor argument turns HTTP/2 off, and both TLS and plain connections are
  // tried. The echo route would work here, so the empty request list shows that the probe stopped
  // at the first answer.
  for (bool tls : {true, false}) {
    FakeConduit fake(tls, false);
    transports(fake, 200);
    fake.Handle("POST", "/api/tunnel/echo", [](http::ResponseWriter& w, http::Request& r, const Seen&) { echoBack(w, r); },
                true);
    EXPECT_FALSE(probe(fake));
    EXPECT_TRUE(fake.Requests("/api/tunnel/echo").empty());
  }
  // Nobody there at all.
  auto client = FakeConduit(true).Client();
  EXPECT_FALSE(rivirivevi::probeRequestStreaming(*client, "https://127.0.0.1:1"));
}

TEST(H2Carrier, CarriesBothWaysAndClosesOnce) {
  FakeConduit fake(true);
  fake.Handle("POST", "/api/tunnel/h2", [](http::ResponseWriter& w, http::Request& r, const Seen&) { echoBack(w, r); },
              true);
  auto client = fake.Client();
  // The same canceller goes to the call and to the connection built from it.
  auto cancel = std::make_shared<http::Canceller>();
  auto req = http::NewRequest("POST", fake.BaseURL() + "/api/tunnel/h2?sid=x").value;
  auto [ex, err] = client->Open(std::move(req), http::CallOptions{{}, cancel});
  ASSERT_FALSE(err) << err.Message();
  // This returns while the request body is still open, because echoBack flushes its headers before
  // it reads anything.
  auto [resp, rerr] = ex->AwaitResponse();
  ASSERT_FALSE(rerr) << rerr.Message();
  rivirivevi::h2ClientConn c(client, cancel, std::move(ex), std::move(resp.body));

  ASSERT_FALSE(base::WriteString(c, "ping").err);
  std::string got(4, '\0');
  // ReadFull is needed because the echo may arrive in pieces, and a single Read could return fewer
  // than four bytes.
  ASSERT_FALSE(base::ReadFull(c, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), 4)).err);
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(c.RemoteAddr(), "tunnel-http");
  EXPECT_FALSE(c.SetDeadline(net::After(ms(1))));

  EXPECT_FALSE(c.Close());
  // A second Close must also report no error, so owners need not track whether it has been closed.
  EXPECT_FALSE(c.Close());
  uint8_t b[1];
  EXPECT_TRUE(c.Read(base::Bytes(b, 1)).err);
  EXPECT_TRUE(base::WriteString(c, "late").err);
}

}  // namespace
}  // namespace fakehttps
