/*
 * Generates private keys and issues X.509 certificates through OpenSSL, self-signed when no issuer
 * is given. IssueCert fills a new certificate in a fixed order: names and public key first, then
 * the extensions, whose key identifiers derive from those keys, and the signature last, since it
 * covers all the rest. The signed result is encoded and parsed again into the value returned
 * together with its key. A failing step ends the call with an error, and no partial certificate is
 * returned.
 */
#include "platform/net/certgen.h"

#include "platform/net/ossl.h"
#include "platform/base/format.h"

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "platform/encoding/pem.h"

namespace net {

using namespace ossl;

Result<std::shared_ptr<const PrivateKey>> GenerateKey(KeyAlgorithm alg) {
  // The library's error queue is per thread and keeps old entries; clearing it keeps an earlier
  // failure out of this call's report.
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  switch (alg) {
    case KeyAlgorithm::RSA:
      key = EVP_RSA_gen(2048);
      break;
    case KeyAlgorithm::ECDSA:
      key = EVP_EC_gen("P-256");
      break;
    case KeyAlgorithm::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyAlgorithm::DSA: {
      // DSA takes two steps: domain parameters with a 2048-bit p and a 256-bit q, then a key made
      // from them.
      PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
      EVP_PKEY* params = nullptr;
      if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 256) != 1 ||
          EVP_PKEY_paramgen(pctx.get(), &params) != 1)
        return LibError("generate DSA parameters");
      // Frees the parameters on every way out from here; they only serve as input to the key
      // generation.
      PKeyPtr owned(params);
      PKeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
      if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1)
        return LibError("generate DSA key");
      break;
    }
    case KeyAlgorithm::Other:
      return New("generate key: unsupported key algorithm");
  }
  // The one-call generators for RSA, ECDSA and Ed25519 report failure as null, tested here for all
  // three.
  if (!key) return LibError("generate key");
  return std::shared_ptr<const PrivateKey>(std::make_shared<PrivateKey>(key));
}

std::string IssuedCert::CertPEM() const { return encoding::EncodePEM("CERTIFICATE", cert.DER()); }
std::string IssuedCert::KeyPEM() const { return key ? key->PEM() : std::string(); }

// The certificate's own entry comes first, as TLS expects, then the intermediates in the order
// given; each should certify the one before it.
Certificate IssuedCert::AsCertificate(const std::vector<X509Cert>& intermediates) const {
  Certificate c;
  c.chain.push_back(cert);
  c.chain.insert(c.chain.end(), intermediates.begin(), intermediates.end());
  c.key = key;
  return c;
}

namespace {

// The value is in OpenSSL's configuration syntax, so pass only fixed text, as the calls below do.
// X509_add_ext stores a copy at the end of the list, and ext is still freed here.
bool AddConfExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// Built from values rather than from configuration text, so that a name can never
// smuggle in another entry.
Error AddSubjectAltNames(X509* x, const CertRequest& req) {
  if (req.dnsNames.empty() && req.ipAddresses.empty()) return {};
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return LibError("issue certificate");
  for (const auto& dns : req.dnsNames) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!g || !s || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      // Until they are joined below, the name and its string are separate objects and both need
      // freeing; the free functions accept null.
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return LibError("issue certificate: DNS name");
    }
    // From here the string belongs to g and must not be freed on its own.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : req.ipAddresses) {
    // Parses IPv4 or IPv6 text into the 4 or 16 raw bytes that the certificate stores.
    ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
    if (!o) {
      // Bad text is the caller's input, reported with the value itself, so the library's own entry
      // is dropped.
      ERR_clear_error();
      return Errorf("issue certificate: invalid IP address %q", ip);
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!g) {
      ASN1_OCTET_STRING_free(o);
      return LibError("issue certificate");
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return LibError("issue certificate: subject alternative names");
  return {};
}

// Signs with the key's own scheme, or with RSA-PSS on request. pctx belongs to md and is not freed
// separately.
Error SignWith(X509* x, EVP_PKEY* key, bool pss) {
  MDCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  int type = EVP_PKEY_get_base_id(key);
  // Ed25519 hashes internally and refuses a separate digest; the other key types sign a SHA-256
  // hash.
  const char* digest = type == EVP_PKEY_ED25519 ? nullptr : "SHA256";
  if (pss && type != EVP_PKEY_RSA) return New("issue certificate: RSA-PSS needs an RSA issuer key");
  if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, digest, nullptr, nullptr, key, nullptr) != 1)
    return LibError("issue certificate: sign");
  // The padding is set first because a salt length is valid only for PSS. The salt is as long as
  // the digest, 32 bytes for SHA-256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return LibError("issue certificate: sign");
  // Success returns the signature's length, such as 256 for a 2048-bit RSA key, so the test is for
  // zero or less, not for 1.
  if (X509_sign_ctx(x, md.get()) <= 0) return LibError("issue certificate: sign");
  return {};
}

}  // namespace

