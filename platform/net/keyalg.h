// Key algorithms and signature schemes as the library names and sets them up: shared by
// the certificate and the private-key sources of this folder, not for use outside it.
#pragma once

#include "platform/net/ossl.h"
#include "platform/net/x509.h"

namespace net::keyalg {

KeyAlgorithm AlgorithmOf(const EVP_PKEY* k);
const char* AlgorithmName(KeyAlgorithm a);
const char* SchemeName(SignatureScheme s);
KeyAlgorithm SchemeKey(SignatureScheme s);
// Sets the digest-signing context up for scheme: SHA-256 with the scheme's padding, or
// no digest at all for Ed25519, which signs the message itself.
bool InitDigestCtx(EVP_MD_CTX* md, EVP_PKEY* key, SignatureScheme scheme, bool sign);
// "x509: signature scheme %s needs an %s key, but the key is %s".
Error SchemeMismatch(SignatureScheme scheme, KeyAlgorithm have);

}  // namespace net::keyalg
