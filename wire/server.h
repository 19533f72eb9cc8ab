// The conduit's side of the exchange, for the test conduit: answering a client share
// with a signed handshake, and checking a token-minting proof.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/x509.h"
#include "wire/crypto.h"
#include "wire/proto.h"

namespace wire {

struct ServerKeyExchange {
  ServerHandshake handshake;  // for the upgrade reply headers (HeaderLines) or the JSON reply
  SessionKeys keys;           // server role: sends with the server-to-client key
};

// Answers clientPub (as received in "client_pub") with a fresh X25519 key and an
// ML-KEM-768 encapsulation, signs the transcript with cert's key (RSA PKCS #1 v1.5 SHA-256,
// ECDSA SHA-256 DER or Ed25519) and presents cert's chain, leaf first.
base::Result<ServerKeyExchange> AnswerClientShare(std::string_view clientPub, const net::Certificate& cert);

// The HTTPS registration reply carrying a handshake.
TunnelRegisterResponse NewTunnelRegisterResponse(std::string sid, std::string hostname,
                                                 const ServerHandshake& handshake);

// Checks a token-minting request: cert_pem holds one certificate, ts lies within maxSkew
// of now, and sig is the leaf key's signature over the proof digest of ts. Returns the
// leaf so the caller can check who issued it.
base::Result<net::X509Cert> CheckMintProof(const MintTokenRequest& req, std::chrono::system_clock::time_point now,
                                          std::chrono::seconds maxSkew);

}  // namespace wire
