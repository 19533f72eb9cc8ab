// The HTTP/2 client and transport against ServeH2 (and against the HTTP/1.1 server for
// the fallback) over TLS on loopback: exchanges, concurrency on one connection, full
// duplex, time limits, flow control, event streams beside posts, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/http/h2client.h"
#include "platform/http/transport.h"
#include "platform/net/digest.h"
#include "platform/net/wrappedconn.h"
#include "platform/net/x509.h"
#include "tests/platform/http/h2fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace h2test;

// Messages handed from the /send handler to the /stream handler.
class Hub {
 public:
  void Push(std::string m) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(m));
    cv_.notify_all();
  }
  // Empty once closed.
  std::string Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return {};
    std::string m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// What the handlers share with a test.
struct World {
  Gate gate;      // handlers that wait, wait for this
  Count entered;  // handlers that reached their wait
  Count taken;    // bytes the /pattern handler's writes have returned
  Hub hub;
};

// Declared after the servers, so that it runs first: no handler is left waiting.
struct Release {
  World& w;
  ~Release() {
    w.gate.Open();
    w.hub.Close();
  }
};

std::string ReadBody(http::Request& r) {
  std::string body;
  base::ReadAll(*r.body, body);
  return body;
}

http::HandlerFunc Routes(World& w) {
  return [&w](http::ResponseWriter& rw, http::Request& r) {
    const std::string& p = r.url.path;
    if (p == "/info") {
      std::string body = ReadBody(r);
      size_t certs = r.tls ? r.tls->peerCertificates.size() : 0;
      rw.Headers().Set("X-Echo", r.header.Get("X-Test"));
      rw.WriteHeader(201);
      rw.WriteString(base::Sprintf("%s %s major=%d len=%d certs=%d host=%s body=%s", r.method, r.proto,
                                  r.protoMajor, r.contentLength, certs, r.host, body));
    } else if (p == "/echo") {
      rw.Flush();  // the header goes before any body byte has arrived
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        base::IOResult n = r.body->Read(buf);
        if (n.n > 0 && rw.Write(base::ConstBytes(buf.data(), n.n)).err) return;
        if (n.err) return;
      }
    } else if (p == "/hash") {
      rw.WriteString(net::SHA256(ReadBody(r)));
    } else if (p == "/pattern") {
      size_t n = std::stoul(r.url.Query().Get("n"));
      std::string data = Pattern(n, 7);
      for (size_t off = 0; off < n; off += 16 * 1024) {
        size_t len = std::min<size_t>(16 * 1024, n - off);
        if (rw.WriteString(std::string_view(data).substr(off, len)).err) return;
        w.taken.Add(static_cast<int64_t>(len));
      }
    } else if (p == "/hang") {
      w.entered.Add(1);
      w.gate.Wait();
      rw.WriteString("late");
    } else if (p == "/trickle") {
      rw.Flush();
      w.entered.Add(1);
      w.gate.Wait();
    } else if (p == "/sink") {
      rw.Flush();
      w.entered.Add(1);
      w.gate.Wait();
      rw.WriteString(net::SHA256(ReadBody(r)));
    } else if (p == "/barrier") {
      w.entered.Add(1);
      w.entered.WaitAtLeast(std::stoi(r.url.Query().Get("n")));
      rw.WriteString("all here");
    } else if (p == "/stream") {
      rw.Headers().Set("Content-Type", "text/event-stream");
      rw.Flush();
      for (;;) {
        std::string m = w.hub.Pop();
        if (m.empty() || m == "bye") return;
        if (rw.WriteString("data: " + m + "\n\n").err || rw.Flush()) return;
      }
    } else if (p == "/send") {
      w.hub.Push(ReadBody(r));
      rw.WriteHeader(204);
    } else {
      http::PlainError(rw, "404 page not found", 404);
    }
  };
}

http::Request NewReq(const std::string& method, const std::string& url, std::string body = "") {
  auto r = http::NewRequest(method, url, std::move(body));
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.value;
}

