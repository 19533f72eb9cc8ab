// The inspecting copier: the exchange scanner and its pairing, and the proxy itself
// between socket pairs, with the display replaced by a recording sink.
#include "rivirivevi/requestlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/message.h"
#include "platform/net/digest.h"
#include "platform/net/tcp.h"
#include "platform/net/x509.h"
#include "platform/os/task.h"
#include "tests/support/bytes.h"
#include "tests/support/threads.h"

namespace rivirivevi {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // only reached when something is broken

// Collects the exchanges a proxy reports. finished() turns true once every holder of the
// sink (the proxy's scanner and the reporting task among them) has let go, so no record
// can follow.
class recorder {
 public:
  requestSink sink(std::shared_ptr<recorder> self) {
    struct token {
      explicit token(std::shared_ptr<recorder> rec) : r(std::move(rec)) {}
      token(const token&) = delete;
      token& operator=(const token&) = delete;
      std::shared_ptr<recorder> r;
      ~token() {
        {
          std::lock_guard lk(r->mu_);
          r->finished_ = true;
        }
        r->cv_.notify_all();
      }
    };
    auto t = std::make_shared<token>(std::move(self));
    return [t](const reqEvent& e) {
      recorder& r = *t->r;
      {
        std::unique_lock lk(r.mu_);
        r.events_.push_back(e);
        r.cv_.notify_all();
        // A held display: the reporting task waits here while the copy must go on.
        r.cv_.wait(lk, [&] { return !r.hold_; });
      }
    };
  }

