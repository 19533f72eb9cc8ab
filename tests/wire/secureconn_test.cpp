// Session keys and the encrypted frame format.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/digest.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "tests/wire/fixtures.h"
#include "wire/crypto.h"
#include "wire/internal.h"
#include "wire/labels.h"
#include "wire/server.h"

namespace {

using namespace wiretest;

// Checks key derivation and the encrypted frames from both ends: what a connection sends is opened
// with independently derived keys, and what it reads is often sealed by hand. The fixed secrets
// and shares feed derive and directionKey alike, so both must arrive at the same keys. seal and
// open build and parse a frame in the test itself, with the counter passed in by the caller.
// FakeCarrier records carrier writes and replays fed bytes, which exposes frame boundaries; the
// last two tests run over a socket pair instead.
const std::string kMLKEM(32, '\x11');
const std::string kX25519(32, '\x22');
const std::string kClientPub = "CLIENT-SHARE";
const std::string kServerPub = "SERVER-SHARE";
// Tampering, replay and lengths too short for a tag are all expected to give this one text, so the
// error does not tell which it was.
const std::string kAuthFailure = "decrypt tunnel frame: message authentication failed";

// An odd last digit is dropped, so "abc" gives the single byte 0xab; a pair such as "zz" makes
// std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The client share stays fixed while the other inputs can be varied one at a time. The explicit
// move is needed because a structured binding is not moved implicitly on return.
wire::SessionKeys derive(bool isClient, const std::string& mlkem = kMLKEM, const std::string& x = kX25519,
                         const std::string& serverPub = kServerPub) {
  auto [keys, err] = wire::deriveSessionKeys(mlkem, x, kClientPub, isClient, serverPub);
  EXPECT_FALSE(err) << err.Message();
  return std::move(keys);
}

// The key of one direction computed from its definition, independently of SecureConn.
std::unique_ptr<wire::GCM> directionKey(std::string_view label) {
  // Both directions share key material and salt and differ only in the label. The transcript hash
  // ties each key to both public shares.
  std::string info = std::string(label) + net::SHA256(wire::HandshakeTranscript(kClientPub, kServerPub));
  // The ML-KEM secret comes first in the 64 bytes of key material; the other order would give a
  // different key.
  auto [gcm, err] = wire::newGCM(wire::hkdfSHA256(kMLKEM + kX25519, wire::kKDFSalt, info, 32));
  EXPECT_FALSE(err) << err.Message();
  return std::move(gcm);
}

// Four zero bytes, then the counter in big-endian order: counter 1 sets n[11] to 1, counter 256
// sets n[10] to 1.
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// The length covers ciphertext and tag but not itself: "ping" gives l = 20, the header 00 14 and
// 22 bytes in all. Plaintext may be at most 65519 bytes, or l no longer fits the two header bytes.
std::string seal(const wire::GCM& gcm, uint64_t counter, const std::string& plain) {
  std::string out(2 + plain.size() + 16, '\0');
  size_t l = plain.size() + 16;
  out[0] = static_cast<char>(l >> 8);
  out[1] = static_cast<char>(l);
  auto n = nonceOf(counter);
  EXPECT_FALSE(gcm.Seal(reinterpret_cast<uint8_t*>(out.data() + 2), wire::GCM::Nonce(n), base::AsBytes(plain)));
  return out;
}

// Takes exactly one whole frame. The caller must pass at least the two header bytes, as they are
// read before the size is checked.
base::Result<std::string> open(const wire::GCM& gcm, uint64_t counter, const std::string& frame) {
  // The casts to uint8_t matter where char is signed: a low byte of 0x90 would otherwise
  // sign-extend and overwrite the high byte with ones.
  size_t l = (size_t(uint8_t(frame[0])) << 8) | uint8_t(frame[1]);
  // Without the lower bound, l - 16 would wrap around to a huge size in the next line.
  if (frame.size() != 2 + l || l < 16) return base::New("bad frame");
  std::string out(l - 16, '\0');
  auto n = nonceOf(counter);
  if (base::Error e = gcm.Open(reinterpret_cast<uint8_t*>(out.data()), wire::GCM::Nonce(n),
                              base::ConstBytes(reinterpret_cast<const uint8_t*>(frame.data() + 2), l)))
    return e;
  return out;
}

// Makes a single Read call, so the result may be shorter than max; an empty string without a
// recorded failure means an empty frame.
std::string readSome(net::Conn& c, size_t max = 65536) {
  std::string buf(max, '\0');
  base::IOResult r = c.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  EXPECT_FALSE(r.err) << r.err.Message();
  buf.resize(r.n);
  return buf;
}

// Goes on across frames until n bytes have come, where one Read stops at a frame's end. The string
// has n bytes even after a failure, which the EXPECT records.
std::string readExactly(net::Conn& c, size_t n) {
  std::string buf(n, '\0');
  base::IOResult r = base::ReadFull(c, base::Bytes(reinterpret_cast<uint8_t*>(buf.data()), n));
  EXPECT_FALSE(r.err) << r.err.Message();
  return buf;
}

// A server-side SecureConn reading whatever frames the test feeds it.
struct FedServer {
  // Must stay declared before conn: members are initialised in declaration order, and conn is
  // built on this carrier.
  std::shared_ptr<FakeCarrier> carrier = std::make_shared<FakeCarrier>();
  std::shared_ptr<wire::SecureConn> conn = wire::NewSecureConn(carrier, derive(false));
};

TEST(HKDF, RFC5869Vectors) {
  struct {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"),
       unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "",
       unhex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  // The expected output sets the requested length. It is 42 bytes, more than the 32 of one SHA-256
  // output, so the expansion has to run a second round.
  for (const auto& c : cases) EXPECT_EQ(wire::hkdfSHA256(c.ikm, c.salt, c.info, c.okm.size()), c.okm);
}

TEST(GCM, KeyMustBe32Bytes) {
  // 31 and 33 sit on either side of the one accepted length; 16, a valid length for AES-128, is
  // refused too.
  for (size_t n : {0, 16, 31, 33}) EXPECT_TRUE(wire::newGCM(std::string(n, 'k')).err) << n;
  EXPECT_FALSE(wire::newGCM(std::string(32, 'k')).err);
}

// Every input of the derivation changes the keys; only opposite roles over the same
// inputs pair up.
TEST(SessionKeys, PairOnlyForOppositeRolesOverTheSameInputs) {
  struct {
    const char* name;
    wire::SessionKeys server;
    bool pairs;
  } cases[] = {
      {"server role", derive(false), true},
      {"client role on both sides", derive(true), false},
      {"other ML-KEM secret", derive(false, std::string(32, '\x33')), false},
      {"other X25519 secret", derive(false, kMLKEM, std::string(32, '\x33')), false},
      {"other server share", derive(false, kMLKEM, kX25519, "SERVER-SHARF"), false},
  };
  wire::SessionKeys client = derive(true);
  for (auto& c : cases) {
    // The client seals with its send key and the case opens with its recv key. A second client
    // fails here because its recv key belongs to the server-to-client direction.
    std::string frame = seal(*client.send, 0, "ping");
    EXPECT_EQ(!open(*c.server.recv, 0, frame).err, c.pairs) << c.name;
  }
}

TEST(SecureConn, FrameSizes) {
  struct {
    size_t write;
    // Length fields expected, tag included. Plaintext is cut at 16384 bytes: 40000 = 16384 + 16384
    // + 7232, and 16 more on each gives 16400, 16400 and 7248. An empty write sends no frame.
    std::vector<size_t> lengths;
  } cases[] = {
      {0, {}}, {1, {17}}, {16384, {16400}}, {16385, {16400, 17}}, {40000, {16400, 16400, 7248}},
  };
  for (const auto& c : cases) {
    auto carrier = std::make_shared<FakeCarrier>();
    auto conn = wire::NewSecureConn(carrier, derive(true));
    std::string data(c.write, 'x');
    base::IOResult r = conn->Write(base::AsBytes(data));
    EXPECT_EQ(r.n, c.write);
    EXPECT_FALSE(r.err);
    std::vector<std::string> writes = carrier->Writes();
    // Stops the test on a mismatch, since the loop below indexes c.lengths by the number of
    // writes.
    ASSERT_EQ(writes.size(), c.lengths.size()) << c.write;
    for (size_t i = 0; i < writes.size(); i++) {
      // One carrier write per frame: the length header and the sealed bytes together.
      size_t l = (size_t(uint8_t(writes[i][0])) << 8) | uint8_t(writes[i][1]);
      EXPECT_EQ(l, c.lengths[i]);
      EXPECT_EQ(writes[i].size(), 2 + l);
    }
  }
}

// Batched, the frames of one write are the very frames an unbatched connection sends,
// in a single carrier write; a peer reads them as always.
TEST(SecureConn, BatchedWriteSendsTheSameFramesInOneCarrierWrite) {
  // The last size is 4 * 16384 + 12, so it ends in a fifth frame of only 12 bytes.
  for (size_t size : {size_t(1), size_t(16384), size_t(40000), size_t(65548)}) {
    auto plain = std::make_shared<FakeCarrier>(), batched = std::make_shared<FakeCarrier>();
    auto a = wire::NewSecureConn(plain, derive(true));
    // The third argument turns batching on. Both connections hold the same keys and start at the
    // same counter, so their output can be compared byte for byte.
    auto b = wire::NewSecureConn(batched, derive(true), true);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 7);
    for (int round = 0; round < 2; round++) {  // the counter goes on across writes
      EXPECT_EQ(a->Write(base::AsBytes(data)).n, size);
      base::IOResult w = b->Write(base::AsBytes(data));
      EXPECT_EQ(w.n, size);
      EXPECT_FALSE(w.err);
    }
    std::string joined;
    for (const std::string& w : plain->Writes()) joined += w;
    ASSERT_EQ(batched->Writes().size(), 2u) << size;
    EXPECT_TRUE(batched->Writes()[0] + batched->Writes()[1] == joined) << size;

    FedServer server;
    server.carrier->Feed(joined);
    // Both reads return the same bytes, so it does not matter which operand of + is evaluated
    // first.
    EXPECT_TRUE(readExactly(*server.conn, size) + readExactly(*server.conn, size) == data + data) << size;
  }
}

// A two-piece write seals exactly the frames a plain connection sends for the two joined,
// a frame spanning both pieces included: over a carrier that lends its send queue, batched
// (one carrier write each) and plain (one carrier write per frame).
TEST(SecureConn, TwoPieceWritesSealTheFramesOfTheJoinedWrite) {
  struct tc {
    size_t a, b;
  };
  // 12 + 16372 fills one frame exactly, and 12 + 65536 shifts the second piece against every frame
  // boundary. With 70000 + 3 the fifth frame takes 4464 bytes from the first piece and 3 from the
  // second.
  for (tc c : {tc{0, 1}, tc{12, 16372}, tc{12, 65536}, tc{16384, 0}, tc{5, 40000}, tc{70000, 3}}) {
    SCOPED_TRACE(std::to_string(c.a) + "+" + std::to_string(c.b));
    auto plain = std::make_shared<FakeCarrier>(), lent = std::make_shared<FakeCarrier>();
    auto batchedCarrier = std::make_shared<FakeCarrier>(), framesCarrier = std::make_shared<FakeCarrier>();
    auto ref = wire::NewSecureConn(plain, derive(true));
    auto wb = wire::NewWriteBehindConn(lent);
    auto inPlace = wire::NewSecureConn(wb, derive(true));
    auto batched = wire::NewSecureConn(batchedCarrier, derive(true), true);
    auto frames = wire::NewSecureConn(framesCarrier, derive(true));
    std::string a(c.a, '\0'), b(c.b, '\0');
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<char>(i * 7);
    // A different pattern from a's, so bytes taken from the wrong piece show up.
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 13 + 1);
    for (int round = 0; round < 2; round++) {  // the counter goes on across writes
      ASSERT_EQ(ref->Write(base::AsBytes(a + b)).n, a.size() + b.size());
      for (wire::SecureConn* conn : {inPlace.get(), batched.get(), frames.get()}) {
        base::IOResult w = conn->WriteJoined(base::AsBytes(a), base::AsBytes(b));
        EXPECT_FALSE(w.err);
        EXPECT_EQ(w.n, a.size() + b.size());
      }
    }
    // Close waits for the queue to drain before it closes the carrier. Without it the sending task
    // could still hold frames that lent->Writes() would miss.
    ASSERT_FALSE(wb->Close());
    auto joined = [](const std::vector<std::string>& writes) {
      std::string all;
      for (const std::string& w : writes) all += w;
      return all;
    };
    const std::string want = joined(plain->Writes());
    // Only the joined bytes are compared, because the write-behind task may merge several frames
    // into one carrier write, depending on timing.
    EXPECT_TRUE(joined(lent->Writes()) == want);
    EXPECT_EQ(batchedCarrier->Writes().size(), 2u);
    EXPECT_TRUE(joined(batchedCarrier->Writes()) == want);
    EXPECT_TRUE(framesCarrier->Writes() == plain->Writes());
  }
}