// An HTTP/2 connection of our own, for what the transport keeps hidden.
std::shared_ptr<http::H2ClientConn> DialH2(const H2Server& srv, http::H2ClientOptions opts = {}) {
  http::TransportOptions o = ClientOptions();
  o.tls.nextProtos = {"h2"};
  std::string addr = srv.URL("").substr(std::string("https://").size());
  auto tc = net::DialTLS(addr, o.tls, 10s);
  EXPECT_FALSE(tc.err) << tc.err.Message();
  if (tc.err) return nullptr;
  EXPECT_EQ(tc.value->State().alpn, "h2");
  auto c = http::H2ClientConn::New(tc.value, tc.value->State(), opts);
  EXPECT_FALSE(c.err) << c.err.Message();
  return c.value;
}

TEST(H2, ExchangesCarryMethodHeadersBodiesAndVersion) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the start of the body
  } cases[] = {
      {"GET", "/info", "", 201, "GET HTTP/2.0 major=2 len=0 certs=1 host=127.0.0.1:"},
      {"POST", "/info", "a=1&b=2", 201, "POST HTTP/2.0 major=2 len=7 certs=1"},
      {"PUT", "/info", "", 201, "PUT HTTP/2.0 major=2 len=0"},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request req = NewReq(c.method, srv.URL(c.path), c.body);
    req.header.Set("X-Test", "v-" + c.method);
    auto resp = t.Do(std::move(req));
    ASSERT_FALSE(resp.err) << resp.err.Message();
    EXPECT_EQ(resp.value.statusCode, c.status);
    EXPECT_EQ(resp.value.proto, "HTTP/2.0");
    EXPECT_EQ(resp.value.protoMajor, 2);
    ASSERT_TRUE(resp.value.tls);
    EXPECT_EQ(resp.value.tls->alpn, "h2");
    std::string body = ReadAll(*resp.value.body);
    EXPECT_EQ(body.substr(0, c.want.size()), c.want) << body;
    if (c.status == 201) {
      EXPECT_EQ(resp.value.status, "201 Created");
      EXPECT_EQ(resp.value.header.Get("X-Echo"), "v-" + c.method);
      if (!c.body.empty()) {
        EXPECT_NE(body.find("body=" + c.body), std::string::npos) << body;
      }
    }
  }
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(H2, ConcurrentRequestsShareOneConnection) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  constexpr int kN = 6;
  // Each handler answers only once all of them are running: a client that sent them
  // one after another would never finish.
  std::vector<std::string> got(kN);
  std::vector<os::Task> tasks;
  for (int i = 0; i < kN; i++) {
    tasks.push_back(os::Spawn("h2test-req", [&, i] {
      auto resp = t.Get(srv.URL("/barrier?n=" + std::to_string(kN)));
      if (resp.err) {
        got[i] = resp.err.Message();
        return;
      }
      got[i] = ReadAll(*resp.value.body);
    }));
  }
  for (auto& task : tasks) task.Join();
  for (int i = 0; i < kN; i++) EXPECT_EQ(got[i], "all here") << i;
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(H2, FullDuplexEchoWhileTheRequestIsOpen) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  auto ex = t.Open(NewReq("POST", srv.URL("/echo")));
  ASSERT_FALSE(ex.err) << ex.err.Message();
  auto resp = ex.value->AwaitResponse();  // before any body byte is written
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.statusCode, 200);
  EXPECT_EQ(resp.value.protoMajor, 2);
  for (std::string chunk : {"first", "and the second, longer one", "3"}) {
    base::IOResult wr = base::WriteString(ex.value->Body(), chunk);
    ASSERT_FALSE(wr.err) << wr.err.Message();
    EXPECT_EQ(ReadN(*resp.value.body, chunk.size()), chunk);
  }
  ASSERT_FALSE(ex.value->Body().Close());
  EXPECT_EQ(ReadAll(*resp.value.body), "");  // the server ends once the body has
  EXPECT_TRUE(base::Is(base::WriteString(ex.value->Body(), "x").err, base::ErrClosedPipe()));
}

