/*
 * Maps OpenSSL key ids and signature schemes to one KeyAlgorithm enum, gives both their names for
 * error texts, and prepares digest contexts for signing or verifying. AlgorithmOf and SchemeKey
 * answer in the same enum, so a key can be compared with what a scheme needs. InitDigestCtx does
 * not make that comparison itself.
 */
#include "platform/net/keyalg.h"

#include "platform/base/format.h"

namespace net::keyalg {

// A null key gives Other, as does an id without a case, such as X25519 or RSA-PSS.
KeyAlgorithm AlgorithmOf(const EVP_PKEY* k) {
  if (!k) return KeyAlgorithm::Other;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return KeyAlgorithm::RSA;
    case EVP_PKEY_EC: return KeyAlgorithm::ECDSA;
    case EVP_PKEY_ED25519: return KeyAlgorithm::Ed25519;
    case EVP_PKEY_DSA: return KeyAlgorithm::DSA;
    default: return KeyAlgorithm::Other;
  }
}

const char* AlgorithmName(KeyAlgorithm a) {
  switch (a) {
    case KeyAlgorithm::RSA: return "RSA";
    case KeyAlgorithm::ECDSA: return "ECDSA";
    case KeyAlgorithm::Ed25519: return "Ed25519";
    case KeyAlgorithm::DSA: return "DSA";
    case KeyAlgorithm::Other: break;
  }
  return "unknown";
}

const char* SchemeName(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::PKCS1v15SHA256: return "PKCS1v15SHA256";
    case SignatureScheme::ECDSASHA256: return "ECDSASHA256";
    case SignatureScheme::Ed25519: return "Ed25519";
    case SignatureScheme::RSAPSSSHA256: return "RSAPSSSHA256";
  }
  return "unknown";
}

KeyAlgorithm SchemeKey(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::PKCS1v15SHA256:
    case SignatureScheme::RSAPSSSHA256: return KeyAlgorithm::RSA;
    case SignatureScheme::ECDSASHA256: return KeyAlgorithm::ECDSA;
    case SignatureScheme::Ed25519: return KeyAlgorithm::Ed25519;
  }
  return KeyAlgorithm::Other;
}

bool InitDigestCtx(EVP_MD_CTX* md, EVP_PKEY* key, SignatureScheme scheme, bool sign) {
  EVP_PKEY_CTX* pctx = nullptr;
  // OpenSSL refuses a named digest for Ed25519, so this must be null there.
  const char* digest = scheme == SignatureScheme::Ed25519 ? nullptr : "SHA256";
  int ok = sign ? EVP_DigestSignInit_ex(md, &pctx, digest, nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(md, &pctx, digest, nullptr, nullptr, key, nullptr);
  // pctx is set only on success and belongs to md, so it is not freed here.
  if (ok != 1) return false;
  if (scheme == SignatureScheme::PKCS1v15SHA256) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  if (scheme == SignatureScheme::RSAPSSSHA256) {
    // Padding goes first, since a salt length is accepted only in PSS mode; the salt is 32 bytes,
    // as long as the SHA-256 digest.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  return true;
}

Error SchemeMismatch(SignatureScheme scheme, KeyAlgorithm have) {
  // ECDSASHA256 with an RSA key reads "needs an ECDSA key, but the key is RSA".
  return Errorf("x509: signature scheme %s needs an %s key, but the key is %s", SchemeName(scheme),
                AlgorithmName(SchemeKey(scheme)), AlgorithmName(have));
}

}  // namespace net::keyalg
