// Byte queue, buffered connection and the two-way copier.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "tests/wire/fixtures.h"
#include "wire/conn.h"

namespace {

base::IOResult readInto(base::Reader& r, std::string& out, size_t max) {
  std::string buf(max, '\0');
  base::IOResult res = r.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  out.assign(buf.data(), res.n);
  return res;
}

TEST(ByteQueue, DrainsThenEndsAfterClose) {
  auto q = wire::NewByteQueue();
  EXPECT_EQ(q->Write(base::AsBytes("0123456789")).n, 10u);
  q->Close();
  std::vector<std::string> pieces;
  for (;;) {
    std::string piece;
    base::IOResult r = readInto(*q, piece, 4);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF()));
      EXPECT_EQ(r.n, 0u);
      break;
    }
    pieces.push_back(piece);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89"}));
}

TEST(ByteQueue, WriteAfterCloseIsRefused) {
  auto q = wire::NewByteQueue();
  q->Close();
  q->Close();  // a second Close does nothing
  base::IOResult r = q->Write(base::AsBytes("late"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, base::ErrClosedPipe()));
  std::string got;
  EXPECT_TRUE(base::Is(readInto(*q, got, 8).err, base::ErrEOF()));
}

TEST(ByteQueue, WritersNeverWait) {
  auto q = wire::NewByteQueue();
  std::string big(1 << 20, 'm');
  EXPECT_EQ(q->Write(base::AsBytes(big)).n, big.size());
  EXPECT_EQ(q->Write(base::AsBytes("+")).n, 1u);
  q->Close();
  std::string all;
  EXPECT_FALSE(base::ReadAll(*q, all));
  EXPECT_EQ(all, big + "+");
}

// Readers blocked on an empty queue, with or without room to read into, wake on the next
// write or on Close.
TEST(ByteQueue, BlockedReadersWake) {
  auto q = wire::NewByteQueue();
  std::string got;
  base::IOResult sized;
  os::Task reader = os::Spawn("reader", [&] { sized = readInto(*q, got, 16); });
  q->Write(base::AsBytes("wake"));
  reader.Join();
  EXPECT_FALSE(sized.err);
  EXPECT_EQ(got, "wake");

  std::vector<base::IOResult> results(3);
  std::vector<os::Task> readers;
  for (size_t i = 0; i < results.size(); i++)
    readers.push_back(os::Spawn("reader", [&, i] { results[i] = q->Read(base::Bytes()); }));
  q->Close();
  for (auto& t : readers) t.Join();
  for (const auto& r : results) EXPECT_TRUE(base::Is(r.err, base::ErrEOF()));
}

TEST(ByteQueue, EmptyReadWaitsForData) {
  auto q = wire::NewByteQueue();
  base::IOResult r;
  os::Task reader = os::Spawn("reader", [&] { r = q->Read(base::Bytes()); });
  q->Write(base::AsBytes("x"));
  reader.Join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  std::string got;
  readInto(*q, got, 4);
  EXPECT_EQ(got, "x");
}

