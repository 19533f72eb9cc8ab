// The signed hybrid key exchange: what the client accepts, what it refuses and in which
// order it checks.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "platform/net/digest.h"
#include "tests/wire/fixtures.h"
#include "wire/crypto.h"
#include "wire/internal.h"
#include "wire/labels.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace {

using namespace wiretest;

// Names other than these two fall through to ECDSA, which suits both "ecdsa" and "clientonly".
net::SignatureScheme schemeOf(const std::string& leaf) {
  if (leaf == "rsa") return net::SignatureScheme::PKCS1v15SHA256;
  if (leaf == "ed25519") return net::SignatureScheme::Ed25519;
  return net::SignatureScheme::ECDSASHA256;
}

// The scheme follows the leaf's key type unless a test passes its own, as the RSA-PSS refusal
// does. The result is base64, the form in which Exchange::sig travels.
std::string signAs(const std::string& leaf, const std::string& msg,
                   std::optional<net::SignatureScheme> scheme = std::nullopt) {
  auto [sig, err] = TestCert(leaf).key->Sign(scheme.value_or(schemeOf(leaf)), msg);
  EXPECT_FALSE(err) << err.Message();
  return encoding::Base64Encode(sig);
}

std::string b64decode(const std::string& s) {
  auto [raw, err] = encoding::Base64Decode(s);
  EXPECT_FALSE(err) << err.Message();
  return raw;
}

// One client attempt and the conduit's answer, each piece open to tampering.
struct Exchange {
  // Holds what the client needs to finish the exchange. The text it sent is kept apart in
  // clientPub, because the signature covers that text and not the decoded bytes.
  wire::ClientKeyShare share;
  std::string clientPub;
  std::string pub, sig, chain;
  std::string serverName = kServerName;
  std::shared_ptr<const net::CertPool> roots = TestRoots();
  // The answering side's keys, kept so a test can check that they pair with those Complete
  // returns.
  wire::SessionKeys serverKeys;

  // Replaces the server share and signs it properly with leaf's key.
  void ResignWith(const std::string& newPub, const std::string& leaf = "rsa") {
    // Set before signing, because the transcript is built from it. The chain is left alone, so
    // leaf must name the key of the certificate already in the chain, or the signature check fails
    // first.
    pub = newPub;
    sig = signAs(leaf, wire::HandshakeTranscript(clientPub, pub));
  }
  base::Result<wire::SessionKeys> Complete() const {
    return wire::CompleteClientHandshake(share, clientPub, pub, sig, chain, roots, serverName);
  }
};

// Runs one honest exchange and spreads the answer over separate fields, so that a test can damage
// one of them while the rest stay consistent. Each call makes a new client share, so nothing
// carries over between cases.
Exchange answered(const std::string& leaf) {
  auto [ks, err] = wire::NewClientKeyShare();
  EXPECT_FALSE(err) << err.Message();
  auto [kx, serr] = wire::AnswerClientShare(ks.clientPub, TestCert(leaf));
  EXPECT_FALSE(serr) << serr.Message();
  Exchange x;
  x.share = std::move(ks.share);
  x.clientPub = ks.clientPub;
  x.pub = kx.handshake.Pub;
  x.sig = kx.handshake.Sig;
  x.chain = kx.handshake.Chain;
  x.serverKeys = std::move(kx.keys);
  return x;
}

// The server share with its X25519 half replaced, keeping the ML-KEM ciphertext.
std::string withX25519(const std::string& pub, const std::string& x) {
  // The X25519 part comes first in the decoded share, so x has to be exactly 32 bytes: 32 plus the
  // 1088 of the ciphertext keeps the total at 1120 and passes the size check.
  return encoding::Base64Encode(x + b64decode(pub).substr(wire::kX25519KeySize));
}

