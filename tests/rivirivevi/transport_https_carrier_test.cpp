// The event-stream and polling carriers against a scripted conduit: offsets and acks on
// every request, retries that repeat the same chunk, streams and polls that resume at the
// received count, and the ways each carrier gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rivirivevi/transport_https.h"
#include "tests/rivirivevi/fakehttpsconduit.h"
#include "tests/support/bytes.h"

namespace fakehttps {
namespace {

using rivirivevi::carrierTiming;
using ms = std::chrono::milliseconds;
using testbytes::ReadN;

carrierTiming fast() {
  carrierTiming t;
  // Three delays mean up to four attempts, the first send plus one retry after each delay.
  t.retryDelays = {ms(10), ms(20), ms(40)};
  t.sendLimit = ms(5000);
  t.ackInterval = ms(3'600'000);  // only the byte threshold, unless a test says otherwise
  t.idleTick = ms(3'600'000);
  t.idleLimit = ms(3'600'000);
  t.backoffStart = ms(10);
  t.backoffMax = ms(40);
  t.lossWindow = ms(3'600'000);
  t.pollLimit = ms(3'600'000);
  return t;
}

// Reads until the carrier's queue ends; true when it did (the carrier gave up).
bool readsToEnd(base::Reader& r) {
  uint8_t b[256];
  for (;;) {
    base::IOResult res = r.Read(base::Bytes(b, sizeof b));
    // Only a clean end of the queue gives true, and any other error gives false. Data read on the
    // way is thrown away, and the call blocks for as long as the carrier stays alive.
    if (res.err) return res.err == base::ErrEOF();
  }
}

class Carriers : public ::testing::Test {
 protected:
  // A poll route answering from a script of statuses ("" bodies), then holding.
  std::shared_ptr<rivirivevi::meekClientConn> meek(carrierTiming t = fast()) {
    // The plus sign in the session id is deliberate: left unencoded in a query it would be decoded
    // as a space, so comparing sid on the server side also checks the encoding. The carrier is
    // returned unstarted, and polls begin only with start().
    return rivirivevi::newMeekClientConn(fake_.Client(), fake_.BaseURL(), "s+1", t);
  }
  // Sends whose statuses come from a script, then 204.
  void scriptSends(std::vector<int> statuses) {
    // The script is shared with the handler, which outlives this call. Calling scriptSends again
    // installs a new handler with its own script, so one test can run several scripts in turn.
    auto left = std::make_shared<std::vector<int>>(std::move(statuses));
    auto mu = std::make_shared<std::mutex>();
    fake_.Handle("POST", "/api/tunnel/send", [left, mu](http::ResponseWriter& w, http::Request&, const Seen&) {
      int status = 204;
      {
        // Handlers may run on different threads, so taking a status and removing it happen under
        // one lock. The lock is released before the reply is written.
        std::lock_guard lk(*mu);
        if (!left->empty()) {
          status = left->front();
          left->erase(left->begin());
        }
      }
      w.WriteHeader(status);
    });
  }
  // Polls that say nothing until the fake goes away.
  void holdPolls() {
    fake_.Handle("GET", "/api/tunnel/poll", [this](http::ResponseWriter& w, http::Request&, const Seen&) {
      // The predicate is never true, so only the fake's own shutdown ends this wait.
      fake_.Wait([] { return false; });
      w.WriteHeader(200);
    });
  }

