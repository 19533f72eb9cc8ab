// Both sides of the multiplexer against each other over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mux/session.h"
#include "platform/net/wrappedconn.h"
#include "platform/os/task.h"
#include "tests/platform/mux/testutil.h"

namespace {

using namespace muxtest;
using mux::StreamPtr;

std::string ReadN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = base::ReadFull(c, base::Bytes(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(r.err) << r.err.Message();
  s.resize(r.n);
  return s;
}

bool SameBytes(const std::string& got, const std::vector<uint8_t>& want) {
  return got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0;
}

// Polls a condition that has no event of its own (stream bookkeeping done by the
// receive task right after it wakes a reader).
template <class F>
bool Eventually(F f) {
  auto end = net::After(10s);
  while (!f()) {
    if (net::Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MuxSession, EchoInBothDirections) {
  SessionPair p;
  struct Case {
    const char* name;
    mux::Session* opener;
    mux::Session* accepter;
    uint32_t parity;  // ids of the opener
  };
  const Case cases[] = {
      {"server opens (the conduit's way)", p.server.get(), p.client.get(), 0},
      {"client opens", p.client.get(), p.server.get(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      auto o = c.opener->OpenStream();
      ASSERT_FALSE(o.err) << o.err.Message();
      auto a = c.accepter->AcceptStream();
      ASSERT_FALSE(a.err) << a.err.Message();
      EXPECT_EQ(o.value->ID(), a.value->ID());
      EXPECT_EQ(o.value->ID() % 2, c.parity);

      ASSERT_FALSE(base::WriteString(*o.value, "ping " + std::to_string(i)).err);
      std::string got = ReadN(*a.value, 6);
      EXPECT_EQ(got, "ping " + std::to_string(i));
      ASSERT_FALSE(base::WriteString(*a.value, "pong:" + got).err);
      EXPECT_EQ(ReadN(*o.value, 11), "pong:" + got);
      o.value->Close();
      a.value->Close();
    }
  }
  auto [o, a] = p.Connect();
  EXPECT_EQ(a->LocalAddr(), p.clientConn->LocalAddr());
  EXPECT_EQ(a->RemoteAddr(), p.clientConn->RemoteAddr());
  EXPECT_EQ(o->RemoteAddr(), p.serverConn->RemoteAddr());
}

TEST(MuxSession, ManyConcurrentStreamsCarryLargeTransfersIntact) {
  SessionPair p;
  constexpr int kStreams = 16;
  constexpr size_t kBytes = 3 * 1024 * 1024 + 123;  // not a multiple of any frame size

  // Each stream carries its own pattern both ways at once; every side writes in uneven
  // pieces, closes, and hashes what it read up to the peer's FIN.
  struct Side {
    Side(StreamPtr st, uint32_t seed) : s(std::move(st)), sendSeed(seed) {}
    StreamPtr s;
    uint32_t sendSeed;
    uint64_t gotHash = 0;
    size_t gotBytes = 0;
    base::Error writeErr, readErr;
  };
  std::vector<Side> sides;
  for (int i = 0; i < kStreams; ++i) {
    auto [o, a] = p.Connect();
    sides.emplace_back(o, static_cast<uint32_t>(i));
    sides.emplace_back(a, static_cast<uint32_t>(1000 + i));
  }
  std::vector<os::Task> tasks;
  for (Side& side : sides) {
    tasks.push_back(os::Spawn("writer", [&side] {
      auto data = Pattern(kBytes, side.sendSeed);
      size_t off = 0, piece = 1;
      while (off < data.size()) {
        size_t n = std::min(piece, data.size() - off);
        auto r = side.s->Write(base::ConstBytes(data.data() + off, n));
        if (r.err) {
          side.writeErr = r.err;
          return;
        }
        off += n;
        piece = piece * 7 % 200003 + 1;
      }
      side.s->Close();
    }));
    tasks.push_back(os::Spawn("reader", [&side] {
      std::vector<uint8_t> buf(50000);
      uint64_t h = Fnv1a(nullptr, 0);
      for (;;) {
        auto r = side.s->Read(buf);
        h = Fnv1a(buf.data(), r.n, h);
        side.gotBytes += r.n;
        if (r.err) {
          if (!(r.err == base::ErrEOF())) side.readErr = r.err;
          break;
        }
      }
      side.gotHash = h;
    }));
  }
  for (auto& t : tasks) t.Join();

  for (size_t i = 0; i < sides.size(); ++i) {
    // What side i read is what its partner (i ^ 1) wrote.
    const Side& peer = sides[i ^ 1];
    auto want = Pattern(kBytes, peer.sendSeed);
    EXPECT_FALSE(sides[i].writeErr) << sides[i].writeErr.Message();
    EXPECT_FALSE(sides[i].readErr) << sides[i].readErr.Message();
    EXPECT_EQ(sides[i].gotBytes, kBytes);
    EXPECT_EQ(sides[i].gotHash, Fnv1a(want.data(), want.size())) << "stream side " << i;
  }
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
}

TEST(MuxSession, HalfCloseLeavesTheOtherDirectionOpen) {
  for (bool openerCloses : {true, false}) {
    SCOPED_TRACE(openerCloses ? "opener closes first" : "accepter closes first");
    SessionPair p;
    auto [o, a] = p.Connect();
    StreamPtr closer = openerCloses ? o : a;
    StreamPtr other = openerCloses ? a : o;

    ASSERT_FALSE(base::WriteString(*closer, "request").err);
    ASSERT_FALSE(closer->Close());
    EXPECT_FALSE(closer->Close()) << "a second close is harmless";
    auto w = base::WriteString(*closer, "more");
    EXPECT_TRUE(base::Is(w.err, mux::ErrStreamClosed())) << w.err.Message();

    std::string got;
    EXPECT_FALSE(base::ReadAll(*other, got));
    EXPECT_EQ(got, "request");
    uint8_t b[4];
    EXPECT_EQ(other->Read(b).err, base::ErrEOF()) << "end of stream stays";

    // The direction towards the closer still works, up to the other side's FIN.
    ASSERT_FALSE(base::WriteString(*other, "response").err);
    EXPECT_EQ(ReadN(*closer, 8), "response");
    EXPECT_EQ(p.client->NumStreams(), 1);
    other->Close();
    got.clear();
    EXPECT_FALSE(base::ReadAll(*closer, got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
  }
}

TEST(MuxSession, ResetAbortsBothDirectionsAndWakesThePeer) {
  for (bool openerResets : {true, false}) {
    SCOPED_TRACE(openerResets ? "opener resets" : "accepter resets");
    SessionPair p;
    auto [o, a] = p.Connect();
    StreamPtr resetter = openerResets ? o : a;
    StreamPtr other = openerResets ? a : o;

    base::IOResult blocked;
    os::Task reader = os::Spawn("reader", [&] {
      uint8_t b[16];
      blocked = other->Read(b);
    });
    ASSERT_FALSE(base::WriteString(*resetter, "x").err);
    resetter->Reset();
    reader.Join();
    // The byte may or may not have been read before the RST came; the read after it
    // must fail.
    uint8_t b[16];
    base::Error err = blocked.n == 0 ? blocked.err : other->Read(b).err;
    EXPECT_TRUE(base::Is(err, mux::ErrStreamReset())) << err.Message();
    EXPECT_TRUE(base::Is(other->Write(base::AsBytes("y")).err, mux::ErrStreamReset()));
    EXPECT_TRUE(base::Is(resetter->Read(b).err, mux::ErrStreamReset()));
    EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));

    // The session goes on.
    auto [o2, a2] = p.Connect();
    ASSERT_FALSE(base::WriteString(*o2, "still here").err);
    EXPECT_EQ(ReadN(*a2, 10), "still here");
  }
}

TEST(MuxSession, FullBacklogResetsTheNextStreamAndTheSessionGoesOn) {
  SessionPair p;
  std::vector<StreamPtr> opened;
  for (int i = 0; i < 256; ++i) {
    auto o = p.server->OpenStream();
    ASSERT_FALSE(o.err) << "stream " << i << ": " << o.err.Message();
    opened.push_back(o.value);
  }
  auto refused = p.server->OpenStream();
  EXPECT_TRUE(base::Is(refused.err, mux::ErrStreamReset())) << refused.err.Message();
  ASSERT_TRUE(p.clientLog.WaitFor("accept backlog full"));
  std::regex warn(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] mux: accept backlog full.*)");
  EXPECT_TRUE(std::regex_match(p.clientLog.Lines().at(0), warn)) << p.clientLog.Lines().at(0);
  EXPECT_FALSE(p.client->IsClosed());

  // The streams that waited are handed out in order and work.
  for (size_t i = 0; i < opened.size(); ++i) {
    auto a = p.client->AcceptStream();
    ASSERT_FALSE(a.err) << a.err.Message();
    ASSERT_EQ(a.value->ID(), opened[i]->ID());
    if (i == 0 || i == 255) {
      ASSERT_FALSE(base::WriteString(*opened[i], "hello").err);
      EXPECT_EQ(ReadN(*a.value, 5), "hello");
      ASSERT_FALSE(base::WriteString(*a.value, "back").err);
      EXPECT_EQ(ReadN(*opened[i], 4), "back");
    }
  }
  auto [o, a] = p.Connect();
  ASSERT_FALSE(base::WriteString(*o, "after").err);
  EXPECT_EQ(ReadN(*a, 5), "after");
}

TEST(MuxSession, StalledReaderHoldsOnlyItsOwnWindow) {
  SessionPair p;
  auto [stalledOut, stalledIn] = p.Connect();
  auto [busyOut, busyIn] = p.Connect();

  // Nobody reads stalledIn: the writer gets exactly one window through, then blocks
  // until its deadline.
  auto data = Pattern(1 << 20, 7);
  stalledOut->SetWriteDeadline(net::After(300ms));
  base::IOResult w = stalledOut->Write(data);
  EXPECT_EQ(w.n, mux::kInitialWindow);
  EXPECT_TRUE(base::Is(w.err, net::ErrDeadlineExceeded()));
  EXPECT_TRUE(base::IsTimeout(w.err));

  // Meanwhile another stream moves many windows' worth.
  constexpr size_t kBusy = 8 << 20;
  os::Task busyWriter = os::Spawn("busy", [&] {
    auto d = Pattern(kBusy, 8);
    EXPECT_FALSE(base::WriteAll(*busyOut, d).err);
    busyOut->Close();
  });
  std::string got;
  EXPECT_FALSE(base::ReadAll(*busyIn, got));
  busyWriter.Join();
  EXPECT_TRUE(SameBytes(got, Pattern(kBusy, 8)));

  // Once the stalled reader reads, the writer goes on from where it stopped.
  stalledOut->SetWriteDeadline({});
  os::Task rest = os::Spawn("rest", [&] {
    EXPECT_FALSE(base::WriteAll(*stalledOut, base::ConstBytes(data).subspan(w.n)).err);
    stalledOut->Close();
  });
  got.clear();
  EXPECT_FALSE(base::ReadAll(*stalledIn, got));
  rest.Join();
  EXPECT_TRUE(SameBytes(got, data));
}

TEST(MuxSession, DeadlinesFailOnlyTheCallAndCanBeMovedWhileBlocked) {
  SessionPair p;
  auto [o, a] = p.Connect();
  uint8_t b[8];

  a->SetReadDeadline(net::After(20ms));
  base::IOResult r = a->Read(b);
  EXPECT_TRUE(base::Is(r.err, net::ErrDeadlineExceeded()));

  // A read blocked without a deadline is released by one set from elsewhere.
  a->SetReadDeadline({});
  os::Task setter = os::Spawn("setter", [&] { a->SetReadDeadline(net::After(10ms)); });
  r = a->Read(b);
  setter.Join();
  EXPECT_TRUE(base::Is(r.err, net::ErrDeadlineExceeded()));

  // The stream itself is unharmed.
  a->SetReadDeadline({});
  ASSERT_FALSE(base::WriteString(*o, "late").err);
  EXPECT_EQ(ReadN(*a, 4), "late");
}

TEST(MuxSession, CloseWakesEveryWaiter) {
  SessionPair p;
  auto [o, a] = p.Connect();
  auto [o2, a2] = p.Connect();
  // Fill o2's window so its next write blocks.
  ASSERT_FALSE(base::WriteAll(*o2, Pattern(mux::kInitialWindow, 1)).err);

  base::Result<StreamPtr> accepted;
  base::IOResult read, write;
  os::Task t1 = os::Spawn("accept", [&] { accepted = p.client->AcceptStream(); });
  os::Task t2 = os::Spawn("read", [&] {
    uint8_t b[8];
    read = a->Read(b);
  });
  os::Task t3 = os::Spawn("write", [&] { write = o2->Write(base::AsBytes("blocked")); });

  ASSERT_FALSE(p.client->Close());
  t1.Join();
  t2.Join();
  EXPECT_TRUE(base::Is(accepted.err, mux::ErrSessionShutdown())) << accepted.err.Message();
  EXPECT_TRUE(base::Is(read.err, mux::ErrSessionShutdown())) << read.err.Message();
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_EQ(p.client->Wait(), mux::ErrSessionShutdown());
  EXPECT_EQ(p.client->NumStreams(), 0);

  // The server sees its connection end: the session is lost, its writer woken.
  base::Error why = p.server->Wait();
  EXPECT_TRUE(why);
  t3.Join();
  EXPECT_TRUE(base::Is(write.err, mux::ErrSessionShutdown())) << write.err.Message();
  EXPECT_TRUE(base::Is(p.server->OpenStream().err, mux::ErrSessionShutdown()));
  EXPECT_TRUE(base::Is(p.server->AcceptStream().err, why));
}

TEST(MuxSession, DroppedConnectionEndsTheSession) {
  SessionPair p;
  auto [o, a] = p.Connect();
  p.serverConn->Close();  // the conduit goes away without a word
  base::Result<StreamPtr> r = p.client->AcceptStream();
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(p.client->IsClosed());
  uint8_t b[1];
  EXPECT_TRUE(base::Is(a->Read(b).err, mux::ErrSessionShutdown()));
}

TEST(MuxSession, UnansweredCloseIsResetAfterTheCloseTimeout) {
  LogCapture log;
  mux::Config cfg = TestConfig(log);
  cfg.streamCloseTimeout = 50ms;
  SessionPair p(cfg);
  auto [o, a] = p.Connect();
  ASSERT_FALSE(a->Close());  // the client half-closes; the server never does
  std::string got;
  EXPECT_FALSE(base::ReadAll(*o, got));
  EXPECT_TRUE(Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
  EXPECT_TRUE(base::Is(o->Write(base::AsBytes("x")).err, mux::ErrStreamReset()));
  uint8_t b[1];
  EXPECT_TRUE(base::Is(a->Read(b).err, mux::ErrStreamReset()));
}

// Records every write the session makes on its connection.
class RecordingConn : public net::WrappedConn {
 public:
  explicit RecordingConn(net::ConnPtr c) : WrappedConn(std::move(c)) {}
  base::IOResult Write(base::ConstBytes p) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(p.begin(), p.end());
    }
    return Inner().Write(p);
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
};

// Each frame's header shares a write with the first bytes of its payload, up to one sealed
// record's worth (16 KiB); the rest of a larger payload follows in one more write. Pieces
// on either side of that bound must arrive whole and in order.
TEST(MuxSession, EachFrameIsOneWriteOfHeaderAndPayloadStart) {
  constexpr size_t kJoined = 16 * 1024;
  auto [a, b] = Pipe();
  auto rec = std::make_shared<RecordingConn>(b);
  LogCapture log;
  auto client = mux::Client(a, TestConfig(log)).value;
  auto server = mux::Server(rec, TestConfig(log)).value;
  auto o = server->OpenStream().value;
  auto acc = client->AcceptStream().value;
  auto data = Pattern(300000, 3);
  const size_t pieces[] = {1, kJoined - mux::kHeaderSize - 1, kJoined - mux::kHeaderSize,
                           kJoined - mux::kHeaderSize + 1, 64 * 1024};
  std::string got;
  os::Task reader = os::Spawn("reader", [&] {
    acc->SetReadDeadline(net::After(10s));
    base::ReadAll(*acc, got);
  });
  size_t off = 0;
  for (size_t n : pieces) {
    ASSERT_FALSE(base::WriteAll(*o, base::ConstBytes(data.data() + off, n)).err);
    off += n;
  }
  ASSERT_FALSE(base::WriteAll(*o, base::ConstBytes(data.data() + off, data.size() - off)).err);
  o->Close();
  reader.Join();
  EXPECT_TRUE(SameBytes(got, data));

  auto writes = rec->Writes();
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < writes.size(); ++i) {
    ASSERT_GE(writes[i].size(), mux::kHeaderSize) << "write " << i;
    mux::Header h = mux::DecodeHeader(writes[i].data());
    size_t len = h.type == static_cast<uint8_t>(mux::FrameType::Data) ? h.length : 0;
    size_t head = std::min(len, kJoined - mux::kHeaderSize);
    ASSERT_EQ(writes[i].size(), mux::kHeaderSize + head) << "write " << i;
    payload.insert(payload.end(), writes[i].begin() + mux::kHeaderSize, writes[i].end());
    if (head < len) {
      ASSERT_LT(i + 1, writes.size());
      ASSERT_EQ(writes[i + 1].size(), len - head) << "write " << i + 1;
      payload.insert(payload.end(), writes[i + 1].begin(), writes[i + 1].end());
      ++i;
    }
  }
  EXPECT_TRUE(SameBytes(std::string(payload.begin(), payload.end()), data));
}

// Coalescing: every write carries whole frames, a large one in a single write with its
// header, and the frames of several busy streams arrive intact and in order per stream.
TEST(MuxSession, CoalescedWritesCarryWholeFrames) {
  auto [a, b] = Pipe();
  auto rec = std::make_shared<RecordingConn>(b);
  LogCapture log;
  mux::Config scfg = TestConfig(log);
  scfg.coalesceWrites = true;
  auto client = mux::Client(a, TestConfig(log)).value;
  auto server = mux::Server(rec, scfg).value;
  constexpr int kStreams = 8;
  std::vector<mux::StreamPtr> out, in;
  for (int i = 0; i < kStreams; ++i) {
    out.push_back(server->OpenStream().value);
    in.push_back(client->AcceptStream().value);
  }
  std::vector<decltype(Pattern(1, 1))> sent(kStreams);
  std::vector<std::string> got(kStreams);
  std::vector<os::Task> tasks;
  for (int i = 0; i < kStreams; ++i) {
    sent[i] = Pattern(200000 + 1000 * i, 10 + i);
    tasks.push_back(os::Spawn("reader", [&, i] {
      in[i]->SetReadDeadline(net::After(10s));
      base::ReadAll(*in[i], got[i]);
    }));
    tasks.push_back(os::Spawn("writer", [&, i] {
      // Pieces from a byte to more than a frame holds.
      for (size_t off = 0, n = 1; off < sent[i].size(); off += n, n = n * 3 % 70001 + 1) {
        n = std::min(n, sent[i].size() - off);
        ASSERT_FALSE(base::WriteAll(*out[i], base::ConstBytes(sent[i].data() + off, n)).err);
      }
      out[i]->Close();
    }));
  }
  for (auto& t : tasks) t.Join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(SameBytes(got[i], sent[i])) << "stream " << i;

  for (const auto& w : rec->Writes()) {
    size_t at = 0;
    while (at < w.size()) {
      ASSERT_GE(w.size() - at, mux::kHeaderSize);
      mux::Header h = mux::DecodeHeader(w.data() + at);
      size_t len = h.type == static_cast<uint8_t>(mux::FrameType::Data) ? h.length : 0;
      ASSERT_LE(at + mux::kHeaderSize + len, w.size()) << "a frame split across writes";
      at += mux::kHeaderSize + len;
    }
  }
}

// A connection that, once armed, holds its next write until released: a carrier whose
// every write is a slow request.
class HeldConn : public net::WrappedConn {
 public:
  explicit HeldConn(net::ConnPtr c) : WrappedConn(std::move(c)) {}
  base::IOResult Write(base::ConstBytes p) override {
    {
      std::unique_lock lk(mu_);
      if (armed_) sizes_.push_back(p.size());
      if (armed_ && sizes_.size() == 1) cv_.wait(lk, [&] { return released_; });
    }
    return Inner().Write(p);
  }
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, released_ = false;
  std::vector<size_t> sizes_;
};

// With largeFramesViaSender a stream's large frames go through the sender: the stream's
// task goes on filling its window while a slow write is out, and one more write carries
// everything it queued meanwhile.
TEST(MuxSession, CoalescingWriterRunsAheadOfASlowWrite) {
  auto [a, b] = Pipe();
  auto held = std::make_shared<HeldConn>(b);
  LogCapture log;
  mux::Config scfg = TestConfig(log);
  scfg.coalesceWrites = true;
  scfg.largeFramesViaSender = true;
  auto client = mux::Client(a, TestConfig(log)).value;
  auto server = mux::Server(held, scfg).value;
  StreamPtr out = server->OpenStream().value;
  StreamPtr in = client->AcceptStream().value;
  held->Arm();

  constexpr size_t kPiece = 32 * 1024, kPieces = 4;
  const auto data = Pattern(kPiece * kPieces, 7);
  std::mutex mu;
  std::condition_variable cv;
  bool wrote = false;
  os::Task writer = os::Spawn("writer", [&] {
    for (size_t i = 0; i < kPieces; ++i)
      ASSERT_FALSE(base::WriteAll(*out, base::ConstBytes(data.data() + i * kPiece, kPiece)).err);
    std::lock_guard lk(mu);
    wrote = true;
    cv.notify_all();
  });
  bool ranAhead;
  {
    std::unique_lock lk(mu);
    ranAhead = cv.wait_for(lk, 5s, [&] { return wrote; });
  }
  held->Release();
  writer.Join();
  EXPECT_TRUE(ranAhead) << "the writer waited for the held write";

  std::vector<uint8_t> got(data.size());
  in->SetReadDeadline(net::After(10s));
  ASSERT_FALSE(base::ReadFull(*in, got).err);
  EXPECT_TRUE(SameBytes(std::string(got.begin(), got.end()), data));
  // The held write took what was queued when it began; the next one all the rest.
  std::vector<size_t> sizes = held->Sizes();
  EXPECT_LE(sizes.size(), 2u);
  size_t total = 0;
  for (size_t n : sizes) total += n;
  EXPECT_EQ(total, kPieces * (mux::kHeaderSize + kPiece));
}

TEST(MuxSession, RejectsUnusableSettings) {
  struct Case {
    const char* name;
    void (*edit)(mux::Config&);
  };
  const Case cases[] = {
      {"no backlog", [](mux::Config& c) { c.acceptBacklog = 0; }},
      {"window below the protocol's", [](mux::Config& c) { c.maxStreamWindowSize = 65536; }},
      {"no write timeout", [](mux::Config& c) { c.connectionWriteTimeout = {}; }},
      {"keep-alive without interval", [](mux::Config& c) { c.keepAliveInterval = {}; }},
  };
  for (const Case& c : cases) {
    mux::Config cfg;
    c.edit(cfg);
    auto [x, y] = Pipe();
    auto r = mux::Client(x, cfg);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.value) << c.name;
  }
}

}  // namespace