// Small windows both ways, so that both directions run into flow control while the
// server reads and writes at once.
TEST(H2, LargeDuplexStreamUnderSmallWindows) {
  World w;
  http::H2ServerOptions so;
  so.streamWindow = 64 * 1024;
  H2Server srv(Routes(w), so);
  Release release{w};
  http::TransportOptions o = ClientOptions();
  o.streamWindow = 64 * 1024;
  http::Transport t(o);
  auto ex = t.Open(NewReq("POST", srv.URL("/echo")));
  ASSERT_FALSE(ex.err) << ex.err.Message();
  auto resp = ex.value->AwaitResponse();
  ASSERT_FALSE(resp.err) << resp.err.Message();
  const std::string data = Pattern(4 << 20, 3);
  base::Error writeErr;
  os::Task writer = os::Spawn("h2test-write", [&] {
    for (size_t off = 0; off < data.size() && !writeErr; off += 10000)
      writeErr = base::WriteString(ex.value->Body(), std::string_view(data).substr(off, 10000)).err;
    ex.value->Body().Close();
  });
  std::string echoed = ReadAll(*resp.value.body);
  writer.Join();
  EXPECT_FALSE(writeErr) << writeErr.Message();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}

TEST(H2, LargeBodiesBothWays) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  const std::string data = Pattern(8 << 20, 11);
  for (bool knownLength : {true, false}) {
    SCOPED_TRACE(knownLength ? "with length" : "length unknown");
    http::Request req = NewReq("POST", srv.URL("/hash"));
    req.SetBody(std::shared_ptr<base::Reader>(http::StringBody(data)),
                knownLength ? static_cast<int64_t>(data.size()) : -1);
    auto resp = t.Do(std::move(req));
    ASSERT_FALSE(resp.err) << resp.err.Message();
    EXPECT_TRUE(ReadAll(*resp.value.body) == net::SHA256(data));
  }
  auto resp = t.Get(srv.URL("/pattern?n=" + std::to_string(8 << 20)));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_TRUE(net::SHA256(ReadAll(*resp.value.body)) == net::SHA256(Pattern(8 << 20, 7)));
}

// A body of known length goes in large pieces: a reader that gives a few bytes at a time
// must still arrive whole, and one that ends before its declared length fails the call.
TEST(H2, KnownLengthBodiesFromPiecemealReaders) {
  using testbytes::Trickle;
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  const std::string data = Pattern(600 * 1024 + 123, 5);

  http::Request whole = NewReq("POST", srv.URL("/hash"));
  whole.SetBody(std::make_shared<Trickle>(data, 1000), static_cast<int64_t>(data.size()));
  auto resp = t.Do(std::move(whole));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_TRUE(ReadAll(*resp.value.body) == net::SHA256(data));

  http::Request shortBody = NewReq("POST", srv.URL("/hash"));
  shortBody.SetBody(std::make_shared<Trickle>(data, 1000), static_cast<int64_t>(data.size()) + 1);
  auto failed = t.Do(std::move(shortBody));
  ASSERT_TRUE(failed.err);
  EXPECT_NE(failed.err.Message().find("with Body length " + std::to_string(data.size())), std::string::npos)
      << failed.err.Message();
}