  // Carriers are locals of the test bodies, so they are destroyed before this fixture member,
  // while the conduit is still there to answer them.
  FakeConduit fake_;
};

TEST_F(Carriers, UpstreamRetriesTheSameChunkAndAdvancesOnlyOnSuccess) {
  struct Case {
    std::vector<int> replies;
    std::string err;  // empty: success
    size_t attempts;
  } cases[] = {
      {{200}, "", 1},
      {{204}, "", 1},
      {{503, 503, 200}, "", 3},
      {{500, 502, 503}, "", 4},
      {{400}, "send chunk: status 400", 1},
      {{503, 404}, "send chunk: status 404", 2},
      {{503, 503, 503, 503}, "send chunk: status 503", 4},
  };
  holdPolls();
  // One carrier serves all cases, so offsets add up from case to case. It is never started, which
  // shows that Write does not depend on polling.
  auto c = meek();
  // The offset the next chunk must carry. The four successful chunks are 18 bytes each, so it goes
  // 0, 18, 36, 54 and then 72, and the failing cases all send at 72.
  uint64_t off = 0;
  // The fake keeps every request it has seen, so each case looks only at those added since this
  // count.
  size_t before = 0;
  for (const auto& tc : cases) {
    // Once the script is used up the reply is 204. That is how {500, 502, 503} succeeds on its
    // fourth attempt, while four 503s use up all the attempts and fail.
    scriptSends(tc.replies);
    const std::string chunk = "chunk of " + std::to_string(tc.replies.size()) + " replies";
    base::IOResult w = c->Write(base::AsBytes(chunk));
    auto sends = fake_.Requests("/api/tunnel/send");
    ASSERT_EQ(sends.size() - before, tc.attempts) << tc.err;
    for (size_t i = before; i < sends.size(); ++i) {
      // Every attempt of one chunk must repeat the same offset and bytes, since the conduit may
      // already have taken a chunk whose reply was an error.
      EXPECT_EQ(sends[i].Num("off"), off);
      EXPECT_EQ(sends[i].query.Get("sid"), "s+1");
      EXPECT_EQ(sends[i].body, chunk);
      EXPECT_EQ(sends[i].header.Get("Content-Type"), "application/octet-stream");
    }
    before = sends.size();
    if (tc.err.empty()) {
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, chunk.size());
      off += chunk.size();
    } else {
      // A failed chunk counts as nothing written, and the offset stays where it was.
      EXPECT_EQ(w.n, 0u);
      EXPECT_EQ(w.err.Message(), tc.err);
    }
    EXPECT_EQ(c->Sent(), off);
  }
}

TEST_F(Carriers, AHungSendIsBoundedAndCloseEndsTheWait) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  fake_.Handle("POST", "/api/tunnel/send", [this, first](http::ResponseWriter& w, http::Request&, const Seen&) {
    // The first attempt never gets an answer.
    if (first->exchange(false)) fake_.Wait([] { return false; });
    w.WriteHeader(204);
  });
  holdPolls();
  carrierTiming t = fast();
  // The limit applies to each attempt, not to the whole Write: the first attempt hangs until 300
  // ms have passed, and the second gets its 204.
  t.sendLimit = ms(300);
  auto c = meek(t);
  EXPECT_FALSE(c->Write(base::AsBytes("late")).err);
  EXPECT_EQ(fake_.Requests("/api/tunnel/send").size(), 2u);
  EXPECT_EQ(c->Sent(), 4u);

  // With no bound to speak of, only Close ends a hung send.
  first->store(true);
  // The new limit reaches only the carrier made after this line. Without the longer value the hung
  // send would time out and be retried before Close was tested.
  t.sendLimit = ms(3'600'000);
  auto d = meek(t);
  std::thread closer([&] {
    fake_.WaitFor([](const std::vector<Seen>& s) {
      // Two sends were recorded by the first half, so the third is the one from d. Waiting for it
      // makes Close land while Write is blocked on the reply.
      return std::count_if(s.begin(), s.end(), [](const Seen& x) { return x.path == "/api/tunnel/send"; }) >= 3;
    });
    d->Close();
  });
  // Write blocks this thread until the other one closes the carrier, which is why Close needs a
  // thread of its own.
  base::IOResult w = d->Write(base::AsBytes("never"));
  closer.join();
  EXPECT_EQ(w.err, base::ErrClosedPipe());
  EXPECT_EQ(d->Write(base::AsBytes("after")).err, base::ErrClosedPipe());
}

