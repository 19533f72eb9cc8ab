// Visitor traffic through a running tunnel, byte for byte: what the visitor sends is what
// the local service reads, and what the service answers is what the visitor gets.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/http/reader.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Visitors speak raw HTTP over plain connections while a handler chosen by each test plays the
// local service, so both ends of the tunnel can be compared byte for byte. A test calls start()
// first, which brings up the service and the client and fills hostname_; then it sends its
// traffic, and last it compares the client's request events with what was sent. Those events are
// awaited, as they can trail the visitor's answer. TearDown ends the client and expects status 0,
// so every test also checks that the client survived its traffic.
class Traffic : public ::testing::Test {
 protected:
  // The service listens before the client starts, so the client has nothing to wait for. The
  // hostname is known only from the "online" event, which is why this blocks until then.
  void start(LocalService::Handler h) {
    svc_ = std::make_unique<LocalService>(std::move(h));
    v_ = stack_.StartVelmor({"http", std::to_string(svc_->Port())});
    auto online = WaitEvent(*v_, "status:online");
    ASSERT_TRUE(online) << v_->Err();
    hostname_ = (*online)["hostname"];
  }
  void TearDown() override {
    // Empty when start() was not called or did not get as far as the client.
    if (!v_) return;
    // A stopped process does not act on SIGTERM until it is continued, so SIGCONT goes first. For
    // a running client it changes nothing.
    v_->Signal(SIGCONT);
    v_->Signal(SIGTERM);
    EXPECT_EQ(v_->Wait().code, 0) << v_->Err();
  }
  // The request events so far, as "METHOD path status".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : Events(v_->OutLines()))
      if (Kind(e) == "request")
        out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
                      std::to_string(e["status"].get<int>()));
    return out;
  }
  net::ConnPtr visit() {
    // Null when the connection fails, which callers check. The deadline makes a missing byte end a
    // read after 60 s instead of hanging the test.
    net::ConnPtr c = Visit(stack_.visitorAddr);
    if (c) c->SetDeadline(net::After(60s));
    return c;
  }

  // Members are destroyed in reverse order: the client first, then the service, then the stack
  // they both relied on.
  Stack stack_;
  std::unique_ptr<LocalService> svc_;
  std::unique_ptr<Process> v_;
  std::string hostname_;
};

// Without the body the Content-Length still gives the body's size, as an answer to HEAD does: for
// "answer to /two" the header says 14 and nothing follows the blank line.
std::string response(int status, const std::string& reason, const std::string& body, bool withBody = true) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + (withBody ? body : "");
}

TEST_F(Traffic, PipelinedRequestsWithHEADInBetween) {
  std::promise<std::string> seen;
  start([&seen](net::Conn& c) {
    // The tee sits below the buffered reader, so it records the raw bytes from the tunnel and not
    // what the parser made of them.
    TeeReader tee(c);
    base::BufferedReader br(tee);
    for (int i = 0; i < 3; ++i) {
      // All three requests go through the one reader. Pipelined bytes may already be in its
      // buffer, and a new reader for each request would lose them.
      auto [req, err] = http::ReadRequest(br);
      if (err) return;
      std::string body;
      // The body has to be read to its end, or the next request would not start at a request line.
      base::ReadAll(*req.body, body);
      std::string answer = "answer to " + req.target + (body.empty() ? "" : " with " + body);
      base::WriteString(c, response(200, "OK", answer, req.method != "HEAD"));
    }
    seen.set_value(tee.Seen());
    uint8_t b[1];
    c.Read(base::Bytes(b, 1));  // until the visitor leaves
  });

  const std::string sent = "GET /one HTTP/1.1\r\nHost: " + hostname_ + "\r\n\r\n" +
                           "HEAD /two HTTP/1.1\r\nHost: " + hostname_ + "\r\n\r\n" +
                           "POST /three?q=1 HTTP/1.1\r\nHost: " + hostname_ + "\r\nContent-Length: 3\r\n\r\nabc";
  const std::string want = response(200, "OK", "answer to /one") + response(200, "OK", "answer to /two", false) +
                           response(200, "OK", "answer to /three?q=1 with abc");
  net::ConnPtr c = visit();
  ASSERT_TRUE(c);
  ASSERT_FALSE(base::WriteString(*c, sent).err);
  // Reads exactly the expected length, because the service keeps the connection open and an end of
  // stream would not come.
  EXPECT_EQ(ReadN(*c, want.size()), want);
  auto got = seen.get_future();
  // The handler leaves without setting the promise when a request fails to parse. The bounded wait
  // turns that into a failure instead of a hang in get().
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), sent);
  c->Close();
  ASSERT_TRUE(WaitEvents(*v_, "request", 3));
  // The client must pair each answer with its request: if it took the 14 bytes announced for HEAD
  // as a body, it would swallow the start of the third answer.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /one 200", "HEAD /two 200", "POST /three?q=1 200"}));
}

