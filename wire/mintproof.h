// The proof of possession of the client certificate's key that goes with a request for a
// tunnel token: a signature over a digest of a fixed label and the current Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/x509.h"

namespace wire {

struct MintProof {
  std::string certPEM;    // the leaf as one CERTIFICATE block
  int64_t seconds = 0;    // Unix time the proof was made at
  std::string signature;  // padded base64
};

// Signs the proof digest with the certificate's key (RSA PKCS #1 v1.5 or ECDSA DER, SHA-256
// declared as the digest's hash). An Ed25519 key cannot sign a digest and fails.
base::Result<MintProof> NewMintProof(const net::PrivateKey& signer, std::string_view leafDER,
                                    std::chrono::system_clock::time_point now);

}  // namespace wire