TEST_F(Carriers, PollsDeliverInOrderAndAckWhatCame) {
  auto n = std::make_shared<std::atomic<int>>(0);
  fake_.Handle("GET", "/api/tunnel/poll", [this, n](http::ResponseWriter& w, http::Request&, const Seen& s) {
    // The poll number picks the reply: 0 gives "hello ", 1 is cut short, 2 is an empty success, 3
    // gives "world", and later ones hang so that the list of polls stops growing.
    int i = (*n)++;
    if (i == 1) {
      // Promised whole, cut short: dropped by the client and asked again.
      w.Headers().Set("Content-Length", "100");
      w.WriteHeader(200);
      w.WriteString("partial");
      return;
    }
    if (i >= 4) {
      fake_.Wait([] { return false; });
      return;
    }
    w.WriteHeader(200);
    w.WriteString(i == 0 ? "hello " : i == 2 ? "" : "world");
  });
  auto c = meek();
  c->start();
  EXPECT_EQ(ReadN(*c, 11), "hello world");
  // The fifth poll is the first that can carry the final count, so the test waits for it before
  // reading the acks. Nothing has been written yet, so all requests here are polls.
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<Seen>& s) { return s.size() >= 5; }));
  auto polls = fake_.Requests("/api/tunnel/poll");
  std::vector<uint64_t> acks;
  for (const auto& p : polls) acks.push_back(p.Num("ack"));
  // "hello " moves the ack from 0 to 6. The cut reply and the empty one leave it at 6, and "world"
  // takes it to 11. Had the seven bytes of "partial" been kept, the third ack would be 13.
  EXPECT_EQ(acks, (std::vector<uint64_t>{0, 6, 6, 6, 11}));
  EXPECT_EQ(c->Received(), 11u);

  // Chunks carry the received count as their ack.
  scriptSends({});
  ASSERT_FALSE(c->Write(base::AsBytes("up")).err);
  EXPECT_EQ(fake_.Requests("/api/tunnel/send").back().Num("ack"), 11u);
}

TEST_F(Carriers, PollOutcomesThatEndOrKeepTheCarrier) {
  struct Case {
    std::vector<int> statuses;  // then 404
    size_t polls;               // polls made before the carrier ended
  } cases[] = {
      {{}, 1},           // 404: the session is gone
      {{204}, 1},        // only 200 counts as success
      {{400}, 1},
      {{409, 503}, 3},   // streaming elsewhere, unavailable: polled again
  };
  for (const auto& tc : cases) {
    // Each case gets its own fake so that its poll count starts at zero.
    FakeConduit fake;
    auto left = std::make_shared<std::vector<int>>(tc.statuses);
    fake.Handle("GET", "/api/tunnel/poll", [left](http::ResponseWriter& w, http::Request&, const Seen&) {
      int status = 404;
      // An empty script answers 404, which ends the carrier. For {409, 503} that makes two polls
      // that are retried and a third that ends it; for {204} the 404 is never reached.
      if (!left->empty()) {
        status = left->front();
        left->erase(left->begin());
      }
      w.WriteHeader(status);
    });
    auto c = rivirivevi::newMeekClientConn(fake.Client(), fake.BaseURL(), "sid", fast());
    c->start();
    EXPECT_TRUE(readsToEnd(*c));
    EXPECT_EQ(fake.Requests("/api/tunnel/poll").size(), tc.polls);
  }
}

