// Private keys, and certificate chains paired with their keys.
#include "platform/net/x509.h"

#include "platform/net/ossl.h"

#include "platform/base/format.h"
#include "platform/encoding/pem.h"
#include "platform/encoding/text.h"
#include "platform/net/keyalg.h"
#include "platform/os/file.h"

namespace net {

using namespace ossl;
using namespace keyalg;

// Reads private keys from PEM, signs with them, writes them back as PKCS #8, and pairs them with
// certificate chains. A PrivateKey takes over the EVP_PKEY it is given and frees it in its
// destructor, so Native only lends the pointer. LoadX509KeyPair reads two files for X509KeyPair,
// which parses the chain, gets the key from ParsePEM and accepts the pair only if the key matches
// the first certificate.
PrivateKey::PrivateKey(void* native) : pkey_(native) {}
PrivateKey::~PrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }
void* PrivateKey::Native() const { return pkey_; }
KeyAlgorithm PrivateKey::Algorithm() const { return AlgorithmOf(static_cast<EVP_PKEY*>(pkey_)); }

Result<std::shared_ptr<const PrivateKey>> PrivateKey::ParsePEM(std::string_view pem) {
  size_t pos = 0;
  bool sawCert = false;
  while (auto block = encoding::DecodePEM(pem, pos)) {
    const std::string& t = block->type;
    if (t == "CERTIFICATE") sawCert = true;
    // Accepts "PRIVATE KEY" itself or a type ending in the 12 characters " PRIVATE KEY"; others,
    // such as "EC PARAMETERS", are passed over. The size test keeps size() - 12 from wrapping
    // round.
    if (t != "PRIVATE KEY" && (t.size() < 12 || t.compare(t.size() - 12, 12, " PRIVATE KEY") != 0)) continue;
    if (t == "ENCRYPTED PRIVATE KEY" || t.find("ENCRYPTED") != std::string::npos)
      return New("x509: encrypted private keys are not supported");
    // Empties this thread's OpenSSL error queue, so entries left by earlier calls do not mix with
    // those of this parse.
    ERR_clear_error();
    // The d2i functions advance the pointer they are given, so they get this local one.
    const unsigned char* p = U(block->bytes);
    long n = static_cast<long>(block->bytes.size());
    EVP_PKEY* key = nullptr;
    if (t == "PRIVATE KEY") {
      // PKCS #8 names the key's algorithm inside the structure; the older forms below do not, so
      // there the block type chooses it.
      PKCS8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
      if (info) key = EVP_PKCS82PKEY(info.get());
    } else if (t == "RSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
    } else if (t == "EC PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
    } else if (t == "DSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, n);
    } else {
      return Errorf("x509: unsupported private key type %q", t);
    }
    // The first private key block decides: if it does not parse, later blocks are not tried.
    if (!key) return LibError("x509: failed to parse private key");
    ERR_clear_error();
    return std::shared_ptr<const PrivateKey>(std::make_shared<PrivateKey>(key));
  }
  if (sawCert) return New("x509: found a certificate rather than a key in the PEM for the private key");
  return New("x509: failed to find any PEM data in key input");
}

Result<std::string> PrivateKey::SignDigestSHA256(std::string_view digest) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  KeyAlgorithm a = Algorithm();
  // Ed25519 signs the message itself, not a digest made beforehand; Sign is the way to use such a
  // key.
  if (a == KeyAlgorithm::Ed25519) return New("ed25519: cannot sign a pre-computed SHA-256 digest");
  if (a != KeyAlgorithm::RSA && a != KeyAlgorithm::ECDSA)
    return Errorf("x509: cannot sign a digest with a %s key", AlgorithmName(a));
  if (digest.size() != 32) return Errorf("x509: SHA-256 digest is %d bytes, want 32", digest.size());
  ERR_clear_error();
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Setting the digest makes PKCS #1 v1.5 padding include the SHA-256 identifier. The input is
  // signed as it stands and not hashed again, hence the 32-byte check above.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (a == KeyAlgorithm::RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1))
    return LibError("x509: sign");
  size_t len = 0;
  // With a null buffer this call only reports the largest size the signature can take.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, U(digest), digest.size()) != 1) return LibError("x509: sign");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(digest), digest.size()) != 1)
    return LibError("x509: sign");
  // The second call sets len to the bytes written. A DER-encoded ECDSA signature varies in length
  // and can be shorter than the size first reported, so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

Result<std::string> PrivateKey::Sign(SignatureScheme scheme, std::string_view msg) const {
  auto* key = static_cast<EVP_PKEY*>(pkey_);
  KeyAlgorithm a = Algorithm();
  // Checked before any signing, so a key is never used with a scheme of another algorithm.
  if (a != SchemeKey(scheme)) return SchemeMismatch(scheme, a);
  ERR_clear_error();
  MDCtxPtr md(EVP_MD_CTX_new());
  if (!md || !InitDigestCtx(md.get(), key, scheme, true)) return LibError("x509: sign");
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, U(msg), msg.size()) != 1) return LibError("x509: sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(msg), msg.size()) != 1)
    return LibError("x509: sign");
  sig.resize(len);
  return sig;
}

// Returns an empty string when the key cannot be encoded; there is no error value to look at.
std::string PrivateKey::PEM() const {
  PKCS8Ptr info(EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(pkey_)));
  if (!info) {
    ERR_clear_error();
    return {};
  }
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<char*>(buf), n);
  // Both DER copies hold the bare key, so this one is wiped as it is freed and der after encoding.
  // The returned PEM still holds the key and is the caller's to protect.
  OPENSSL_clear_free(buf, n);
  std::string pem = encoding::EncodePEM("PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  Certificate out;
  std::vector<std::string> skipped;
  size_t pos = 0;
  while (auto block = encoding::DecodePEM(certPEM, pos)) {
    if (block->type != "CERTIFICATE") {
      skipped.push_back(block->type);
      continue;
    }
    auto c = X509Cert::ParseDER(block->bytes);
    // One bad certificate fails the whole chain, unlike CertPool::AppendPEM, which skips it.
    if (c.err) return c.err;
    out.chain.push_back(c.value);
  }
  if (out.chain.empty()) {
    if (skipped.empty()) return New("tls: failed to find any PEM data in certificate input");
    return Errorf("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                  "the following types: [%s]",
                  encoding::Join(skipped, " "));
  }
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (key.err) return key.err;
  // Only chain[0] is checked against the key, so the leaf must come first in certPEM; the order of
  // the rest is not checked.
  EVP_PKEY* pub = X509_get0_pubkey(static_cast<X509*>(out.chain[0].Native()));
  // EVP_PKEY_eq returns 1 only for a match; 0 and negative results (differing types, unsupported
  // comparison) must all be refused.
  if (!pub || EVP_PKEY_eq(pub, static_cast<EVP_PKEY*>(key.value->Native())) != 1) {
    ERR_clear_error();
    return New("tls: private key does not match public key");
  }
  out.key = key.value;
  return out;
}

Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = os::ReadFile(certFile);
  if (cert.err) return cert.err;
  auto key = os::ReadFile(keyFile);
  if (key.err) return key.err;
  auto pair = X509KeyPair(cert.value, key.value);
  // Wipes the key file's text once the pair is built, whether or not that succeeded.
  OPENSSL_cleanse(key.value.data(), key.value.size());
  return pair;
}

}  // namespace net
