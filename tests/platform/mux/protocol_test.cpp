// The multiplexer against a peer that writes frames by hand: what goes on the wire, and
// what happens when the peer breaks the rules.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/mux/session.h"
#include "platform/os/task.h"
#include "tests/platform/mux/testutil.h"

namespace {

using namespace muxtest;
using mux::FrameType;
using mux::kFlagACK;
using mux::kFlagFIN;
using mux::kFlagRST;
using mux::kFlagSYN;

constexpr uint8_t kData = static_cast<uint8_t>(FrameType::Data);
constexpr uint8_t kWindow = static_cast<uint8_t>(FrameType::WindowUpdate);
constexpr uint8_t kPing = static_cast<uint8_t>(FrameType::Ping);
constexpr uint8_t kGoAway = static_cast<uint8_t>(FrameType::GoAway);

// A session under test (the tunnel client's side unless asked) and a raw peer.
struct Rig {
  explicit Rig(mux::Config cfg = {}, bool client = true) {
    if (!cfg.logOutput) cfg.logOutput = log.Sink();
    auto [a, b] = Pipe();
    auto r = client ? mux::Client(a, cfg) : mux::Server(a, cfg);
    EXPECT_FALSE(r.err) << r.err.Message();
    session = r.value;
    peer = std::make_unique<RawPeer>(b);
  }
  LogCapture log;
  mux::SessionPtr session;
  std::unique_ptr<RawPeer> peer;
};

TEST(MuxProtocol, AcceptedStreamIsAckedAndWindowFollowsTheReader) {
  Rig r;
  r.peer->Write(FrameType::WindowUpdate, kFlagSYN, 2, 0);
  Frame f;
  ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
  EXPECT_EQ(f.h.type, kWindow);
  EXPECT_EQ(f.h.flags, kFlagACK);
  EXPECT_EQ(f.h.streamID, 2u);
  EXPECT_EQ(f.h.length, 0u) << "the default window is the protocol's own";
  auto s = r.session->AcceptStream();
  ASSERT_FALSE(s.err);

  // The peer sends exactly what its window allows and waits for grants when it is
  // empty; four windows' worth must get through without a violation, and the window
  // may never grow past the initial one.
  constexpr size_t kTotal = 4 * mux::kInitialWindow + 4321;
  auto data = Pattern(kTotal, 9);
  std::vector<uint8_t> got(kTotal);
  base::IOResult read;
  os::Task reader = os::Spawn("reader", [&] { read = base::ReadFull(*s.value, got); });
  uint64_t window = mux::kInitialWindow;
  size_t sent = 0;
  while (sent < kTotal) {
    if (window == 0) {
      ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
      ASSERT_EQ(f.h.type, kWindow);
      ASSERT_EQ(f.h.streamID, 2u);
      window += f.h.length;
      ASSERT_LE(window, mux::kInitialWindow) << "granted more than was read";
      continue;
    }
    size_t n = std::min<size_t>({window, kTotal - sent, 50000});
    r.peer->Write(FrameType::Data, 0, 2, static_cast<uint32_t>(n),
                  std::vector<uint8_t>(data.begin() + sent, data.begin() + sent + n));
    sent += n;
    window -= n;
  }
  reader.Join();
  EXPECT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(got, data);
  EXPECT_FALSE(r.session->IsClosed());
}

TEST(MuxProtocol, FlagsRideOnDataFrames) {
  Rig r;
  // Opened, carrying data and half-closed in one frame.
  r.peer->Write(FrameType::Data, kFlagSYN | kFlagFIN, 2, 5, {'h', 'e', 'l', 'l', 'o'});
  auto s = r.session->AcceptStream();
  ASSERT_FALSE(s.err);
  std::string got;
  EXPECT_FALSE(base::ReadAll(*s.value, got));
  EXPECT_EQ(got, "hello");

  // The stream is still writable, then an RST on a data frame ends it.
  ASSERT_FALSE(base::WriteString(*s.value, "bye").err);
  Frame f;
  do {
    ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
  } while (f.h.type != kData);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "bye");
  r.peer->Write(FrameType::Data, kFlagRST, 2, 0);
  uint8_t b[1];
  s.value->SetReadDeadline(net::After(10s));
  // Writes go through until the reset lands.
  base::Error err;
  for (;;) {
    err = s.value->Write(base::AsBytes("x")).err;
    if (err) break;
  }
  EXPECT_TRUE(base::Is(err, mux::ErrStreamReset())) << err.Message();
  EXPECT_TRUE(base::Is(s.value->Read(b).err, mux::ErrStreamReset()));
}