// The bytes a buffered reader took past the upgrade reply are read first, then the rest of
// the connection; writes go straight to the connection.
TEST(BufferedConn, KeepsBytesAlreadyBuffered) {
  auto [local, peer] = net::SocketPair();
  ASSERT_FALSE(base::WriteString(*peer, "HTTP/1.1 101 Switching Protocols\r\n\r\nFIRST-TUNNEL-BYTES").err);
  auto br = std::make_unique<base::BufferedReader>(*local);
  std::string line;
  do {
    ASSERT_FALSE(br->ReadUntil('\n', line));
  } while (line != "\r\n");
  ASSERT_GT(br->Buffered(), 0u);

  auto conn = wire::NewBufferedConn(local, std::move(br));
  ASSERT_FALSE(base::WriteString(*peer, "+LATER").err);
  std::string want = "FIRST-TUNNEL-BYTES+LATER", got(want.size(), '\0');
  ASSERT_FALSE(base::ReadFull(*conn, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(got, want);

  ASSERT_FALSE(base::WriteString(*conn, "upstream").err);
  std::string up(8, '\0');
  ASSERT_FALSE(base::ReadFull(*peer, base::Bytes(reinterpret_cast<uint8_t*>(up.data()), up.size())).err);
  EXPECT_EQ(up, "upstream");
  EXPECT_EQ(conn->LocalAddr(), local->LocalAddr());

  EXPECT_FALSE(conn->Close());
  std::string rest;
  EXPECT_FALSE(base::ReadAll(*peer, rest));
  EXPECT_EQ(rest, "");
}

// Proxy(a, b) where a's far end sends 5 bytes and closes: b's far end gets them, then
// end of stream, and Proxy returns.
TEST(WireProxy, OneSideClosingEndsBoth) {
  auto [a, aFar] = net::SocketPair();
  auto [b, bFar] = net::SocketPair();
  os::Task proxy = os::Spawn("proxy", [&, a = a, b = b] { wire::Proxy(*a, *b); });

  ASSERT_FALSE(base::WriteString(*bFar, "reply").err);
  ASSERT_FALSE(base::WriteString(*aFar, "hello").err);
  std::string atA(5, '\0');
  ASSERT_FALSE(base::ReadFull(*aFar, base::Bytes(reinterpret_cast<uint8_t*>(atA.data()), 5)).err);
  EXPECT_EQ(atA, "reply");
  aFar->Close();

  std::string atB;
  EXPECT_FALSE(base::ReadAll(*bFar, atB));
  EXPECT_EQ(atB, "hello");
  proxy.Join();
}

// Writes of every size reach the carrier whole and in order, whether sent by the
// writing task or by the sending one, and Close lets the last of them out first.
TEST(WriteBehindConn, DeliversEveryWriteInOrderAndFlushesOnClose) {
  auto [near, far] = net::SocketPair();
  auto wb = wire::NewWriteBehindConn(near);
  std::string want;
  for (size_t i = 0; i < 600; i++) {
    // Small ones, ones past the size sent in place, and ones past the queue's limit.
    size_t size = i % 50 == 49 ? wire::WriteBehindConn::kMaxPending + 3 : i % 7 == 0 ? 40000 : 1 + i % 300;
    std::string piece(size, static_cast<char>('a' + i % 26));
    piece[0] = static_cast<char>(i);
    want += piece;
  }
  std::string got;
  os::Task reader = os::Spawn("reader", [&, far = far] { base::ReadAll(*far, got); });
  size_t at = 0;
  for (size_t i = 0; at < want.size(); i++) {
    size_t size = i % 50 == 49 ? wire::WriteBehindConn::kMaxPending + 3 : i % 7 == 0 ? 40000 : 1 + i % 300;
    base::IOResult w = wb->Write(base::AsBytes(std::string_view(want).substr(at, size)));
    ASSERT_FALSE(w.err) << w.err.Message();
    ASSERT_EQ(w.n, size);
    at += size;
  }
  ASSERT_FALSE(wb->Close());
  reader.Join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(base::Is(wb->Write(base::AsBytes("late")).err, net::ErrClosed()));
}

// The carrier's failure is the answer of the writes after it; a carrier that stops taking
// bytes holds a writer only until the write deadline.
TEST(WriteBehindConn, CarrierFailureAndStallReachTheWriter) {
  {
    auto carrier = std::make_shared<wiretest::FakeCarrier>();
    carrier->failAt = 0;
    carrier->failErr = base::New("carrier broke");
    auto wb = wire::NewWriteBehindConn(carrier);
    EXPECT_FALSE(wb->Write(base::AsBytes("lost")).err);  // sent in place, failing there
    base::Error later;
    for (int i = 0; i < 100 && !later; i++) later = wb->Write(base::AsBytes("more")).err;
    EXPECT_EQ(later.Message(), "carrier broke");
    EXPECT_FALSE(wb->Close());
  }
  {
    auto [near, far] = net::SocketPair();  // nobody reads far
    auto wb = wire::NewWriteBehindConn(near);
    ASSERT_FALSE(wb->SetWriteDeadline(net::After(std::chrono::milliseconds(300))));
    const std::string chunk(64 * 1024, 'x');
    base::Error err;
    for (int i = 0; i < 100000 && !err; i++) err = wb->Write(base::AsBytes(chunk)).err;
    EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
    auto start = net::Clock::now();
    wb->Close();  // the deadline has passed: nothing more is waited for
    EXPECT_LT(net::Clock::now() - start, std::chrono::seconds(5));
    far->Close();
  }
}

}  // namespace