// While stopped, the server's connections take no bytes: a peer that has stopped reading.
class Stopper {
 public:
  void Set(bool stopped) {
    std::lock_guard lk(mu_);
    stopped_ = stopped;
    cv_.notify_all();
  }
  void WaitGo() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class StoppableConn : public net::WrappedConn {
 public:
  StoppableConn(net::ConnPtr c, std::shared_ptr<Stopper> s) : WrappedConn(std::move(c)), stop_(std::move(s)) {}
  base::IOResult Read(base::Bytes p) override {
    stop_->WaitGo();
    return Inner().Read(p);
  }

 private:
  std::shared_ptr<Stopper> stop_;
};

// A body write can be held inside the write to a connection that takes nothing more; the
// call's deadline and its cancelling still end it.
TEST(H2, WritesToAStoppedPeerEndByDeadlineOrCancel) {
  World w;
  http::H2ServerOptions so;
  so.streamWindow = 1u << 30;  // no flow control in the way: only the connection holds the bytes
  auto stopper = std::make_shared<Stopper>();
  H2Server srv(Routes(w), so, [stopper](net::ConnPtr raw) { return std::make_shared<StoppableConn>(raw, stopper); });
  Release release{w};
  struct Restart {
    std::shared_ptr<Stopper> s;
    ~Restart() { s->Set(false); }
  } restart{stopper};
  http::Transport t(ClientOptions());
  const std::string big(64 << 20, 'x');  // far more than the socket buffers hold

  ASSERT_FALSE(t.Get(srv.URL("/info")).err);
  stopper->Set(true);
  auto started = std::chrono::steady_clock::now();
  http::Request req = NewReq("POST", srv.URL("/hash"), big);
  auto timedOut = t.Do(std::move(req), http::CallOptions{net::After(500ms), nullptr});
  ASSERT_TRUE(timedOut.err);
  EXPECT_TRUE(base::IsTimeout(timedOut.err)) << timedOut.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  stopper->Set(false);
  ASSERT_FALSE(t.Get(srv.URL("/info")).err);
  stopper->Set(true);
  auto cancel = std::make_shared<http::Canceller>();
  auto ex = t.Open(NewReq("POST", srv.URL("/sink")), http::CallOptions{{}, cancel});
  ASSERT_FALSE(ex.err) << ex.err.Message();
  Count written;
  base::Error writeErr;
  os::Task writer = os::Spawn("h2test-write", [&] {
    for (size_t off = 0; off < big.size(); off += 1 << 20) {
      base::IOResult r = ex.value->Body().Write(base::AsBytes(std::string_view(big).substr(off, 1 << 20)));
      if (r.err) {
        writeErr = r.err;
        break;
      }
      written.Add(static_cast<int64_t>(r.n));
    }
    written.Add(int64_t{1} << 40);
  });
  // Time for the writer to fill the connection's buffers and stick; a cancel that comes
  // sooner only tests less.
  std::this_thread::sleep_for(300ms);
  cancel->Cancel();
  EXPECT_TRUE(written.WaitAtLeast(int64_t{1} << 40)) << "the write did not end";
  writer.Join();
  EXPECT_TRUE(writeErr) << "the whole body was taken by a stopped peer";
}

TEST(H2, TimeLimitsEndOnlyTheirOwnStream) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::TransportOptions o = ClientOptions();
  o.responseHeaderTimeout = 300ms;
  http::Transport t(o);
  http::Transport unlimited(ClientOptions());
  {
    auto warm = unlimited.Get(srv.URL("/info"));  // the connection exists before the clocks start
    ASSERT_FALSE(warm.err) << warm.err.Message();
  }

  auto r1 = t.Get(srv.URL("/hang"));
  ASSERT_TRUE(r1.err);
  EXPECT_TRUE(base::IsTimeout(r1.err));
  EXPECT_NE(r1.err.Message().find("read response: timeout awaiting response headers"), std::string::npos)
      << r1.err.Message();

  http::CallOptions soon;
  soon.deadline = net::After(300ms);
  auto r2 = unlimited.Get(srv.URL("/hang"), soon);
  ASSERT_TRUE(r2.err);
  EXPECT_TRUE(base::IsTimeout(r2.err));
  EXPECT_NE(r2.err.Message().find("client timeout exceeded"), std::string::npos) << r2.err.Message();

  // The header arrives, the body never does: the deadline ends the read.
  http::CallOptions later;
  later.deadline = net::After(1s);
  auto r3 = unlimited.Get(srv.URL("/trickle"), later);
  ASSERT_FALSE(r3.err) << r3.err.Message();
  std::string rest;
  base::Error e = base::ReadAll(*r3.value.body, rest);
  EXPECT_TRUE(base::IsTimeout(e)) << e.Message();