TEST(SecureConn, NoncesCountFramesPerDirection) {
  auto c2s = directionKey(wire::kClientToServerLabel);
  auto s2c = directionKey(wire::kServerToClientLabel);
  auto carrier = std::make_shared<FakeCarrier>();
  auto conn = wire::NewSecureConn(carrier, derive(true));

  // Sent frames: counter 0 (twelve zero bytes), then 1, 2, ... across writes.
  for (std::string part : {"first", "second", "third"}) ASSERT_FALSE(conn->Write(base::AsBytes(part)).err);
  // One byte over the frame limit, so this single write uses two counters, 3 and 4, and brings the
  // total to five frames.
  std::string big(16385, 'b');
  ASSERT_FALSE(conn->Write(base::AsBytes(big)).err);
  std::vector<std::string> w = carrier->Writes();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(open(*c2s, 0, w[0]).value, "first");
  EXPECT_EQ(open(*c2s, 1, w[1]).value, "second");
  EXPECT_EQ(open(*c2s, 2, w[2]).value, "third");
  EXPECT_EQ(open(*c2s, 3, w[3]).value, big.substr(0, 16384));
  EXPECT_EQ(open(*c2s, 4, w[4]).value, "b");
  // The second frame must not open under counter 0, which shows that the matches above really
  // depend on the counter.
  EXPECT_TRUE(open(*c2s, 0, w[1]).err);

  // Received frames count from 0 on their own, under the other direction's key.
  carrier->Feed(seal(*s2c, 0, "down-0") + seal(*s2c, 1, "down-1"));
  EXPECT_EQ(readSome(*conn), "down-0");
  EXPECT_EQ(readSome(*conn), "down-1");
}