// Covers one direction, from a's send key to b's recv key. Callers swap the arguments for the
// other direction; if both sides took the same role, Open would fail on the tag.
void expectKeysPair(const wire::SessionKeys& a, const wire::SessionKeys& b) {
  const uint8_t nonce[12] = {};
  std::string msg = "through the tunnel";
  // GCM output is as long as the message with the tag added, so the sealed buffer needs kTagSize
  // more bytes and the opened one does not.
  std::string sealed(msg.size() + wire::GCM::kTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  ASSERT_FALSE(a.send->Seal(out, wire::GCM::Nonce(nonce), base::AsBytes(msg)));
  std::string opened(msg.size(), '\0');
  ASSERT_FALSE(b.recv->Open(reinterpret_cast<uint8_t*>(opened.data()), wire::GCM::Nonce(nonce), base::AsBytes(sealed)));
  EXPECT_EQ(opened, msg);
}

TEST(KeyShare, FreshShareEachTimeInTheTravellingForm) {
  auto [a, err] = wire::NewClientKeyShare();
  ASSERT_FALSE(err) << err.Message();
  auto [b, err2] = wire::NewClientKeyShare();
  ASSERT_FALSE(err2) << err2.Message();
  // Padded base64 turns every 3 bytes, or part of 3, into 4 characters: 1216 bytes make 406
  // groups, hence 1624 characters.
  EXPECT_EQ(a.clientPub.size(), 1624u);
  EXPECT_EQ(b64decode(a.clientPub).size(), wire::kClientShareSize);
  EXPECT_NE(a.clientPub, b.clientPub);
  EXPECT_TRUE(a.share.Valid());
}

// The parameter is the leaf the conduit answers with, then the server name the client verifies it
// against.
class AcceptedLeaf : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Both sides end with matching keys in opposite roles, for every supported key type and
// for a conduit addressed by IP.
TEST_P(AcceptedLeaf, BothSidesDeriveMatchingKeys) {
  auto [leaf, name] = GetParam();
  Exchange x = answered(leaf);
  x.serverName = name;
  // The 1120 bytes of a server share make 374 groups of base64, hence 1496 characters.
  EXPECT_EQ(x.pub.size(), 1496u);
  auto [keys, err] = x.Complete();
  ASSERT_FALSE(err) << err.Message();
  expectKeysPair(keys, x.serverKeys);
  expectKeysPair(x.serverKeys, keys);
}

INSTANTIATE_TEST_SUITE_P(ConduitHandshake, AcceptedLeaf,
                         ::testing::Values(std::pair{"rsa", kServerName}, std::pair{"ecdsa", kServerName},
                                           std::pair{"ed25519", kServerName}, std::pair{"ecdsa", "127.0.0.1"}));

// One row of the refusal table. The tampering is applied to a fresh, valid RSA exchange, so the
// expected error comes from that change alone.
struct Refusal {
  const char* name;
  std::function<void(Exchange&)> tamper;
  std::string want;
  bool prefixOnly;  // the tail is the inner error's own text
};

const std::string kUnencrypted =
    "conduit did not return a signed encryption handshake (refusing an unencrypted tunnel)";
const std::string kVerifyPrefix = "verify conduit certificate for \"conduit.test\": ";

// Rows run from missing fields through encoding, chain and signature to the share itself. A row
// aimed at a late check has to keep the earlier ones satisfied, which is why some of them sign
// again.
std::vector<Refusal> refusals() {
  return {
      // Missing fields are refused before anything is decoded: the others are not base64.
      {"empty server share", [](Exchange& x) { x.pub = ""; x.sig = "%%"; x.chain = "%%"; }, kUnencrypted, false},
      {"empty signature", [](Exchange& x) { x.sig = ""; x.pub = "%%"; x.chain = "%%"; }, kUnencrypted, false},
      {"empty chain", [](Exchange& x) { x.chain = ""; x.pub = "%%"; x.sig = "%%"; }, kUnencrypted, false},

      {"chain not base64", [](Exchange& x) { x.chain = "%%"; }, "decode chain: ", true},
      {"signature not base64", [](Exchange& x) { x.sig = "%%"; }, "decode signature: ", true},

      {"only a private-key block", [](Exchange& x) { x.chain = ChainOf({KeyPEM("rsa")}); },
       "empty certificate chain", false},
      {"no PEM at all", [](Exchange& x) { x.chain = encoding::Base64Encode("just text"); },
       "empty certificate chain", false},
      {"damaged second certificate",
       [](Exchange& x) {
         // The leaf in front is good, so this refusal shows that a bad block further along is not
         // skipped.
         x.chain = ChainOf({LeafPEM("rsa"), encoding::EncodePEM("CERTIFICATE", "not a certificate")});
       },
       "parse chain: ", true},

      {"wrong name", [](Exchange& x) { x.serverName = "other.test"; },
       "verify conduit certificate for \"other.test\": ", true},
      {"leaf for client authentication only",
       [](Exchange& x) {
         x.chain = ChainOf({LeafPEM("clientonly"), IntermediatePEM()});
         // Signed again with the key of the new leaf, so that the certificate's usage is the only
         // thing left to refuse.
         x.ResignWith(x.pub, "clientonly");
       },
       kVerifyPrefix, true},
      {"intermediate left out", [](Exchange& x) { x.chain = ChainOf({LeafPEM("rsa")}); }, kVerifyPrefix,
       true},
      {"system trust store does not know the test root", [](Exchange& x) { x.roots = nullptr; }, kVerifyPrefix,
       true},

      {"DSA leaf", [](Exchange& x) { x.chain = ChainOf({LeafPEM("dsa"), IntermediatePEM()}); },
       "unsupported conduit key type DSA", false},

      {"RSA-PSS signature",
       [](Exchange& x) {
         // Right key and right transcript, but PSS padding: for an RSA leaf the client takes PKCS
         // #1 v1.5 only.
         x.sig = signAs("rsa", wire::HandshakeTranscript(x.clientPub, x.pub), net::SignatureScheme::RSAPSSSHA256);
       },
       "handshake signature: ", true},
      {"signature over the decoded shares",
       [](Exchange& x) {
         // Same label and same key material, but raw bytes in place of the base64 texts, so the
         // signed message differs from the client's transcript.
         x.sig = signAs("rsa", std::string(wire::kTranscriptLabel) + b64decode(x.clientPub) + "\n" + b64decode(x.pub));
       },
       "handshake signature: ", true},
      {"signature over a re-encoded client share",
       [](Exchange& x) {
         // 1216 bytes leave one over after groups of three, so the text ends in "==" and cutting
         // at the first "=" leaves 1622 characters for the same bytes. The assertion makes sure
         // something was cut; otherwise the signature would be a valid one.
         std::string unpadded = x.clientPub.substr(0, x.clientPub.find('='));
         ASSERT_NE(unpadded, x.clientPub);
         x.sig = signAs("rsa", wire::HandshakeTranscript(unpadded, x.pub));
       },
       "handshake signature: ", true},
      {"signature by another key",
       [](Exchange& x) { x.sig = signAs("ecdsa", wire::HandshakeTranscript(x.clientPub, x.pub)); },
       "handshake signature: ", true},

      // Signed, so they reach the share checks.
      {"classical 32-byte share", [](Exchange& x) { x.ResignWith(encoding::Base64Encode(net::RandomBytes(32))); },
       "peer offered no post-quantum (ML-KEM-768) key share", false},
      {"share of 1119 bytes", [](Exchange& x) { x.ResignWith(encoding::Base64Encode(net::RandomBytes(1119))); },
       "server share: 1119 bytes, want 1120", false},
      {"share of 1121 bytes", [](Exchange& x) { x.ResignWith(encoding::Base64Encode(net::RandomBytes(1121))); },
       "server share: 1121 bytes, want 1120", false},
      {"share not base64", [](Exchange& x) { x.ResignWith("not*base64"); }, "decode server share: ", true},
      {"low-order X25519 point",
       [](Exchange& x) { x.ResignWith(withX25519(x.pub, std::string(32, '\0'))); }, "ecdh: ", true},
  };
}

TEST(ConduitHandshake, Refusals) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.name);
    Exchange x = answered("rsa");
    c.tamper(x);
    auto [keys, err] = x.Complete();
    ASSERT_TRUE(err);
    // A refusal must not hand back a key that a caller could go on to send with.
    EXPECT_FALSE(keys.send);
    if (c.prefixOnly) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      // Strictly longer than the prefix, so a message that lost its cause does not pass.
      EXPECT_GT(err.Message().size(), c.want.size()) << "the inner error's text is missing";
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(ConduitHandshake, ClassicalShareIsTheNamedError) {
  Exchange x = answered("ecdsa");
  // The leaf has to be named here: the default "rsa" would not match the ECDSA chain, and the
  // signature error would come before the share is looked at.
  x.ResignWith(encoding::Base64Encode(net::RandomBytes(32)), "ecdsa");
  auto [keys, err] = x.Complete();
  EXPECT_TRUE(base::Is(err, wire::errNoPostQuantumShare()));
}