TEST_F(Carriers, PollingGivesUpAfterTheLossWindowAndRetriesAHungPoll) {
  // Every poll fails: retried with growing delays until the window has passed.
  fake_.Handle("GET", "/api/tunnel/poll",
               [](http::ResponseWriter& w, http::Request&, const Seen&) { w.WriteHeader(503); });
  carrierTiming t = fast();
  // The delays start at 10 ms and are capped at 40 ms, so several polls fit in the 200 ms window.
  // The checks below ask for only three, as a slow machine may manage fewer.
  t.lossWindow = ms(200);
  auto start = net::Clock::now();
  auto c = meek(t);
  c->start();
  EXPECT_TRUE(readsToEnd(*c));
  EXPECT_GE(net::Clock::now() - start, ms(200));
  EXPECT_GE(fake_.Requests("/api/tunnel/poll").size(), 3u);

  // A poll that outlives its limit is abandoned and made again at the same count.
  FakeConduit slow;
  auto first = std::make_shared<std::atomic<bool>>(true);
  slow.Handle("GET", "/api/tunnel/poll", [&slow, first](http::ResponseWriter& w, http::Request&, const Seen&) {
    // exchange lets exactly one poll hang; those after it are answered at once.
    if (first->exchange(false)) slow.Wait([] { return false; });
    w.WriteHeader(200);
    w.WriteString("after");
  });
  t = fast();
  t.pollLimit = ms(200);
  auto d = rivirivevi::newMeekClientConn(slow.Client(), slow.BaseURL(), "sid", t);
  d->start();
  EXPECT_EQ(ReadN(*d, 5), "after");
  auto polls = slow.Requests("/api/tunnel/poll");
  // Polling goes on after "after" has arrived, so the number of polls has no upper bound here and
  // only the first two are compared.
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].Num("ack"), 0u);
  EXPECT_EQ(polls[1].Num("ack"), 0u);
}

TEST_F(Carriers, CloseAbortsThePollInFlight) {
  holdPolls();
  auto c = meek();
  c->start();
  // Close must meet a poll that is already waiting, so the test first makes sure the conduit has
  // seen one.
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<Seen>& s) { return !s.empty(); }));
  c->Close();
  c->Close();
  uint8_t b[1];
  // The poll never delivered anything, so this read would block forever if Close did not end the
  // queue.
  EXPECT_TRUE(c->Read(base::Bytes(b, 1)).err);
  c.reset();  // joins the poll task, which the canceled poll has let go
}

// --- the event stream ----------------------------------------------------------------------

class EventStream : public Carriers {
 protected:
  // Streams whose bodies come from bodies[i] (then the route holds the stream open).
  void scriptStreams(std::vector<std::string> bodies, bool holdAfter = true) {
    auto n = std::make_shared<std::atomic<size_t>>(0);
    auto all = std::make_shared<std::vector<std::string>>(std::move(bodies));
    fake_.Handle("GET", "/api/tunnel/stream", [this, n, all, holdAfter](http::ResponseWriter& w, http::Request&,
                                                                        const Seen&) {
      // The request number picks the body. Returning after a scripted body ends that stream, which
      // makes the carrier open the next one.
      size_t i = (*n)++;
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      if (i < all->size()) {
        w.WriteString((*all)[i]);
        w.Flush();
        return;
      }
      w.Flush();
      // With holdAfter false, streams past the script end at once without data.
      if (holdAfter) fake_.Wait([] { return false; });
    });
  }
  std::shared_ptr<rivirivevi::sseClientConn> sse(carrierTiming t = fast()) {
    return std::make_shared<rivirivevi::sseClientConn>(fake_.Client(), fake_.BaseURL(), "s/1", t);
  }
  std::vector<uint64_t> streamAcks() {
    std::vector<uint64_t> out;
    for (const auto& s : fake_.Requests("/api/tunnel/stream")) out.push_back(s.Num("ack"));
    return out;
  }
};

