/*
 * Builds the signed proof for a token request: the clock is floored to whole seconds, a label and
 * those seconds are hashed, and the hash is signed. The seconds travel with the signature because
 * a checker rebuilds the signed message from them.
 */
#include "wire/mintproof.h"

#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "platform/net/digest.h"
#include "wire/internal.h"
#include "wire/labels.h"

namespace wire {

namespace {

// Whole Unix seconds, rounded towards the past also before 1970.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string mintProofMessage(int64_t seconds) {
  std::string msg(kMintProofLabel);
  // Plain decimal without padding or terminator: 1700000000 adds ten characters to the 21-byte
  // label, giving 31 bytes to hash.
  msg.append(std::to_string(seconds));
  return msg;
}

std::string mintProofDigest(int64_t seconds) { return net::SHA256(mintProofMessage(seconds)); }

base::Result<MintProof> NewMintProof(const net::PrivateKey& signer, std::string_view leafDER,
                                    std::chrono::system_clock::time_point now) {
  MintProof proof;
  proof.seconds = unixSeconds(now);
  auto [sig, err] = signer.SignDigestSHA256(mintProofDigest(proof.seconds));
  if (err) return base::Errorf("sign proof: %w", err);
  proof.certPEM = encoding::EncodePEM("CERTIFICATE", leafDER);
  proof.signature = encoding::Base64Encode(sig);
  return proof;
}

}  // namespace wire