  bool waitEvents(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return events_.size() >= n; });
  }
  bool waitFinished() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return finished_; });
  }
  std::vector<reqEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void hold(bool on) {
    {
      std::lock_guard lk(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<reqEvent> events_;
  bool finished_ = false;
  bool hold_ = false;
};

base::ConstBytes bytes(const std::string& s) { return base::AsBytes(s); }

void send(net::Conn& c, const std::string& s) { ASSERT_FALSE(base::WriteAll(c, bytes(s)).err); }

using testbytes::Pattern;
using testbytes::ReadN;

// --- the scanner -------------------------------------------------------------------------

struct exchange {
  std::string method, path;
  int status;
  bool operator==(const exchange&) const = default;
};

std::ostream& operator<<(std::ostream& os, const exchange& e) {
  return os << e.method << " " << e.path << " " << e.status;
}

// Feeds all requests first and then all responses, in pieces of at most step bytes, the
// way the proxy's two tasks would for a visitor that sends everything before any answer.
std::vector<reqEvent> pairOffline(const std::string& requests, const std::string& responses, size_t step) {
  std::vector<reqEvent> out;
  exchangeScanner scan([&](reqEvent e) { out.push_back(std::move(e)); });
  for (size_t i = 0; i < requests.size(); i += step) scan.fromVisitor(bytes(requests.substr(i, step)));
  for (size_t i = 0; i < responses.size(); i += step) scan.fromTarget(bytes(responses.substr(i, step)));
  return out;
}

// Message boundaries must not depend on where the reads happen to cut the stream: every
// pairing is checked whole, byte by byte, and in a few odd piece sizes.
std::vector<reqEvent> pairOffline(const std::string& requests, const std::string& responses) {
  std::vector<reqEvent> whole = pairOffline(requests, responses, std::max(requests.size(), responses.size()) + 1);
  for (size_t step : {1, 2, 3, 7, 61}) {
    SCOPED_TRACE("in pieces of " + std::to_string(step));
    std::vector<reqEvent> cut = pairOffline(requests, responses, step);
    EXPECT_EQ(cut.size(), whole.size());
    for (size_t i = 0; i < std::min(cut.size(), whole.size()); i++) {
      EXPECT_EQ(cut[i].method, whole[i].method);
      EXPECT_EQ(cut[i].path, whole[i].path);
      EXPECT_EQ(cut[i].status, whole[i].status);
      EXPECT_EQ(cut[i].remoteIP, whole[i].remoteIP);
    }
  }
  return whole;
}

std::vector<exchange> exchanges(const std::vector<reqEvent>& evs) {
  std::vector<exchange> out;
  for (auto& e : evs) out.push_back({e.method, e.path, e.status});
  return out;
}

TEST(ExchangeParsers, PairEachRequestWithItsResponse) {
  struct tc {
    const char* name;
    std::string requests, responses;
    std::vector<exchange> want;
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const tc cases[] = {
      {"keep-alive",
       get + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       {{"GET", "/a", 200}, {"GET", "/b", 404}}},
      {"pipelined with every body framing",
       get + "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" +
           "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n" +
           "get /lower HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nHTTP/\r\n2\r\n1.\r\n0\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\n1234"
       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\nno",
       {{"GET", "/a", 200}, {"POST", "/p", 201}, {"PUT", "/c", 202}, {"get", "/lower", 400}}},
      {"HEAD, 304 and 204 carry no body",
       "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + get + get + get,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {{"HEAD", "/h", 200}, {"GET", "/a", 304}, {"GET", "/a", 204}, {"GET", "/a", 200}}},
      {"100 Continue is not the answer",
       "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi" + get,
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       {{"POST", "/up", 200}, {"GET", "/a", 404}}},
      {"103 Early Hints then 200",
       get + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </t.js>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       {{"GET", "/a", 200}, {"GET", "/b", 500}}},
      {"101 ends the stream's parsing",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + get,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {{"GET", "/ws", 101}}},
      {"body until close",
       get + get,
       "HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {{"GET", "/a", 200}}},
      {"a request body cut short still gets its record",
       "POST /cut HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly part",
       "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n",
       {{"POST", "/cut", 413}}},
      {"not HTTP from the visitor", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}},
      {"not HTTP from the service", get + get, "SSH-2.0-OpenSSH_9.2\r\n", {}},
      {"the stream ends before the response header", get, "HTTP/1.1 200 OK\r\nContent-", {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchanges(pairOffline(c.requests, c.responses)), c.want);
  }
}

TEST(ExchangeParsers, PendingQueueHoldsSixtyFourRecords) {
  std::string requests, responses;
  for (int i = 0; i < 70; i++) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    responses += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  }
  std::vector<exchange> want;
  for (int i = 0; i < 64; i++) want.push_back({"GET", "/" + std::to_string(i), 200});
  // With no response read yet the 65th record is dropped and request parsing ends; the
  // 64 already queued are still paired.
  EXPECT_EQ(exchanges(pairOffline(requests, responses)), want);
}

TEST(ExchangeParsers, PathIsTheRequestURI) {
  struct tc {
    std::string target, want;
  };
  const tc cases[] = {
      {"/", "/"},
      {"/a/b%20c?x=1&y", "/a/b%20c?x=1&y"},
      {"/a%2Fb", "/a%2Fb"},
      {"/search?", "/search?"},
      {"/?", "/?"},
      {"http://example.test:8080/a/b?q=1", "/a/b?q=1"},
      {"http://example.test", "/"},
      {"http://example.test?x=1", "/?x=1"},
      {"*", "*"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.target);
    auto evs = pairOffline("OPTIONS " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].path, c.want);
  }
}

TEST(ClientIP, FromForwardingHeaders) {
  struct tc {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const tc cases[] = {
      {{}, ""},
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {{{"x-forwarded-for", "  203.0.113.7  "}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7 ,10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "10.0.0.2"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}}, "198.51.100.1"},
      {{{"X-Real-IP", "  10.0.0.2 "}}, "  10.0.0.2 "},
      {{{"X-Forwarded-For", ""}, {"X-Real-Ip", "10.0.0.3"}}, "10.0.0.3"},
      {{{"X-Forwarded-For", ", 10.0.0.1"}, {"X-Real-Ip", "10.0.0.3"}}, ""},
  };
  for (const tc& c : cases) {
    http::Request req;
    std::string trace;
    for (auto& [k, v] : c.headers) {
      req.header.Add(k, v);
      trace += k + ": " + v + "; ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(clientIP(req), c.want);
  }
}

// --- the proxy ---------------------------------------------------------------------------

// One stream through snoopProxy: the test is the visitor on one end and the service on
// the other.
class rig {
 public:
  rig() : rec_(std::make_shared<recorder>()) {
    auto [v, vIn] = net::SocketPair();
    auto [sIn, s] = net::SocketPair();
    visitor = v;
    service = s;
    proxy_ = os::Spawn("proxy", [vIn, sIn, sink = rec_->sink(rec_)] { snoopProxy(*vIn, *sIn, sink); });
  }
  ~rig() { finish(); }

  recorder& rec() { return *rec_; }

  // Ends the stream from the visitor's side and waits until nothing more can be reported.
  std::vector<reqEvent> finish() {
    if (proxy_.Joinable()) {
      visitor->Close();
      proxy_.Join();
      service->Close();
      EXPECT_TRUE(rec_->waitFinished());
    }
    return rec_->events();
  }

  net::ConnPtr visitor, service;

 private:
  std::shared_ptr<recorder> rec_;
  os::Task proxy_;
};

TEST(SnoopProxy, KeepAliveExchangesReportedAtEachResponseHeader) {
  rig r;
  const std::string req1 = "GET /first?x HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 198.51.100.4, 10.0.0.1\r\n\r\n";
  auto before = std::chrono::steady_clock::now();
  send(*r.visitor, req1);
  EXPECT_EQ(ReadN(*r.service, req1.size()), req1);

  // A slow download: the record comes with the header, before any of the body.
  const std::string head1 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  send(*r.service, head1);
  ASSERT_TRUE(r.rec().waitEvents(1));
  auto bound = std::chrono::steady_clock::now() - before;
  send(*r.service, "hello");
  EXPECT_EQ(ReadN(*r.visitor, head1.size() + 5), head1 + "hello");

  const std::string req2 = "DELETE /second HTTP/1.1\r\nHost: h\r\n\r\n";
  send(*r.visitor, req2);
  EXPECT_EQ(ReadN(*r.service, req2.size()), req2);
  const std::string resp2 = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n";
  send(*r.service, resp2);
  EXPECT_EQ(ReadN(*r.visitor, resp2.size()), resp2);

  auto evs = r.finish();
  EXPECT_EQ(exchanges(evs), (std::vector<exchange>{{"GET", "/first?x", 200}, {"DELETE", "/second", 404}}));
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].remoteIP, "198.51.100.4");
  EXPECT_EQ(evs[1].remoteIP, "");
  EXPECT_GE(evs[0].duration.count(), 0);
  EXPECT_LE(evs[0].duration, bound);
  EXPECT_LE(evs[0].ts, evs[1].ts);
}

// The reporting task leaves when no records come for a while and the next record brings
// it back; nothing is lost on the way, not even records that come as it leaves.
TEST(SnoopProxy, QuietReporterLeavesAndReturnsForTheNextExchange) {
  rig r;
  auto exchangeOnce = [&](const std::string& path, int status) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    send(*r.visitor, req);
    EXPECT_EQ(ReadN(*r.service, req.size()), req);
    const std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\nok";
    send(*r.service, resp);
    EXPECT_EQ(ReadN(*r.visitor, resp.size()), resp);
  };
  auto reporterGone = [] {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (testthreads::Count("report-requests") > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  exchangeOnce("/one", 200);
  ASSERT_TRUE(r.rec().waitEvents(1));
  EXPECT_TRUE(reporterGone());
  exchangeOnce("/two", 201);
  ASSERT_TRUE(r.rec().waitEvents(2));
  EXPECT_TRUE(reporterGone());
  // Exchanges in quick succession right after it left.
  exchangeOnce("/three", 202);
  exchangeOnce("/four", 203);
  EXPECT_EQ(exchanges(r.finish()),
            (std::vector<exchange>{{"GET", "/one", 200}, {"GET", "/two", 201}, {"GET", "/three", 202},
                                   {"GET", "/four", 203}}));
}

TEST(SnoopProxy, ContinueBeforeTheFinalResponseKeepsPairing) {
  rig r;
  const std::string head = "PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  send(*r.visitor, head);
  EXPECT_EQ(ReadN(*r.service, head.size()), head);
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  send(*r.service, cont);
  EXPECT_EQ(ReadN(*r.visitor, cont.size()), cont);
  send(*r.visitor, "data");
  EXPECT_EQ(ReadN(*r.service, 4), "data");
  const std::string ok = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  send(*r.service, ok);
  EXPECT_EQ(ReadN(*r.visitor, ok.size()), ok);

  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  send(*r.visitor, next);
  EXPECT_EQ(ReadN(*r.service, next.size()), next);
  const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  send(*r.service, missing);
  EXPECT_EQ(ReadN(*r.visitor, missing.size()), missing);

  EXPECT_EQ(exchanges(r.finish()), (std::vector<exchange>{{"PUT", "/up", 201}, {"GET", "/next", 404}}));
}

TEST(SnoopProxy, UpgradeIsReportedOnceAndLaterBytesFlowUnparsed) {
  rig r;
  const std::string up = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  send(*r.visitor, up);
  EXPECT_EQ(ReadN(*r.service, up.size()), up);
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  send(*r.service, switched);
  EXPECT_EQ(ReadN(*r.visitor, switched.size()), switched);

  // Frames that happen to look like HTTP are not exchanges any more.
  for (int i = 0; i < 5; i++) {
    std::string toService = "GET /inside HTTP/1.1\r\nHost: h\r\n\r\n" + Pattern(3000, i);
    std::string toVisitor = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + Pattern(5000, 100 + i);
    send(*r.visitor, toService);
    EXPECT_EQ(ReadN(*r.service, toService.size()), toService);
    send(*r.service, toVisitor);
    EXPECT_EQ(ReadN(*r.visitor, toVisitor.size()), toVisitor);
  }
  EXPECT_EQ(exchanges(r.finish()), (std::vector<exchange>{{"GET", "/ws", 101}}));
}

TEST(SnoopProxy, NonHTTPTrafficCopiesUnchangedAndReportsNothing) {
  rig r;
  const std::string up = Pattern(3 << 20, 1), down = Pattern(3 << 20, 2);
  std::string gotUp, gotDown;
  os::Task writer = os::Spawn("visitor-writer", [&] { base::WriteAll(*r.visitor, bytes(up)); });
  os::Task service = os::Spawn("service", [&] {
    gotUp = ReadN(*r.service, up.size());
    base::WriteAll(*r.service, bytes(down));
  });
  gotDown = ReadN(*r.visitor, down.size());
  writer.Join();
  service.Join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_TRUE(r.finish().empty());
}

// The heads of a POST of n bytes to path and of a 200 answer of n bytes.
std::string uploadHead(const std::string& path, size_t n) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}
std::string downloadHead(size_t n) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n"; }

TEST(SnoopProxy, HeldDisplayNeverHoldsUpLargeTransfers) {
  rig r;
  const size_t kSize = 20 << 20;
  const std::string upload = Pattern(kSize, 7), download = Pattern(kSize, 8);
  const std::string post = uploadHead("/upload", kSize), head = downloadHead(kSize);
  r.rec().hold(true);  // the display keeps the reporter waiting at the first record

  std::string uploadHash;
  os::Task visitorWriter = os::Spawn("visitor-writer", [&] { base::WriteAll(*r.visitor, bytes(post + upload)); });
  os::Task service = os::Spawn("service", [&] {
    EXPECT_EQ(ReadN(*r.service, post.size()), post);
    uploadHash = net::SHA256(ReadN(*r.service, kSize));
    base::WriteAll(*r.service, bytes(head + download));
  });
  EXPECT_EQ(ReadN(*r.visitor, head.size()), head);
  EXPECT_TRUE(net::SHA256(ReadN(*r.visitor, kSize)) == net::SHA256(download));
  visitorWriter.Join();
  service.Join();
  EXPECT_TRUE(uploadHash == net::SHA256(upload));

  // Everything passed while the display was held, and so does the next exchange, whose
  // record waits for the display.
  ASSERT_TRUE(r.rec().waitEvents(1));
  const std::string next = "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
  send(*r.visitor, next);
  EXPECT_EQ(ReadN(*r.service, next.size()), next);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  send(*r.service, ok);
  EXPECT_EQ(ReadN(*r.visitor, ok.size()), ok);
  r.rec().hold(false);

  EXPECT_EQ(exchanges(r.finish()), (std::vector<exchange>{{"POST", "/upload", 200}, {"GET", "/after", 200}}));
}

// Bodies of known length are counted through, not parsed: each exchange after a large
// upload or download is still found where it starts and reported.
TEST(SnoopProxy, ExchangesAfterLargeBodiesAreReported) {
  rig r;
  const size_t kSize = 8 << 20;
  const std::string upload = Pattern(kSize, 3), download = Pattern(kSize, 4);
  const std::string post = uploadHead("/up", kSize), head = downloadHead(kSize);
  const std::string get = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno";

  // The next request follows the upload in the same writes, and the next response the
  // download, so that a body's end and the next message's start share chunks.
  os::Task visitorWriter = os::Spawn("visitor-writer", [&] { base::WriteAll(*r.visitor, bytes(post + upload + get)); });
  std::string uploadHash;
  os::Task service = os::Spawn("service", [&] {
    EXPECT_EQ(ReadN(*r.service, post.size()), post);
    uploadHash = net::SHA256(ReadN(*r.service, kSize));
    EXPECT_EQ(ReadN(*r.service, get.size()), get);
    base::WriteAll(*r.service, bytes(head + download + notFound));
  });
  EXPECT_EQ(ReadN(*r.visitor, head.size()), head);
  EXPECT_TRUE(net::SHA256(ReadN(*r.visitor, kSize)) == net::SHA256(download));
  EXPECT_EQ(ReadN(*r.visitor, notFound.size()), notFound);
  visitorWriter.Join();
  service.Join();
  EXPECT_TRUE(uploadHash == net::SHA256(upload));
  ASSERT_TRUE(r.rec().waitEvents(2));
  EXPECT_EQ(exchanges(r.finish()), (std::vector<exchange>{{"POST", "/up", 200}, {"GET", "/next", 404}}));
}

TEST(SnoopProxy, VisitorCloseEndsBothDirections) {
  rig r;
  // Should the proxy leave the service's connection open, the writes below would block:
  // the deadline turns that into a failure instead.
  r.service->SetWriteDeadline(net::After(kPatience));
  base::Error serviceErr;
  os::Task service = os::Spawn("service", [&] {
    std::string block = Pattern(16 << 10, 3);
    for (;;) {
      if (auto w = base::WriteAll(*r.service, bytes(block)); w.err) {
        serviceErr = w.err;
        return;
      }
    }
  });
  EXPECT_EQ(ReadN(*r.visitor, 100 << 10).size(), size_t(100 << 10));
  r.visitor->Close();  // while the service is still sending
  service.Join();
  EXPECT_FALSE(base::IsTimeout(serviceErr)) << serviceErr.Message();
  // Its reading side sees the end too (a reset, with the service's bytes unread).
  r.service->SetReadDeadline(net::After(kPatience));
  std::string rest;
  base::Error readErr = base::ReadAll(*r.service, rest);
  EXPECT_FALSE(base::IsTimeout(readErr)) << readErr.Message();
  r.finish();
}

}  // namespace
}  // namespace rivirivevi
