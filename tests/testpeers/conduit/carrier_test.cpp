// The connection wrappers under and over the conduit's encrypted connection.
#include <thread>

#include <gtest/gtest.h>

#include "platform/mux/frame.h"
#include "platform/net/tcp.h"
#include "testpeers/conduit/carrier.h"
#include "tests/support/bytes.h"

namespace testconduit {
namespace {

using testbytes::ReadN;

// The length field is written as given, not computed from payload: pings and window updates here
// put a plain number in it and carry no payload.
std::string frame(mux::FrameType type, uint16_t flags, uint32_t id, uint32_t length, const std::string& payload = "") {
  mux::HeaderBytes h = mux::EncodeHeader(type, flags, id, length);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + payload;
}

// Everything the filter hands out when input arrives in pieces of chunk bytes.
std::string filterAll(const std::string& input, size_t chunk, bool drop, int& dropped) {
  auto [a, b] = net::SocketPair();
  // Writing from a second thread keeps a full socket buffer from blocking the test before anything
  // reads. Closing the end afterwards is what lets ReadAll finish.
  std::thread writer([&, a = a] {
    for (size_t off = 0; off < input.size(); off += chunk) base::WriteString(*a, input.substr(off, chunk));
    a->Close();
  });
  // Reset on each call, so one counter can serve several runs.
  dropped = 0;
  PingFilterConn f(b, [drop] { return drop; }, [&dropped] { dropped++; });
  std::string out;
  base::ReadAll(f, out);
  writer.join();
  return out;
}

TEST(PingFilter, RemovesOnlyPingRequestsWhateverTheChunking) {
  // A data payload that looks like a ping request must pass: the filter follows lengths.
  const std::string fakePing = frame(mux::FrameType::Ping, mux::kFlagSYN, 0, 9);
  // The length 20 covers the 12 bytes of fakePing and the 8 digits after it.
  const std::string data = frame(mux::FrameType::Data, mux::kFlagSYN, 2, 20, fakePing + "12345678");
  const std::string pingRequest = frame(mux::FrameType::Ping, mux::kFlagSYN, 0, 7);
  const std::string pingAnswer = frame(mux::FrameType::Ping, mux::kFlagACK, 0, 3);
  const std::string window = frame(mux::FrameType::WindowUpdate, 0, 2, 1000);
  const std::string fin = frame(mux::FrameType::Data, mux::kFlagFIN, 2, 0);
  const std::string input = data + pingRequest + pingAnswer + window + pingRequest + fin;
  const std::string kept = data + pingAnswer + window + fin;

  // Writes of 1 and 5 bytes cut through headers, 12 is exactly one header, 13 runs a byte into
  // what follows, and 4096 holds the whole 92-byte input.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    int dropped = 0;
    EXPECT_EQ(filterAll(input, chunk, true, dropped), kept);
    // pingRequest occurs twice in the input; the lookalike inside the data must not be counted.
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(filterAll(input, chunk, false, dropped), input);
    EXPECT_EQ(dropped, 0);
  }
}

TEST(PrefixedConn, ReadsThePrefixFirstAndHoldsWritesBehindTheReplyUntilReleased) {
  // The peer must receive the same bytes in the same order for either value of joined.
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined);
    auto [a, b] = net::SocketPair();
    auto c = std::make_shared<PrefixedConn>(a, "already read", "REPLY;");
    base::WriteString(*b, " then more");
    // 22 is the 12 bytes of the prefix plus the 10 that came through the socket, so one read
    // sequence crosses from one to the other.
    EXPECT_EQ(ReadN(*c, 22), "already read then more");

    EXPECT_EQ(base::WriteString(*c, "early;").n, 6u);  // held, not sent
    ASSERT_FALSE(c->Release(joined));
    base::WriteString(*c, "late");
    // 16 is 6 for the reply, 6 for the held write and 4 for the one made after the release.
    EXPECT_EQ(ReadN(*b, 16), "REPLY;early;late");
  }
}

}  // namespace
}  // namespace testconduit