TEST(MuxProtocol, KeepAlivePingsCountUpFromZero) {
  LogCapture log;
  mux::Config cfg = TestConfig(log);
  cfg.keepAliveInterval = 5ms;
  Rig r(cfg);
  Frame f;
  for (uint32_t want = 0; want < 3; ++want) {
    ASSERT_TRUE(r.peer->Read(f));
    EXPECT_EQ(f.h.type, kPing);
    EXPECT_EQ(f.h.flags, kFlagSYN);
    EXPECT_EQ(f.h.streamID, 0u);
    EXPECT_EQ(f.h.length, want);
    r.peer->Write(FrameType::Ping, kFlagACK, 0, f.h.length);
  }
  EXPECT_FALSE(r.session->IsClosed());
}

TEST(MuxProtocol, UnansweredPingEndsTheSessionAsALostSession) {
  LogCapture log;
  mux::Config cfg = TestConfig(log);
  cfg.keepAliveInterval = 5ms;
  cfg.connectionWriteTimeout = 50ms;
  Rig r(cfg);
  Frame f;
  ASSERT_TRUE(r.peer->Read(f));
  ASSERT_EQ(f.h.type, kPing);
  // A wrong answer does not count.
  r.peer->Write(FrameType::Ping, kFlagACK, 0, f.h.length + 1);

  base::Error why = r.session->Wait();
  EXPECT_TRUE(base::Is(why, mux::ErrKeepAliveTimeout())) << why.Message();
  EXPECT_TRUE(base::IsTimeout(why));
  EXPECT_EQ(r.session->AcceptStream().err, why);
  ASSERT_FALSE(log.Lines().empty());
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ERR\] mux: keep-alive ping 0 unanswered.*)");
  EXPECT_TRUE(std::regex_match(log.Lines().back(), line)) << log.Lines().back();
  // The connection is closed: the peer reads its end.
  EXPECT_FALSE(r.peer->Read(f));
}

TEST(MuxProtocol, BothSidesAnswerPings) {
  for (bool client : {true, false}) {
    for (uint16_t flags : {kFlagSYN, uint16_t{0}}) {
      SCOPED_TRACE(std::string(client ? "client" : "server") + " flags " + std::to_string(flags));
      mux::Config cfg;
      cfg.enableKeepAlive = false;
      Rig r(cfg, client);
      r.peer->Write(FrameType::Ping, flags, 0, 0xDEADBEEF);
      Frame f;
      ASSERT_TRUE(r.peer->Read(f));
      EXPECT_EQ(f.h.type, kPing);
      EXPECT_EQ(f.h.flags, kFlagACK);
      EXPECT_EQ(f.h.length, 0xDEADBEEFu);
    }
  }
}