TEST(SecureConn, DamagedFramesFailAuthentication) {
  wire::SessionKeys client = derive(true);
  // f0 is 28 bytes: header at 0 to 1, ciphertext at 2 to 11, tag at 12 to 27. Index 10 therefore
  // hits ciphertext and back() the tag, while the length stays intact.
  std::string f0 = seal(*client.send, 0, "frame zero"), f1 = seal(*client.send, 1, "frame one");
  std::string flipped = f0;
  flipped[10] ^= 0x01;
  std::string flippedTag = f0;
  flippedTag.back() ^= 0x80;
  struct {
    const char* name;
    std::string stream;
    // The receiver opens each frame under its own next counter. A repeated f0 passes at counter 0
    // and fails at counter 1, so its failing read is 1; a lone f1 already fails at counter 0.
    int failingRead;  // 0-based
  } cases[] = {
      {"tampered ciphertext", flipped + f1, 0},
      {"tampered tag", flippedTag + f1, 0},
      {"dropped frame", f1, 0},
      {"repeated frame", f0 + f0, 1},
      {"reordered frames", f1 + f0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FedServer s;
    s.carrier->Feed(c.stream);
    for (int i = 0; i < c.failingRead; i++) readSome(*s.conn);
    uint8_t buf[64];
    base::IOResult r = s.conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), kAuthFailure);
  }
}

