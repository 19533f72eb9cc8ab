// Keys and certificates made on the spot: the tests' certificate authorities and leaves,
// the test portal's client certificates and the test conduit's server certificate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/x509.h"

namespace net {

using namespace base;

// A fresh key: RSA 2048, ECDSA P-256, Ed25519 or DSA 2048 (DSA parameters take a
// second or more to generate). Other fails.
Result<std::shared_ptr<const PrivateKey>> GenerateKey(KeyAlgorithm alg);

enum class CertUsage {
  CA,      // may sign certificates
  Server,  // extended key usage server authentication, with DNS and IP SANs
  Client,  // extended key usage client authentication only
};

struct CertRequest {
  CertUsage usage = CertUsage::Server;
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
  // Zero: an hour ago, and a year from now.
  std::chrono::system_clock::time_point notBefore{}, notAfter{};
  // The subject's key; null: a fresh key of keyAlgorithm.
  std::shared_ptr<const PrivateKey> key;
  KeyAlgorithm keyAlgorithm = KeyAlgorithm::ECDSA;
  // The issuer's RSA key signs with RSA-PSS over SHA-256 instead of PKCS #1 v1.5.
  bool rsaPSS = false;
};

// A certificate with its private key.
struct IssuedCert {
  X509Cert cert;
  std::shared_ptr<const PrivateKey> key;

  std::string CertPEM() const;
  std::string KeyPEM() const;  // PKCS #8
  // As a TLS handshake presents it: this leaf, then the given issuers' certificates.
  Certificate AsCertificate(const std::vector<X509Cert>& intermediates = {}) const;
};

// Issues a certificate for req, signed by issuer's key and naming its subject as the
// issuer; self-signed when issuer is null.
Result<IssuedCert> IssueCert(const CertRequest& req, const IssuedCert* issuer = nullptr);

}  // namespace net