// A forged share must never reach decoding or the key exchange: with a signature that does
// not cover it, a malformed share is reported as a signature failure.
TEST(ConduitHandshake, SignatureCheckedBeforeTheShare) {
  // The refusal table signs shares of these same three kinds and gets decoding, post-quantum and
  // size errors; here the old signature must hide those.
  for (std::string bad : {std::string("not*base64"), encoding::Base64Encode(net::RandomBytes(32)),
                          encoding::Base64Encode(net::RandomBytes(1119))}) {
    Exchange x = answered("rsa");
    x.pub = bad;  // the signature still covers the original share
    auto [keys, err] = x.Complete();
    EXPECT_TRUE(err.Message().starts_with("handshake signature: ")) << err.Message();
  }
}

TEST(ConduitHandshake, TranscriptIsLabelThenBothTexts) {
  // The texts go in as they stand, with no check that they are shares and no newline at the end.
  // Both sides must build identical bytes or no signature verifies.
  EXPECT_EQ(wire::HandshakeTranscript("AAAA", "BBBB"), "velmor tunnel handshake v1\nAAAA\nBBBB");
}

TEST(ServerHandshake, HeaderLines) {
  // An empty handshake gives no lines at all, rather than headers with empty values.
  EXPECT_EQ(wire::ServerHandshake{}.HeaderLines(), "");
  wire::ServerHandshake h{"P", "S", "C"};
  EXPECT_EQ(h.HeaderLines(), "X-Velmor-Pub: P\r\nX-Velmor-Pub-Sig: S\r\nX-Velmor-Chain: C\r\n");
}