TEST(SecureConn, SwappedRoleCannotRead) {
  auto carrier = std::make_shared<FakeCarrier>();
  // It receives under the server-to-client key, while the frame below is sealed under the
  // client-to-server key. A connection thus cannot read frames sent in its own role.
  auto alsoClient = wire::NewSecureConn(carrier, derive(true));
  wire::SessionKeys client = derive(true);
  carrier->Feed(seal(*client.send, 0, "hello"));
  uint8_t buf[16];
  EXPECT_EQ(alsoClient->Read(buf).err.Message(), kAuthFailure);
}

TEST(SecureConn, ShortLengthsFailAuthentication) {
  // 0, 1 and 15 cannot hold the 16-byte tag. 16 is the length of an empty frame, so there it is
  // the filler that fails as a tag.
  for (size_t l : {0, 1, 15, 16}) {
    FedServer s;
    std::string frame{static_cast<char>(l >> 8), static_cast<char>(l)};
    frame += std::string(l, '\x5a');
    s.carrier->Feed(frame);
    s.carrier->EndInput();
    uint8_t buf[16];
    EXPECT_EQ(s.conn->Read(buf).err.Message(), kAuthFailure) << "L=" << l;
  }
}

// Frames from the peer may exceed what we send ourselves, up to the 16-bit field.
TEST(SecureConn, AcceptsLargerPeerFrames) {
  wire::SessionKeys client = derive(true);
  // 65519 bytes of plaintext plus the tag make 65535, the largest length two bytes can express.
  std::string plain(65535 - 16, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 7);
  FedServer s;
  s.carrier->Feed(seal(*client.send, 0, plain));
  // At 4096 bytes a time the 65519 take at least 16 reads, so the connection has to keep the rest
  // of the opened frame between them.
  std::string got;
  while (got.size() < plain.size()) got += readSome(*s.conn, 4096);
  EXPECT_EQ(got, plain);
}