TEST_F(EventStream, ReadsDataLinesOnlyAndResumesAtTheReceivedCount) {
  scriptSends({});
  // The last character of the line is its newline; it is cut off here so that a CRLF can take its
  // place.
  const std::string three = DataLine("three");
  const std::string first = ": comment\n" + DataLine("one ") + "event: chunk\nid: 7\n\n" +
                            "data:" + DataLine("two ").substr(6) +                 // no blank after the colon
                            "retry: 10\n" + three.substr(0, three.size() - 1) + "\r\n" +  // CRLF
                            "not data\n" +
                            DataLine("four").substr(0, 6);  // cut off by the end: dropped, asked for again
  // The first stream gives 4 + 4 + 5 = 13 whole bytes before the cut line, so the second must ask
  // from 13. It gives "four", and the third asks from 17 and is held open.
  scriptStreams({first, DataLine("four")});
  auto c = sse();
  ASSERT_FALSE(c->start());
  // The comment, event, id, retry and unprefixed lines must add nothing, neither to the data nor
  // to the received count.
  EXPECT_EQ(ReadN(*c, 17), "one two threefour");
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<Seen>& s) { return s.size() >= 3; }));
  EXPECT_EQ(streamAcks(), (std::vector<uint64_t>{0, 13, 17}));
  auto s = fake_.Requests("/api/tunnel/stream")[0];
  EXPECT_EQ(s.header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(s.query.Get("sid"), "s/1");
}

TEST_F(EventStream, UndecodableDataIsReopenedAtTheSameCountWithBackoff) {
  // The conduit keeps sending garbage at the same offset: the carrier holds back more and
  // more between reopens instead of spinning.
  scriptStreams({DataLine("ok") + "data: !!!!\n", "data: %%%%\n", "data: ####\n", "data: ^^^^\n"});
  carrierTiming t = fast();
  t.backoffStart = ms(40);
  // The cap is raised from the 40 ms of fast(), which would hold every wait at the same length and
  // hide the growth.
  t.backoffMax = ms(1000);
  auto start = net::Clock::now();
  auto c = sse(t);
  ASSERT_FALSE(c->start());
  EXPECT_EQ(ReadN(*c, 2), "ok");
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<Seen>& s) { return s.size() >= 5; }));
  // Waits of 40, 80, 160 and 320 ms before the four reopens.
  EXPECT_GE(net::Clock::now() - start, ms(600));
  // "ok" was decoded before the first bad line, so it counts, and the garbage after it never moves
  // the count past 2.
  EXPECT_EQ(streamAcks(), (std::vector<uint64_t>{0, 2, 2, 2, 2}));
}

TEST_F(EventStream, AcksAfterTheByteThresholdAndOnTheTick) {
  scriptSends({});
  carrierTiming t = fast();
  // The first line alone brings 1500 bytes and passes this threshold. The ack interval is still an
  // hour, so the ack seen below cannot come from the tick.
  t.ackThreshold = 1000;
  const std::string big(1500, 'x');
  scriptStreams({DataLine(big) + DataLine("small")});
  auto c = sse(t);
  ASSERT_FALSE(c->start());
  EXPECT_EQ(ReadN(*c, 1505).size(), 1505u);
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<Seen>& s) {
    for (const auto& x : s)
      if (x.path == "/api/tunnel/send") return true;
    return false;
  }));
  auto ack = fake_.Requests("/api/tunnel/send")[0];
  // A bare ack is a send with an empty body, so it leaves the upstream offset at 0.
  EXPECT_EQ(ack.body, "");
  EXPECT_EQ(ack.Num("off"), 0u);
  // The second line may be counted before the ack is built, so both 1500 and 1505 are correct.
  EXPECT_GE(ack.Num("ack"), 1500u);

  // On the tick alone, with nothing received.
  FakeConduit quiet;
  quiet.Handle("POST", "/api/tunnel/send", [](http::ResponseWriter& w, http::Request&, const Seen&) { w.WriteHeader(204); });
  quiet.Handle("GET", "/api/tunnel/stream", [&quiet](http::ResponseWriter& w, http::Request&, const Seen&) {
    w.WriteHeader(200);
    w.Flush();
    quiet.Wait([] { return false; });
  });
  t = fast();
  t.ackInterval = ms(20);
  auto d = std::make_shared<rivirivevi::sseClientConn>(quiet.Client(), quiet.BaseURL(), "sid", t);
  ASSERT_FALSE(d->start());
  ASSERT_TRUE(quiet.WaitFor([](const std::vector<Seen>& s) {
    // Three sends rather than one show that the tick repeats even though the received count never
    // changes.
    return std::count_if(s.begin(), s.end(), [](const Seen& x) { return x.path == "/api/tunnel/send"; }) >= 3;
  }));
  for (const auto& a : quiet.Requests("/api/tunnel/send")) EXPECT_EQ(a.Num("ack"), 0u);
}