Result<IssuedCert> IssueCert(const CertRequest& req, const IssuedCert* issuer) {
  std::shared_ptr<const PrivateKey> key = req.key;
  // A key in the request is used as it is; otherwise a new one is made, and the caller gets it
  // back in the result.
  if (!key) {
    auto k = GenerateKey(req.keyAlgorithm);
    if (k.err) return k.err;
    key = k.value;
  }
  if (issuer && (!issuer->cert.Valid() || !issuer->key)) return New("issue certificate: issuer needs a certificate and a key");
  ERR_clear_error();
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return LibError("issue certificate");

  // A random 127-bit value leaves the top bit of 16 bytes clear, so the serial is never negative
  // and needs no extra leading byte.
  BNPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return LibError("issue certificate: serial");

  auto now = std::chrono::system_clock::now();
  // The default start lies an hour back, so a peer whose clock runs slightly behind accepts the
  // certificate. The default end counts 365 days from now, even when the request sets its own
  // start.
  auto notBefore = req.notBefore != std::chrono::system_clock::time_point{} ? req.notBefore : now - std::chrono::hours(1);
  auto notAfter = req.notAfter != std::chrono::system_clock::time_point{} ? req.notAfter : now + std::chrono::hours(24 * 365);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), std::chrono::system_clock::to_time_t(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(notAfter)))
    return LibError("issue certificate: validity");

  // This points into the certificate, so the entry is added in place and nothing is freed. An
  // empty common name leaves the subject empty.
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!req.commonName.empty() &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, U(req.commonName),
                                 static_cast<int>(req.commonName.size()), -1, 0) != 1)
    return LibError("issue certificate: subject");
  // A self-signed certificate is its own issuer, so the subject must be complete before it is
  // copied as the issuer name.
  X509* issuerX = issuer ? static_cast<X509*>(issuer->cert.Native()) : x.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuerX)) != 1) return LibError("issue certificate");
  if (X509_set_pubkey(x.get(), static_cast<EVP_PKEY*>(key->Native())) != 1) return LibError("issue certificate: key");

  X509V3_CTX ctx;
  // Tells the extension code where to find both keys; the public key must be set by now, because
  // the identifiers are computed from it.
  X509V3_set_ctx(&ctx, issuerX, x.get(), nullptr, nullptr, 0);
  // Only RSA keys can encrypt a key to the server, as older TLS key exchanges do, so
  // keyEncipherment is left out for the others.
  bool rsa = key->Algorithm() == KeyAlgorithm::RSA;
  // The subject's identifier goes first: when self-signed, the authority identifier added last is
  // read back from it. After one failure the remaining additions are skipped.
  bool ok = AddConfExtension(x.get(), &ctx, NID_subject_key_identifier, "hash");
  switch (req.usage) {
    case CertUsage::CA:
      ok = ok && AddConfExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
           AddConfExtension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
      break;
    case CertUsage::Server:
      ok = ok && AddConfExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           AddConfExtension(x.get(), &ctx, NID_key_usage,
                            rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature") &&
           AddConfExtension(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
      break;
    case CertUsage::Client:
      ok = ok && AddConfExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
           AddConfExtension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
           AddConfExtension(x.get(), &ctx, NID_ext_key_usage, "clientAuth");
      break;
  }
  // A self-signed certificate names its own key; the library finds it through ctx.
  ok = ok && AddConfExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ok) return LibError("issue certificate: extensions");
  if (Error e = AddSubjectAltNames(x.get(), req)) return e;

  // The PSS choice applies to the signing key, so an RSA issuer can sign an ECDSA certificate with
  // it.
  EVP_PKEY* signer = static_cast<EVP_PKEY*>(issuer ? issuer->key->Native() : key->Native());
  if (Error e = SignWith(x.get(), signer, req.rsaPSS)) return e;

  // A null pointer makes i2d_X509 allocate the buffer, which is copied and then released with the
  // library's own free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x.get(), &buf);
  if (n <= 0) return LibError("issue certificate: encode");
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  auto cert = X509Cert::ParseDER(der);
  if (cert.err) return cert.err;
  return IssuedCert{cert.value, key};
}

}  // namespace net