TEST(SecureConn, EmptyFrameReadsAsZeroBytes) {
  wire::SessionKeys client = derive(true);
  FedServer s;
  // The empty frame uses up counter 0 like any other, which is why the next one is sealed with 1.
  s.carrier->Feed(seal(*client.send, 0, "") + seal(*client.send, 1, "after"));
  uint8_t buf[32];
  base::IOResult r = s.conn->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readSome(*s.conn), "after");
}

// A Read with no room still fetches a frame when none is buffered, and keeps it; a Read
// never takes more than one frame.
TEST(SecureConn, OneFramePerReadAndOnlyWhenEmpty) {
  wire::SessionKeys client = derive(true);
  FedServer s;
  s.carrier->Feed(seal(*client.send, 0, "abc") + seal(*client.send, 1, "def"));
  s.carrier->EndInput();
  base::IOResult r = s.conn->Read(base::Bytes());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readSome(*s.conn), "abc");
  // Room for two bytes leaves "f" buffered, and the next read returns it without touching the
  // carrier's end.
  EXPECT_EQ(readSome(*s.conn, 2), "de");
  EXPECT_EQ(readSome(*s.conn), "f");
  uint8_t buf[8];
  EXPECT_TRUE(base::Is(s.conn->Read(buf).err, base::ErrEOF()));
}