TEST(MuxProtocol, ViolationsEndTheSessionWithGoAway) {
  struct Send {
    mux::Header h;
    size_t payload;  // bytes written after the header
  };
  struct Case {
    const char* name;
    std::vector<Send> frames;
  };
  const uint32_t w = mux::kInitialWindow;
  const Case cases[] = {
      {"version 1", {{{1, kPing, 0, 0, 0}, 0}}},
      {"frame type 4", {{{0, 4, 0, 0, 0}, 0}}},
      {"frame type 255", {{{0, 255, kFlagSYN, 2, 0}, 0}}},
      {"frame larger than any window", {{{0, kData, kFlagSYN, 2, w + 1}, 0}}},
      {"data beyond the window",
       {{{0, kWindow, kFlagSYN, 2, 0}, 0}, {{0, kData, 0, 2, w - 100}, w - 100}, {{0, kData, 0, 2, 101}, 101}}},
      {"odd id opened towards the client", {{{0, kWindow, kFlagSYN, 3, 0}, 0}}},
      {"stream id 0 opened", {{{0, kWindow, kFlagSYN, 0, 0}, 0}}},
      {"duplicate open", {{{0, kWindow, kFlagSYN, 2, 0}, 0}, {{0, kWindow, kFlagSYN, 2, 0}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const Send& s : c.frames) {
      r.peer->WriteHeader(s.h);
      if (s.payload) {
        ASSERT_FALSE(base::WriteAll(r.peer->conn(), Pattern(s.payload, 1)).err);
      }
    }
    Frame f;
    bool sawGoAway = false;
    while (r.peer->ReadAnsweringPings(f)) {
      if (f.h.type == kGoAway) {
        sawGoAway = true;
        EXPECT_EQ(f.h.length, static_cast<uint32_t>(mux::GoAwayReason::ProtocolError));
        EXPECT_EQ(f.h.streamID, 0u);
        break;
      }
    }
    EXPECT_TRUE(sawGoAway);
    EXPECT_FALSE(r.peer->Read(f)) << "the connection closes after the go away";
    base::Error why = r.session->Wait();
    EXPECT_TRUE(base::Is(why, mux::ErrProtocol())) << why.Message();
    EXPECT_TRUE(r.log.WaitFor("[ERR] mux: protocol error"));
  }
}

TEST(MuxProtocol, FramesForUnknownStreamsAreDropped) {
  Rig r;
  // Data, a window update, a FIN and an RST for streams that do not exist (a stream
  // reset here may still receive what the peer sent before it learnt of it).
  r.peer->Write(FrameType::Data, 0, 2, 100, Pattern(100, 2));
  r.peer->Write(FrameType::WindowUpdate, 0, 4, 1000);
  r.peer->Write(FrameType::Data, kFlagFIN, 6, 0);
  r.peer->Write(FrameType::WindowUpdate, kFlagRST, 8, 0);
  r.peer->Write(FrameType::Ping, kFlagSYN, 0, 42);
  Frame f;
  ASSERT_TRUE(r.peer->Read(f));
  EXPECT_EQ(f.h.type, kPing);
  EXPECT_EQ(f.h.length, 42u);
  EXPECT_FALSE(r.session->IsClosed());
  EXPECT_EQ(r.session->NumStreams(), 0);
}

TEST(MuxProtocol, GoAwayStopsNewStreamsButNotTheOpenOnes) {
  Rig r;
  r.peer->Write(FrameType::WindowUpdate, kFlagSYN, 2, 0);
  r.peer->Write(FrameType::GoAway, 0, 0, static_cast<uint32_t>(mux::GoAwayReason::Normal));
  auto s = r.session->AcceptStream();
  ASSERT_FALSE(s.err) << "a stream opened before the go away is still handed out";
  auto next = r.session->AcceptStream();
  EXPECT_TRUE(base::Is(next.err, mux::ErrRemoteGoAway())) << next.err.Message();
  EXPECT_TRUE(base::Is(r.session->OpenStream().err, mux::ErrRemoteGoAway()));

  r.peer->Write(FrameType::Data, 0, 2, 2, {'o', 'k'});
  uint8_t b[2];
  ASSERT_FALSE(base::ReadFull(*s.value, b).err);
  EXPECT_EQ(std::string(b, b + 2), "ok");
  EXPECT_FALSE(r.session->IsClosed());
  EXPECT_TRUE(r.log.Lines().empty()) << "a normal go away is no warning";
}

TEST(MuxProtocol, OpenWithoutAckTimesOutAndResetsTheStream) {
  LogCapture log;
  mux::Config cfg = TestConfig(log);
  cfg.streamOpenTimeout = 50ms;
  Rig r(cfg, /*client=*/false);
  auto o = r.session->OpenStream();
  EXPECT_TRUE(base::Is(o.err, mux::ErrOpenTimeout())) << o.err.Message();
  EXPECT_TRUE(base::IsTimeout(o.err));
  Frame f;
  ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
  EXPECT_EQ(f.h.type, kWindow);
  EXPECT_EQ(f.h.flags, kFlagSYN);
  EXPECT_EQ(f.h.streamID, 2u) << "the server side opens even ids";
  ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
  EXPECT_EQ(f.h.flags, kFlagRST);
  EXPECT_EQ(f.h.streamID, 2u);
  EXPECT_EQ(r.session->NumStreams(), 0);

  // A late ACK is ignored, and the next open gets the next id.
  r.peer->Write(FrameType::WindowUpdate, kFlagACK, 2, 0);
  os::Task acker = os::Spawn("acker", [&] {
    Frame syn;
    if (r.peer->ReadAnsweringPings(syn)) r.peer->Write(FrameType::WindowUpdate, kFlagACK, syn.h.streamID, 0);
  });
  auto o2 = r.session->OpenStream();
  acker.Join();
  ASSERT_FALSE(o2.err) << o2.err.Message();
  EXPECT_EQ(o2.value->ID(), 4u);
}

TEST(MuxProtocol, LargerWindowIsGrantedWithTheAck) {
  LogCapture log;
  mux::Config cfg = TestConfig(log);
  cfg.maxStreamWindowSize = mux::kInitialWindow * 2;
  Rig r(cfg);
  r.peer->Write(FrameType::WindowUpdate, kFlagSYN, 2, 0);
  Frame f;
  ASSERT_TRUE(r.peer->ReadAnsweringPings(f));
  EXPECT_EQ(f.h.flags, kFlagACK);
  EXPECT_EQ(f.h.length, mux::kInitialWindow);
  // The whole larger window may be sent at once.
  r.peer->Write(FrameType::Data, 0, 2, 2 * mux::kInitialWindow, Pattern(2 * mux::kInitialWindow, 5));
  auto s = r.session->AcceptStream();
  ASSERT_FALSE(s.err);
  std::vector<uint8_t> got(2 * mux::kInitialWindow);
  EXPECT_FALSE(base::ReadFull(*s.value, got).err);
  EXPECT_FALSE(r.session->IsClosed());
}

}  // namespace