TEST_F(Traffic, ExpectContinue) {
  start([](net::Conn& c) {
    base::BufferedReader br(c);
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    base::WriteString(c, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string body;
    base::ReadAll(*req.body, body);
    base::WriteString(c, response(201, "Created", "stored " + body));
    uint8_t b[1];
    c.Read(base::Bytes(b, 1));
  });
  net::ConnPtr c = visit();
  ASSERT_TRUE(c);
  base::WriteString(*c, "POST /upload HTTP/1.1\r\nHost: " + hostname_ +
                           "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body goes only once the service has asked for it.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // If the tunnel held the interim answer back, the service would wait for five bytes and the
  // visitor for permission to send them, until the deadline.
  EXPECT_EQ(ReadN(*c, interim.size()), interim);
  base::WriteString(*c, "hello");
  const std::string final = response(201, "Created", "stored hello");
  EXPECT_EQ(ReadN(*c, final.size()), final);
  c->Close();
  ASSERT_TRUE(WaitEvents(*v_, "request", 1));
  // One event for the exchange, with the final 201. The interim 100 is not reported.
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /upload 201"}));
}

TEST_F(Traffic, WebSocketUpgradeWithEcho) {
  const std::string accept =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  start([&accept](net::Conn& c) {
    base::BufferedReader br(c);
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    base::WriteString(c, accept);
    // From here on the connection is the socket's: echo every byte (frames included).
    uint8_t buf[16384];
    for (;;) {
      // Read through the buffered reader and not from the connection: frames sent right behind the
      // headers may already be in its buffer.
      auto r = br.Read(base::Bytes(buf, sizeof buf));
      // Bytes are echoed before the error is looked at, since one read can bring both.
      if (r.n > 0 && base::WriteAll(c, base::ConstBytes(buf, r.n)).err) return;
      if (r.err) return;
    }
  });
  net::ConnPtr c = visit();
  ASSERT_TRUE(c);
  base::WriteString(*c, "GET /ws HTTP/1.1\r\nHost: " + hostname_ +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(ReadN(*c, accept.size()), accept);
  // A masked text frame "Hello", then a large binary payload in frames' clothing.
  const std::string hello = std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  base::WriteString(*c, hello);
  // The frame is 2 header bytes, 4 mask bytes and 5 bytes of text, 11 in all. It comes back still
  // masked, because neither the tunnel nor the service interprets frames.
  EXPECT_EQ(ReadN(*c, hello.size()), hello);
  const std::string big = Pattern(300 * 1024, 7);
  // Written from a second thread because the echo starts at once: a visitor that sent all 300 KiB
  // before reading could fill the buffers both ways and block.
  std::thread writer([&] { base::WriteString(*c, big); });
  EXPECT_EQ(ReadN(*c, big.size()), big);
  writer.join();
  c->Close();
  ASSERT_TRUE(WaitEvents(*v_, "request", 1));
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /ws 101"}));
}

TEST_F(Traffic, TwentyMegabytesUpAndDown) {
  constexpr size_t kSize = 20 * 1024 * 1024;
  // The two patterns get different seeds, so bytes that ended up in the wrong direction would not
  // compare equal.
  const std::string up = Pattern(kSize, 1);
  const std::string down = Pattern(kSize, 2);
  start([&](net::Conn& c) {
    base::BufferedReader br(c);
    auto [req, err] = http::ReadRequest(br);
    if (err) return;
    // One handler serves both connections and tells them apart by the method. A mismatch is
    // answered with the size received, which separates lost bytes from changed ones.
    if (req.method == "POST") {
      std::string body;
      base::ReadAll(*req.body, body);
      base::WriteString(c, response(200, "OK", body == up ? "same bytes" : "differs, " + std::to_string(body.size())));
    } else {
      base::WriteString(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
      base::WriteString(c, down);
    }
    uint8_t b[1];
    c.Read(base::Bytes(b, 1));
  });

  net::ConnPtr c = visit();
  ASSERT_TRUE(c);
  std::thread writer([&] {
    base::WriteString(*c, "POST /up HTTP/1.1\r\nHost: " + hostname_ + "\r\nContent-Length: " + std::to_string(kSize) +
                             "\r\n\r\n" + up);
  });
  const std::string same = response(200, "OK", "same bytes");
  EXPECT_EQ(ReadN(*c, same.size()), same);
  writer.join();
  c->Close();

  // A new connection, because the handler answers one request and then only waits for the visitor
  // to leave.
  net::ConnPtr d = visit();
  ASSERT_TRUE(d);
  base::WriteString(*d, "GET /down HTTP/1.1\r\nHost: " + hostname_ + "\r\n\r\n");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  EXPECT_EQ(ReadN(*d, head.size()), head);
  // Compared inside EXPECT_TRUE so that a failure does not print 20 MB twice.
  EXPECT_TRUE(ReadN(*d, kSize) == down);
  d->Close();
  ASSERT_TRUE(WaitEvents(*v_, "request", 2));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /up 200", "GET /down 200"}));
}

TEST_F(Traffic, ThreeHundredVisitorsAtOnce) {
  start([](net::Conn& c) {
    base::BufferedReader br(c);
    for (;;) {
      auto [req, err] = http::ReadRequest(br);
      if (err) return;
      if (base::WriteString(c, response(200, "OK", "for " + req.target)).err) return;
    }
  });
  constexpr int kVisitors = 300;
  std::atomic<int> ok{0};
  // Sized up front with one slot for each visitor, so the threads write without a lock. Only the
  // shared counter has to be atomic.
  std::vector<std::string> failures(kVisitors);
  std::vector<std::thread> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.emplace_back([&, i] {
      VisitResult r = Get(stack_.visitorAddr, hostname_, "/v/" + std::to_string(i));
      if (r.err.empty() && r.status == 200 && r.body == "for /v/" + std::to_string(i)) ++ok;
      else failures[i] = r.err.empty() ? std::to_string(r.status) + " " + r.body : r.err;
    });
  }
  for (auto& t : visitors) t.join();
  EXPECT_EQ(ok.load(), kVisitors);
  for (int i = 0; i < kVisitors; ++i) EXPECT_EQ(failures[i], "") << "visitor " << i;
  // The tunnel carries on afterwards.
  EXPECT_EQ(Get(stack_.visitorAddr, hostname_, "/after").body, "for /after");
  // The 300 visitors and the one after them make 301 events.
  EXPECT_TRUE(WaitEvents(*v_, "request", kVisitors + 1));
}

TEST_F(Traffic, BurstAfterAStallOverflowsTheBacklogAndTheTunnelRecovers) {
  start([](net::Conn& c) {
    base::BufferedReader br(c);
    for (;;) {
      auto [req, err] = http::ReadRequest(br);
      if (err) return;
      if (base::WriteString(c, response(200, "OK", "for " + req.target)).err) return;
    }
  });
  // While velmor stands still, the conduit opens a stream for each visitor; when it goes
  // on, the streams arrive faster than its accept loop takes them, and those beyond the
  // backlog of 256 are reset (the conduit answers their visitors with 502).
  constexpr int kVisitors = 400;
  v_->Signal(SIGSTOP);
  std::vector<VisitResult> results(kVisitors);
  std::vector<std::thread> visitors;
  for (int i = 0; i < kVisitors; ++i)
    visitors.emplace_back([&, i] { results[i] = Get(stack_.visitorAddr, hostname_, "/burst/" + std::to_string(i)); });
  // Every visitor is at the conduit before velmor moves again. (How many of their streams
  // are already opened by then decides how many overflow; any number is a valid run.)
  for (int tries = 0; tries < 1000 && stack_.State()["counters"]["visitors"].get<int>() < kVisitors; ++tries)
    std::this_thread::sleep_for(10ms);
  // The polling above ends after 1000 pauses of 10 ms even if the count falls short, so the client
  // is not left stopped for good.
  v_->Signal(SIGCONT);
  for (auto& t : visitors) t.join();

  int answered = 0, refused = 0;
  for (int i = 0; i < kVisitors; ++i) {
    const VisitResult& r = results[i];
    if (r.status == 200) {
      EXPECT_EQ(r.body, "for /burst/" + std::to_string(i));
      ++answered;
    } else {
      // An overflow must reach the visitor as a 502. A broken connection or any other status
      // fails.
      EXPECT_EQ(r.status, 502) << "visitor " << i << ": " << r.err;
      ++refused;
    }
  }
  // A full backlog of 256 must still be served, so of 400 visitors at most 144 may be refused.
  EXPECT_GE(answered, 256);
  // How many overflow depends on timing and may be none, so the log line is required only when
  // someone was refused.
  if (refused > 0) {
    EXPECT_NE(v_->Err().find("accept backlog full"), std::string::npos);
  }
  std::cerr << "burst: " << answered << " answered, " << refused << " reset at the backlog\n";

  // The session goes on: every visitor after the burst is served.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Get(stack_.visitorAddr, hostname_, "/after").body, "for /after");
}

}  // namespace
}  // namespace e2e