TEST(SecureConn, CarrierEndings) {
  wire::SessionKeys client = derive(true);
  // The whole frame is 2 + 8 + 16 = 26 bytes. Input that stops before its first byte is a clean
  // end; a cut after 1, 2 or 9 bytes is an unexpected one.
  std::string whole = seal(*client.send, 0, "complete");
  struct {
    const char* name;
    std::string stream;
    base::Error want;
  } cases[] = {
      {"clean end between frames", "", base::ErrEOF()},
      {"end inside the length", whole.substr(0, 1), base::ErrUnexpectedEOF()},
      {"end right after the length", whole.substr(0, 2), base::ErrUnexpectedEOF()},
      {"end inside the sealed bytes", whole.substr(0, 9), base::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    FedServer s;
    s.carrier->Feed(c.stream);
    s.carrier->EndInput();
    uint8_t buf[16];
    base::IOResult r = s.conn->Read(buf);
    EXPECT_TRUE(base::Is(r.err, c.want)) << c.name << ": " << r.err.Message();
  }
}

// The frame in error is not counted, but its nonce is spent: the next frame uses the next
// counter, so nothing is ever sealed twice under one nonce.
TEST(SecureConn, CarrierFailureOnThirdFrame) {
  auto carrier = std::make_shared<FakeCarrier>();
  // Counts carrier writes from 0, so the third frame fails and r.n below is the two frames before
  // it, 2 * 16384 = 32768.
  carrier->failAt = 2;
  carrier->failErr = base::New("carrier broke");
  auto conn = wire::NewSecureConn(carrier, derive(true));
  std::string data(40000, 'q');
  base::IOResult r = conn->Write(base::AsBytes(data));
  EXPECT_EQ(r.n, 32768u);
  EXPECT_TRUE(base::Is(r.err, carrier->failErr));

  ASSERT_FALSE(conn->Write(base::AsBytes("z")).err);
  std::vector<std::string> w = carrier->Writes();
  // Frames 0 and 1 and the later "z"; the failed write is not recorded.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(open(*directionKey(wire::kClientToServerLabel), 3, w[2]).value, "z");
}

// A real exchange end to end: handshake, then framed traffic both ways at once.
TEST(SecureConn, FullExchangeOverASocketPair) {
  auto [ks, err] = wire::NewClientKeyShare();
  ASSERT_FALSE(err) << err.Message();
  // The answer holds the server's session keys beside the handshake for the client, so the server
  // side is ready after this one call.
  auto [kx, serr] = wire::AnswerClientShare(ks.clientPub, TestCert("ecdsa"));
  ASSERT_FALSE(serr) << serr.Message();
  // The client checks the server's chain against the test roots and the expected name, and gets
  // its own keys only from this step.
  auto [keys, kerr] = wire::CompleteClientHandshake(ks.share, ks.clientPub, kx.handshake.Pub, kx.handshake.Sig,
                                                    kx.handshake.Chain, TestRoots(), kServerName);
  ASSERT_FALSE(kerr) << kerr.Message();

  auto [a, b] = net::SocketPair();
  auto client = wire::NewSecureConn(a, std::move(keys));
  auto server = wire::NewSecureConn(b, std::move(kx.keys));

  std::string up = net::RandomBytes(1 << 20), down = net::RandomBytes(700001);
  auto sendAll = [](wire::SecureConn& c, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += 65536) {
      std::string_view piece = std::string_view(data).substr(off, 65536);
      base::IOResult r = c.Write(base::AsBytes(piece));
      EXPECT_EQ(r.n, piece.size());
      EXPECT_FALSE(r.err);
    }
  };
  // Senders and receivers must run at the same time: a socket buffers a limited amount, so two
  // sides that only wrote could block each other for good.
  os::Task t1 = os::Spawn("send up", [&] { sendAll(*client, up); });
  os::Task t2 = os::Spawn("send down", [&] { sendAll(*server, down); });
  std::string gotUp, gotDown;
  os::Task t3 = os::Spawn("recv down", [&] { gotDown = readExactly(*client, down.size()); });
  gotUp = readExactly(*server, up.size());
  t1.Join();
  t2.Join();
  // gotDown is written by this task and may be read only after the join.
  t3.Join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  // Close passes to the carrier: the peer sees a clean end.
  EXPECT_FALSE(client->Close());
  uint8_t buf[8];
  EXPECT_TRUE(base::Is(server->Read(buf).err, base::ErrEOF()));
}

// Concurrent writers are serialised whole: each Write's frames stay together.
TEST(SecureConn, ConcurrentWritesStayContiguous) {
  auto [a, b] = net::SocketPair();
  auto writer = wire::NewSecureConn(a, derive(true));
  auto reader = wire::NewSecureConn(b, derive(false));
  // 50000 bytes make four frames, so frames of different writers could mix if writes were
  // serialised only frame by frame.
  const size_t n = 50000;
  std::vector<os::Task> tasks;
  for (char ch : {'A', 'B', 'C'})
    tasks.push_back(os::Spawn("writer", [&, ch] {
      std::string d(n, ch);
      EXPECT_FALSE(writer->Write(base::AsBytes(d)).err);
    }));
  // Reads before joining, as the writers may be blocked until the socket is drained.
  std::string got = readExactly(*reader, 3 * n);
  for (auto& t : tasks) t.Join();
  for (size_t i = 0; i < 3; i++) {
    std::string run = got.substr(i * n, n);
    // The writers may come in any order, so each run is compared with its own first byte rather
    // than with a fixed letter.
    EXPECT_EQ(std::count(run.begin(), run.end(), run[0]), static_cast<ptrdiff_t>(n)) << "run " << i;
  }
}

}  // namespace
