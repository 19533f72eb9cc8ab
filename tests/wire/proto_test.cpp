// Registration records, the stream notice and the mint proof.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "tests/wire/fixtures.h"
#include "wire/conn.h"
#include "wire/internal.h"
#include "wire/mintproof.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace {

using namespace wiretest;
using std::chrono::system_clock;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed char from 0x80 up could shift to a negative index. 0x8b
  // gives d[8] and d[11], the text "8b".
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The output is compared as exact text, so spacing and key order count. An empty API key, client
// share or server field is left out, while an empty hostname stays, as do all three mint fields.
// In the raw strings \n is the two-character JSON escape for the real newline in the record.
TEST(WireRecords, EncodedCompactInKeyOrderWithOmissions) {
  struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"registration with an empty hostname", wire::RegisterRequest{"", "key-1", "PUB"}.Marshal(),
       R"({"hostname":"","api_key":"key-1","client_pub":"PUB"})"},
      {"deregistration", wire::RegisterRequest{"a.example", "", ""}.Marshal(), R"({"hostname":"a.example"})"},
      {"registration without an API key", wire::RegisterRequest{"h", "", "PUB"}.Marshal(),
       R"({"hostname":"h","client_pub":"PUB"})"},
      {"reply with a handshake", wire::TunnelRegisterResponse{"s1", "h", "P", "S", "C"}.Marshal(),
       R"({"sid":"s1","hostname":"h","server_pub":"P","server_sig":"S","server_chain":"C"})"},
      {"reply without a handshake", wire::TunnelRegisterResponse{"s1", "", "", "", ""}.Marshal(),
       R"({"sid":"s1","hostname":""})"},
      {"mint request", wire::MintTokenRequest{"PEM\n", 1700000000, "c2ln"}.Marshal(),
       R"({"cert_pem":"PEM\n","ts":1700000000,"sig":"c2ln"})"},
      {"mint request before 1970", wire::MintTokenRequest{"", -5, ""}.Marshal(), R"({"cert_pem":"","ts":-5,"sig":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireRecords, DecodeWhatThePeerSends) {
  // One reply mixes shuffled keys, an unknown key holding an array, a null and a missing
  // "server_sig". The unknown key is skipped, and null and missing both leave the field empty.
  auto [r, err] = wire::TunnelRegisterResponse::Unmarshal(
      R"({"server_pub":"P","sid":"s9","extra":[1,2],"hostname":null,"server_chain":"C"})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.SID, "s9");
  EXPECT_EQ(r.Hostname, "");
  EXPECT_EQ(r.ServerPub, "P");
  EXPECT_EQ(r.ServerSig, "");
  EXPECT_EQ(r.ServerChain, "C");

  auto [reg, rerr] = wire::RegisterRequest::Unmarshal(R"({"hostname":"h","client_pub":"X"})");
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(reg.Hostname, "h");
  EXPECT_EQ(reg.APIKey, "");
  EXPECT_EQ(reg.ClientPub, "X");

  auto [m, merr] = wire::MintTokenRequest::Unmarshal(R"({"cert_pem":"c","ts":-17,"sig":"s"})");
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(m.Timestamp, -17);
}

TEST(WireRecords, RejectMalformed) {
  EXPECT_TRUE(wire::TunnelRegisterResponse::Unmarshal("").err);
  EXPECT_TRUE(wire::TunnelRegisterResponse::Unmarshal("[]").err);
  EXPECT_TRUE(wire::TunnelRegisterResponse::Unmarshal(R"({"sid":7})").err);
  // A complete object followed by more text is refused too, so decoding has to account for the
  // whole input.
  EXPECT_TRUE(wire::TunnelRegisterResponse::Unmarshal(R"({"sid":"a"} trailing)").err);
  EXPECT_TRUE(wire::RegisterRequest::Unmarshal(R"({"hostname":true})").err);
  // "ts" is a number, and a whole one.
  EXPECT_TRUE(wire::MintTokenRequest::Unmarshal(R"({"ts":"1700000000"})").err);
  EXPECT_TRUE(wire::MintTokenRequest::Unmarshal(R"({"ts":1.5})").err);
  // This is 2 to the 63rd, one more than int64_t can hold; it must fail rather than wrap to a
  // negative time.
  EXPECT_TRUE(wire::MintTokenRequest::Unmarshal(R"({"ts":9223372036854775808})").err);
}

TEST(StreamMsg, ReadsTheNoticeAndNothingMore) {
  struct {
    const char* name;
    // Built with explicit lengths, because the literals hold zero bytes that would end a C string.
    // The layout is one severity byte, two length bytes with the high one first, then the text: 02
    // 00 05 announces severity 2 and five bytes, "hello".
    std::string stream;
    uint8_t severity;
    std::string text, rest;
  } cases[] = {
      {"no notice", std::string("\0\0\0GET /", 8), 0, "", "GET /"},
      {"warning", std::string("\x02\x00\x05hello", 8) + "visitor", 2, "hello", "visitor"},
      {"unknown severity", std::string("\x09\x00\x01!", 4), 9, "!", ""},
      {"longest text", std::string("\x01\xff\xff", 3) + std::string(65535, 't') + "v", 1, std::string(65535, 't'), "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = wire::NewByteQueue();
    q->Write(base::AsBytes(c.stream));
    // Everything is queued and the queue closed before reading starts, so no read can block and
    // ReadAll finds an end.
    q->Close();
    auto [msg, err] = wire::ReadStreamMsg(*q);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(msg.Severity, c.severity);
    EXPECT_EQ(msg.Text, c.text);
    std::string rest;
    EXPECT_FALSE(base::ReadAll(*q, rest));
    // Bytes taken beyond the notice would be missing here; they belong to whoever reads the stream
    // next.
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(StreamMsg, IncompleteNotice) {
  // An end before the first byte is a plain end of stream, while an end anywhere later is an
  // unexpected one, so a caller can tell a stream that never began from one cut short. The last
  // row announces five bytes and delivers three.
  struct {
    std::string stream;
    base::Error want;
  } cases[] = {
      {"", base::ErrEOF()},
      {std::string("\x01", 1), base::ErrUnexpectedEOF()},
      {std::string("\x01\x00", 2), base::ErrUnexpectedEOF()},
      {std::string("\x01\x00\x05", 3), base::ErrUnexpectedEOF()},
      {std::string("\x01\x00\x05hel", 6), base::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto q = wire::NewByteQueue();
    q->Write(base::AsBytes(c.stream));
    q->Close();
    auto [msg, err] = wire::ReadStreamMsg(*q);
    EXPECT_TRUE(base::Is(err, c.want)) << c.stream.size() << " bytes: " << err.Message();
  }
}

TEST(StreamMsg, MarshalRoundTripsAndBoundsTheText) {
  auto [bytes, err] = wire::StreamMsg{wire::kSeverityError, "down for maintenance"}.Marshal();
  ASSERT_FALSE(err);
  // 0x14 is 20, the length of the text in bytes.
  EXPECT_EQ(bytes, std::string("\x03\x00\x14", 3) + "down for maintenance");
  EXPECT_EQ(wire::StreamMsg{}.Marshal().value, std::string("\0\0\0", 3));
  // Two length bytes reach 65535. A text of 65536 would wrap to length 0, so Marshal has to refuse
  // it.
  EXPECT_TRUE((wire::StreamMsg{1, std::string(65536, 'x')}.Marshal().err));
}

// Fixed digests pin the exact bytes that are hashed. The other proof tests run both sides from the
// same code and would still pass if that input changed for both.
TEST(MintProof, DigestOfLabelAndDecimalSeconds) {
  struct {
    int64_t seconds;
    const char* digest;
  } cases[] = {
      {1700000000, "8b0e685db7962db7dd9b9142c6630a1a63fb527b56057ad5c558c158c684ad44"},
      {-5, "52ac177930c20ca072c71e8554a8be3c73a1fd47f75ed4e54d2f9812f7581cf1"},
      {0, "a924b5df5458f535c0017cf651ee11aed8843ca3903c9168c6efcbea69ec9160"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(wire::mintProofDigest(c.seconds)), c.digest) << c.seconds;
}

// A proof made by the client is accepted by the conduit-side check, for both key types
// that can sign a digest.
TEST(MintProof, SignedProofVerifies) {
  // 999 ms past the second, so the 1700000000 expected below shows that the fraction is dropped
  // and not rounded up.
  const auto now = system_clock::time_point(std::chrono::milliseconds(1700000000999));
  for (std::string leaf : {"rsa", "ecdsa"}) {
    SCOPED_TRACE(leaf);
    net::Certificate cert = TestCert(leaf);
    auto [proof, err] = wire::NewMintProof(*cert.key, cert.chain.front().DER(), now);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(proof.seconds, 1700000000);
    EXPECT_EQ(proof.certPEM, encoding::EncodePEM("CERTIFICATE", cert.chain.front().DER()));
    EXPECT_EQ(proof.certPEM, LeafPEM(leaf));

    wire::MintTokenRequest req{proof.certPEM, proof.seconds, proof.signature};
    // Checked after a trip through JSON, so the newlines in the PEM text and the number have to
    // survive encoding.
    auto [parsed, perr] = wire::MintTokenRequest::Unmarshal(req.Marshal());
    ASSERT_FALSE(perr);
    auto [checked, cerr] = wire::CheckMintProof(parsed, now, std::chrono::seconds(300));
    EXPECT_FALSE(cerr) << cerr.Message();
    EXPECT_EQ(checked.DER(), cert.chain.front().DER());

    // The signature binds the timestamp.
    req.Timestamp += 1;
    // One second more is far inside the 300 allowed, so the time check lets it through and the
    // signature is what fails.
    EXPECT_TRUE(wire::CheckMintProof(req, now, std::chrono::seconds(300))
                    .err.Message()
                    .starts_with("mint proof: signature: "));
  }
}

TEST(MintProof, SecondsRoundTowardsThePast) {
  net::Certificate cert = TestCert("ecdsa");
  auto before1970 = system_clock::time_point(std::chrono::milliseconds(-1500));
  auto [proof, err] = wire::NewMintProof(*cert.key, cert.chain.front().DER(), before1970);
  ASSERT_FALSE(err) << err.Message();
  // -1.5 s goes down to -2; a cast that cuts towards zero would give -1.
  EXPECT_EQ(proof.seconds, -2);
}

// Ed25519 signs a whole message rather than a finished digest, so making the proof must fail with
// an error instead of returning one nobody can check.
TEST(MintProof, Ed25519KeyCannotSignADigest) {
  net::Certificate cert = TestCert("ed25519");
  auto [proof, err] = wire::NewMintProof(*cert.key, cert.chain.front().DER(), system_clock::now());
  EXPECT_TRUE(err.Message().starts_with("sign proof: ")) << err.Message();
}

TEST(MintProof, ConduitRefusesStaleOrForeignProofs) {
  net::Certificate rsa = TestCert("rsa"), ecdsa = TestCert("ecdsa");
  const auto now = system_clock::now();
  auto [proof, err] = wire::NewMintProof(*rsa.key, rsa.chain.front().DER(), now);
  ASSERT_FALSE(err);
  // One valid proof serves all the rows; each changes either a single field or the clock, so the
  // error can be traced to that change.
  wire::MintTokenRequest good{proof.certPEM, proof.seconds, proof.signature};
  struct {
    const char* name;
    wire::MintTokenRequest req;
    // The clock handed to the check. Ten minutes are 600 s, twice the allowed 300, and are refused
    // in both directions.
    std::chrono::system_clock::time_point at;
    std::string wantPrefix;
  } cases[] = {
      {"old proof", good, now + std::chrono::minutes(10), "mint proof: timestamp "},
      {"proof from the future", good, now - std::chrono::minutes(10), "mint proof: timestamp "},
      {"another leaf", {LeafPEM("ecdsa"), good.Timestamp, good.Signature}, now, "mint proof: signature: "},
      {"no certificate", {"", good.Timestamp, good.Signature}, now, "mint proof: cert_pem holds no CERTIFICATE block"},
      {"signature not base64", {good.CertPEM, good.Timestamp, "%%"}, now, "mint proof: decode signature: "},
  };
  for (const auto& c : cases) {
    // The "another leaf" row pairs an ECDSA certificate with the RSA key's signature: having a
    // certificate is not enough without a signature by its key.
    auto [leaf, cerr] = wire::CheckMintProof(c.req, c.at, std::chrono::seconds(300));
    EXPECT_TRUE(cerr.Message().starts_with(c.wantPrefix)) << c.name << ": " << cerr.Message();
  }
}

}  // namespace