  auto after = unlimited.Get(srv.URL("/info"));
  ASSERT_FALSE(after.err) << after.err.Message();
  EXPECT_EQ(after.value.statusCode, 201);
  EXPECT_EQ(srv.Accepted(), 2);  // one connection per transport, both still up
}

// A response nobody reads fills its own stream window and stops there; the other
// streams of the connection go on.
TEST(H2, SlowResponseReaderHoldsOnlyItsOwnStream) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::TransportOptions o = ClientOptions();
  o.streamWindow = 64 * 1024;
  http::Transport t(o);
  constexpr size_t kSize = 4 << 20;
  auto big = t.Get(srv.URL("/pattern?n=" + std::to_string(kSize)));
  ASSERT_FALSE(big.err) << big.err.Message();
  ASSERT_TRUE(w.taken.WaitAtLeast(48 * 1024));
  for (int i = 0; i < 5; i++) {
    auto small = t.Get(srv.URL("/info"));
    ASSERT_FALSE(small.err) << small.err.Message();
    EXPECT_EQ(small.value.statusCode, 201);
    ReadAll(*small.value.body);
  }
  EXPECT_LE(w.taken.Get(), 64 * 1024);
  EXPECT_TRUE(net::SHA256(ReadAll(*big.value.body)) == net::SHA256(Pattern(kSize, 7)));
  EXPECT_EQ(srv.Accepted(), 1);
}

// The same the other way: a handler that does not read its request body holds up only
// the writer of that body.
TEST(H2, SlowRequestReaderHoldsOnlyItsOwnStream) {
  World w;
  http::H2ServerOptions so;
  so.streamWindow = 64 * 1024;
  H2Server srv(Routes(w), so);
  Release release{w};
  http::Transport t(ClientOptions());
  auto ex = t.Open(NewReq("POST", srv.URL("/sink")));
  ASSERT_FALSE(ex.err) << ex.err.Message();
  auto resp = ex.value->AwaitResponse();
  ASSERT_FALSE(resp.err) << resp.err.Message();
  const std::string data = Pattern(1 << 20, 5);
  Count written;
  os::Task writer = os::Spawn("h2test-write", [&] {
    for (size_t off = 0; off < data.size(); off += 16 * 1024) {
      if (base::WriteString(ex.value->Body(), std::string_view(data).substr(off, 16 * 1024)).err) return;
      written.Add(16 * 1024);
    }
    ex.value->Body().Close();
  });
  ASSERT_TRUE(written.WaitAtLeast(48 * 1024));
  for (int i = 0; i < 5; i++) {
    auto small = t.Get(srv.URL("/info"));
    ASSERT_FALSE(small.err) << small.err.Message();
    ReadAll(*small.value.body);
  }
  EXPECT_LE(written.Get(), 64 * 1024);
  w.gate.Open();
  writer.Join();
  EXPECT_EQ(written.Get(), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(ReadAll(*resp.value.body) == net::SHA256(data));
}

// ServeH2 or the HTTP/1.1 server, for checks that must hold on either protocol.
struct EitherServer {
  EitherServer(bool h2, http::HandlerFunc h) {
    if (h2) s2 = std::make_unique<H2Server>(std::move(h));
    else s1 = std::make_unique<H1Server>(std::move(h));
  }
  std::string URL(const std::string& path) const { return s2 ? s2->URL(path) : s1->URL(path); }

  std::unique_ptr<H2Server> s2;
  std::unique_ptr<H1Server> s1;
};

// The event-stream carrier's pattern: one long GET that streams events while POSTs
// come and go, on HTTP/2 (one connection) and on HTTP/1.1 (a connection each).
TEST(Transport, EventStreamAlongsideConcurrentPosts) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    World w;
    EitherServer srv(h2, Routes(w));
    Release release{w};
    http::TransportOptions o = ClientOptions();
    o.responseHeaderTimeout = 10s;
    http::Transport t(o);

    http::Request get = NewReq("GET", srv.URL("/stream"));
    get.header.Set("Accept", "text/event-stream");
    auto stream = t.Do(std::move(get));
    ASSERT_FALSE(stream.err) << stream.err.Message();
    EXPECT_EQ(stream.value.protoMajor, h2 ? 2 : 1);
    EXPECT_EQ(stream.value.header.Get("Content-Type"), "text/event-stream");
    base::BufferedReader lines(*stream.value.body);
    auto nextEvent = [&] {
      std::string line;
      for (;;) {
        line.clear();
        if (base::Error e = lines.ReadUntil('\n', line)) return "error: " + e.Message();
        if (line != "\n") return line;
      }
    };

    for (int round = 0; round < 3; round++) {
      std::vector<os::Task> posts;
      std::vector<int> status(3, 0);
      for (int i = 0; i < 3; i++) {
        posts.push_back(os::Spawn("h2test-post", [&, i] {
          auto r = t.Post(srv.URL("/send"), "application/octet-stream", base::Sprintf("m%d-%d", round, i));
          if (!r.err) status[i] = r.value.statusCode;
        }));
      }
      for (auto& p : posts) p.Join();
      EXPECT_EQ(status, std::vector<int>(3, 204));
      std::set<std::string> events;
      for (int i = 0; i < 3; i++) events.insert(nextEvent());
      std::set<std::string> want;
      for (int i = 0; i < 3; i++) want.insert(base::Sprintf("data: m%d-%d\n", round, i));
      EXPECT_EQ(events, want);
    }
    auto bye = t.Post(srv.URL("/send"), "text/plain", "bye");
    ASSERT_FALSE(bye.err) << bye.err.Message();
    std::string rest;
    EXPECT_FALSE(base::ReadAll(lines, rest));
    EXPECT_EQ(rest, "\n");  // the blank line after the last event, then the end
    if (h2) {
      EXPECT_EQ(srv.s2->Accepted(), 1);
    }
  }
}

