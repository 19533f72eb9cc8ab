// Package-private pieces of the wire library, shared by its sources and its tests. Not
// for callers outside wire/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/x509.h"
#include "wire/crypto.h"

namespace wire {

// "peer offered no post-quantum (ML-KEM-768) key share": a classical 32-byte share.
// There is deliberately no fallback to X25519 alone.
const base::Error& errNoPostQuantumShare();

struct SharedSecrets {
  std::string mlkem;   // 32 bytes
  std::string x25519;  // 32 bytes
};

// Decodes the conduit's share and runs both halves of the exchange.
base::Result<SharedSecrets> clientSharedSecrets(const ClientKeyShare& share, std::string_view serverPub);

// The input key material is the ML-KEM secret followed by the X25519 secret; each
// direction's key is bound to the SHA-256 of the handshake transcript.
base::Result<SessionKeys> deriveSessionKeys(std::string_view mlkemSecret, std::string_view x25519Secret,
                                           std::string_view clientPub, bool isClient,
                                           std::string_view serverPub);

// How the conduit signs the handshake transcript with a key of alg, and so how the client
// checks it; none for the key types the handshake does not use.
std::optional<net::SignatureScheme> handshakeScheme(net::KeyAlgorithm alg);

// HKDF with HMAC-SHA256 (RFC 5869), extract then expand.
std::string hkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// An AES-256-GCM cipher for a 32-byte key.
base::Result<std::unique_ptr<GCM>> newGCM(std::string_view key);

// SHA-256 over the mint-proof label and the decimal Unix seconds.
std::string mintProofDigest(int64_t seconds);

// The message whose SHA-256 is mintProofDigest(seconds); verifiers that hash for
// themselves check a proof signature against it.
std::string mintProofMessage(int64_t seconds);

// The conduit's half of the exchange: a fresh X25519 key and an ML-KEM-768
// encapsulation to the client's share.
struct ServerShare {
  std::string serverPub;  // base64, 1496 characters
  SharedSecrets secrets;
};
base::Result<ServerShare> serverShareFor(std::string_view clientPub);

}  // namespace wire
