/*
 * Plays the conduit's part in the handshake and checks token-minting proofs. A client share is
 * answered by running the key exchange, signing a transcript of both public shares and deriving
 * the session keys from the resulting secrets. The proof check goes from the certificate to the
 * timestamp and then to the signature, and hands back the certificate only when all three pass.
 */
#include "wire/server.h"

#include <optional>

#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/pem.h"
#include "wire/internal.h"

namespace wire {

base::Result<ServerKeyExchange> AnswerClientShare(std::string_view clientPub, const net::Certificate& cert) {
  if (cert.chain.empty() || !cert.key) return base::New("server certificate: no chain or key");
  // The scheme depends on the key type alone, so an unusable certificate is refused before any key
  // exchange work is done.
  std::optional<net::SignatureScheme> scheme = handshakeScheme(cert.key->Algorithm());
  if (!scheme) return base::Errorf("unsupported server key type %v", cert.chain.front().PublicKeyAlgorithmName());

  auto [share, err] = serverShareFor(clientPub);
  if (err) return err;

  ServerKeyExchange out;
  out.handshake.Pub = share.serverPub;
  // The signature covers both shares as their encoded text, so clientPub must stay exactly as
  // received; the key derivation below takes the same two strings.
  auto [sig, sigErr] = cert.key->Sign(*scheme, HandshakeTranscript(clientPub, share.serverPub));
  if (sigErr) return base::Errorf("sign handshake: %w", sigErr);
  out.handshake.Sig = encoding::Base64Encode(sig);
  std::string pem;
  for (const net::X509Cert& c : cert.chain) pem += encoding::EncodePEM("CERTIFICATE", c.DER());
  // The certificates end up in base64 twice, once inside each PEM block and once around the joined
  // blocks; a reader has to undo both layers.
  out.handshake.Chain = encoding::Base64Encode(pem);

  // The false selects the server role; the client derives with true, so that one side's sending
  // key is the other's receiving key.
  auto [keys, kerr] = deriveSessionKeys(share.secrets.mlkem, share.secrets.x25519, clientPub, false, share.serverPub);
  if (kerr) return kerr;
  out.keys = std::move(keys);
  return out;
}

TunnelRegisterResponse NewTunnelRegisterResponse(std::string sid, std::string hostname,
                                                 const ServerHandshake& handshake) {
  TunnelRegisterResponse r;
  r.SID = std::move(sid);
  r.Hostname = std::move(hostname);
  r.ServerPub = handshake.Pub;
  r.ServerSig = handshake.Sig;
  r.ServerChain = handshake.Chain;
  return r;
}

base::Result<net::X509Cert> CheckMintProof(const MintTokenRequest& req, std::chrono::system_clock::time_point now,
                                          std::chrono::seconds maxSkew) {
  size_t pos = 0;
  auto block = encoding::DecodePEM(req.CertPEM, pos);
  if (!block || block->type != "CERTIFICATE") return base::New("mint proof: cert_pem holds no CERTIFICATE block");
  auto [leaf, perr] = net::X509Cert::ParseDER(block->bytes);
  if (perr) return base::Errorf("mint proof: parse certificate: %w", perr);

  int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both ends of the window are accepted: with now at 1000 and a skew of 300, timestamps 700 and
  // 1300 pass while 699 and 1301 fail.
  if (req.Timestamp < nowSec - maxSkew.count() || req.Timestamp > nowSec + maxSkew.count())
    return base::Errorf("mint proof: timestamp %d is more than %d seconds from now", req.Timestamp, maxSkew.count());

  auto [sig, derr] = encoding::Base64Decode(req.Signature);
  if (derr) return base::Errorf("mint proof: decode signature: %w", derr);
  // The client signs the digest as a pre-computed SHA-256, which is what these schemes
  // check over the digest's own input.
  net::SignatureScheme scheme;
  switch (leaf.PublicKeyAlgorithm()) {
    case net::KeyAlgorithm::RSA: scheme = net::SignatureScheme::PKCS1v15SHA256; break;
    case net::KeyAlgorithm::ECDSA: scheme = net::SignatureScheme::ECDSASHA256; break;
    default: return base::Errorf("mint proof: unsupported key type %v", leaf.PublicKeyAlgorithmName());
  }
  // The full message goes in, not its digest, because the scheme hashes its input itself; passing
  // the digest would hash twice and reject valid proofs.
  if (base::Error e = leaf.CheckSignature(scheme, mintProofMessage(req.Timestamp), sig))
    return base::Errorf("mint proof: signature: %w", e);
  return leaf;
}

}  // namespace wire