TEST(Transport, FallsBackToHTTP1WhenTheServerOffersOnlyIt) {
  World w;
  H1Server srv(Routes(w));
  Release release{w};
  http::TransportOptions o = ClientOptions();
  o.responseHeaderTimeout = 300ms;
  http::Transport t(o);

  http::Request req = NewReq("POST", srv.URL("/info"), "x=y");
  req.header.Set("X-Test", "one");
  auto resp = t.Do(std::move(req));
  ASSERT_FALSE(resp.err) << resp.err.Message();
  EXPECT_EQ(resp.value.proto, "HTTP/1.1");
  EXPECT_EQ(resp.value.protoMajor, 1);
  EXPECT_EQ(resp.value.statusCode, 201);
  EXPECT_EQ(resp.value.header.Get("X-Echo"), "one");
  EXPECT_EQ(ReadAll(*resp.value.body).substr(0, 33), "POST HTTP/1.1 major=1 len=3 certs");

  auto slow = t.Get(srv.URL("/hang"));  // the header limit holds on HTTP/1.1 too
  ASSERT_TRUE(slow.err);
  EXPECT_TRUE(base::IsTimeout(slow.err)) << slow.err.Message();

  auto ex = t.Open(NewReq("POST", srv.URL("/echo")));
  ASSERT_TRUE(ex.err);
  EXPECT_TRUE(base::Is(ex.err, http::ErrDuplexNeedsHTTP2())) << ex.err.Message();
}