TEST(ServerHandshake, FromTheRegistrationReply) {
  Exchange x = answered("ecdsa");
  wire::TunnelRegisterResponse r =
      wire::NewTunnelRegisterResponse("sid-1", "a.example", wire::ServerHandshake{x.pub, x.sig, x.chain});
  // The handshake goes through JSON and back before the client uses it. The signature covers the
  // exact base64 text of the share, so any change to it on the way would make the completion below
  // fail.
  auto [back, err] = wire::TunnelRegisterResponse::Unmarshal(r.Marshal());
  ASSERT_FALSE(err) << err.Message();
  wire::ServerHandshake h = back.Handshake();
  EXPECT_EQ(h.Pub, x.pub);
  EXPECT_EQ(h.Sig, x.sig);
  EXPECT_EQ(h.Chain, x.chain);
  auto [keys, kerr] = wire::CompleteClientHandshake(x.share, x.clientPub, h.Pub, h.Sig, h.Chain, TestRoots(),
                                                    kServerName);
  EXPECT_FALSE(kerr) << kerr.Message();
}

// On this side a 32-byte share gets the plain size error, not the post-quantum one the client
// reports. The wanted 1216 bytes are an ML-KEM-768 public key of 1184 and an X25519 key of 32.
TEST(ConduitSide, RefusesABadClientShare) {
  net::Certificate cert = TestCert("rsa");
  struct {
    std::string share, want;
  } cases[] = {
      {"%%", "decode client share: "},
      {encoding::Base64Encode(net::RandomBytes(32)), "client share: 32 bytes, want 1216"},
      {encoding::Base64Encode(net::RandomBytes(1215)), "client share: 1215 bytes, want 1216"},
  };
  for (const auto& c : cases) {
    auto [kx, err] = wire::AnswerClientShare(c.share, cert);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
  }
}

}  // namespace