TEST_F(EventStream, SilentStreamIsClosedByTheWatchdogAndReopened) {
  // The first stream says one line and then nothing.
  auto n = std::make_shared<std::atomic<int>>(0);
  fake_.Handle("GET", "/api/tunnel/stream", [this, n](http::ResponseWriter& w, http::Request&, const Seen&) {
    int i = (*n)++;
    w.WriteHeader(200);
    // Both streams send one line and are then held open, so "late" can arrive only if the carrier
    // itself drops the first stream.
    w.WriteString(i == 0 ? DataLine("early") : DataLine("late"));
    w.Flush();
    fake_.Wait([] { return false; });
  });
  carrierTiming t = fast();
  t.idleTick = ms(50);
  // The silence limit is checked on each 50 ms tick, so the reopen comes at 150 ms or somewhat
  // later, never sooner. With the hour-long values of fast() the read below would hang.
  t.idleLimit = ms(150);
  auto start = net::Clock::now();
  auto c = sse(t);
  ASSERT_FALSE(c->start());
  EXPECT_EQ(ReadN(*c, 9), "earlylate");
  EXPECT_GE(net::Clock::now() - start, ms(150));
  EXPECT_EQ(streamAcks().at(1), 5u);
}

TEST_F(EventStream, GivesUpAfterTheLossWindowWhenReopeningFails) {
  auto n = std::make_shared<std::atomic<int>>(0);
  fake_.Handle("GET", "/api/tunnel/stream", [n](http::ResponseWriter& w, http::Request&, const Seen&) {
    // Returning after the one line ends the first stream normally, and every reopen is then
    // refused.
    if ((*n)++ == 0) {
      w.WriteHeader(200);
      w.WriteString(DataLine("bye"));
      return;
    }
    http::PlainError(w, "session gone", 404);
  });
  carrierTiming t = fast();
  // Unlike a poll, a reopen answered with 404 does not end the carrier at once: it is tried again
  // until this window has passed.
  t.lossWindow = ms(200);
  auto c = sse(t);
  ASSERT_FALSE(c->start());
  EXPECT_EQ(ReadN(*c, 3), "bye");
  EXPECT_TRUE(readsToEnd(*c));
  // One stream that worked and at least two refused reopens.
  EXPECT_GE(fake_.Requests("/api/tunnel/stream").size(), 3u);
}

TEST_F(EventStream, FirstStreamRefusedFailsTheStart) {
  fake_.Handle("GET", "/api/tunnel/stream",
               [](http::ResponseWriter& w, http::Request&, const Seen&) { http::PlainError(w, "blocked", 403); });
  auto c = sse();
  // The first open is reported to the caller with its status instead of being retried, so a route
  // that refuses streams is known at once.
  base::Error e = c->start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "stream status 403");
}

TEST_F(EventStream, CloseEndsTheStreamAndTheTasks) {
  // With no bodies scripted, the very first stream is held open and silent, so only Close can end
  // it.
  scriptStreams({}, true);
  auto c = sse();
  ASSERT_FALSE(c->start());
  c->Close();
  uint8_t b[1];
  EXPECT_TRUE(c->Read(base::Bytes(b, 1)).err);
  EXPECT_EQ(c->Write(base::AsBytes("x")).err, base::ErrClosedPipe());
  EXPECT_EQ(c->LocalAddr(), "tunnel-http");
  c.reset();  // joins manage and the ack task
  // Counted after the tasks have been joined, so no late reopen can be missed: Close must not be
  // treated as a lost stream.
  EXPECT_EQ(fake_.Requests("/api/tunnel/stream").size(), 1u);
}

}  // namespace
}  // namespace fakehttps