// Closing the connection wakes a wait for a header, a body read and a body write that
// is held up by flow control.
TEST(H2, ClosingTheConnectionWakesEveryWaiter) {
  World w;
  http::H2ServerOptions so;
  so.streamWindow = 64 * 1024;
  H2Server srv(Routes(w), so);
  Release release{w};
  auto conn = DialH2(srv);
  ASSERT_TRUE(conn);

  base::Error headerErr, readErr, writeErr;
  os::Task header = os::Spawn("h2test-hdr", [&] {
    auto r = conn->Do(NewReq("GET", srv.URL("/hang")));
    headerErr = r.err ? r.err : base::New("got a response");
  });
  auto trickle = conn->Do(NewReq("GET", srv.URL("/trickle")));
  ASSERT_FALSE(trickle.err) << trickle.err.Message();
  os::Task reader = os::Spawn("h2test-read", [&] {
    std::string out;
    readErr = base::ReadAll(*trickle.value.body, out);
  });
  auto sink = conn->Open(NewReq("POST", srv.URL("/sink")));
  ASSERT_FALSE(sink.err) << sink.err.Message();
  Count written;
  os::Task writer = os::Spawn("h2test-write", [&] {
    std::string chunk(16 * 1024, 'z');
    for (;;) {
      base::IOResult r = base::WriteString(sink.value->Body(), chunk);
      if (r.err) {
        writeErr = r.err;
        return;
      }
      written.Add(static_cast<int64_t>(r.n));
    }
  });
  ASSERT_TRUE(w.entered.WaitAtLeast(3));  // every handler is waiting
  ASSERT_TRUE(written.WaitAtLeast(48 * 1024));

  conn->Close();
  header.Join();
  reader.Join();
  writer.Join();
  for (const base::Error* e : {&headerErr, &readErr, &writeErr}) {
    ASSERT_TRUE(*e);
    EXPECT_TRUE(base::Is(*e, net::ErrClosed())) << e->Message();
  }
  EXPECT_FALSE(conn->CanTakeRequest());
  EXPECT_TRUE(base::Is(conn->Do(NewReq("GET", srv.URL("/info"))).err, http::ErrH2ConnUnusable()));
}

// Canceling a call ends its wait on either protocol, as closing a polling carrier must.
TEST(Transport, CancelEndsAWaitingCall) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    World w;
    EitherServer srv(h2, Routes(w));
    Release release{w};
    http::Transport t(ClientOptions());
    http::CallOptions call;
    call.cancel = std::make_shared<http::Canceller>();
    os::Task canceller = os::Spawn("h2test-cancel", [&] {
      w.entered.WaitAtLeast(1);
      call.cancel->Cancel();
    });
    auto r = t.Get(srv.URL("/hang"), call);
    canceller.Join();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(base::Is(r.err, http::ErrCanceled())) << r.err.Message();
    EXPECT_TRUE(base::Is(t.Get(srv.URL("/info"), call).err, http::ErrCanceled()));
  }
}

// What a server's graceful stop relies on: busy while any request runs, idle after the last.
TEST(H2, ServerReportsBusyAndIdle) {
  World w;
  std::mutex mu;
  std::vector<bool> seen;
  Count idle;
  http::H2ServerOptions so;
  so.onIdle = [&](bool now) {
    std::lock_guard lk(mu);
    seen.push_back(now);
    if (now) idle.Add(1);
  };
  H2Server srv(Routes(w), so);
  Release release{w};
  http::Transport t(ClientOptions());
  auto hang = t.Get(srv.URL("/trickle"));
  ASSERT_FALSE(hang.err) << hang.err.Message();
  auto quick = t.Get(srv.URL("/info"));  // starts and ends while /trickle is running
  ASSERT_FALSE(quick.err) << quick.err.Message();
  ReadAll(*quick.value.body);
  w.gate.Open();
  ReadAll(*hang.value.body);
  ASSERT_TRUE(idle.WaitAtLeast(1));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// A server that drops the connection fails the reads in progress; the next request
// gets a new connection.
TEST(Transport, ReplacesAConnectionTheServerDropped) {
  World w;
  H2Server srv(Routes(w));
  Release release{w};
  http::Transport t(ClientOptions());
  auto trickle = t.Get(srv.URL("/trickle"));
  ASSERT_FALSE(trickle.err) << trickle.err.Message();
  ASSERT_TRUE(w.entered.WaitAtLeast(1));
  srv.DropConnections();
  std::string out;
  base::Error e = base::ReadAll(*trickle.value.body, out);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("http2: connection lost"), std::string::npos) << e.Message();

  auto again = t.Get(srv.URL("/info"));
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.value.protoMajor, 2);
  EXPECT_EQ(srv.Accepted(), 2);
}

}  // namespace
