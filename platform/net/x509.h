// X.509 certificates, private keys and trust pools, in our own small types so callers
// never see the crypto library's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace net {

using namespace base;

class CertPool;

enum class KeyAlgorithm { RSA, ECDSA, Ed25519, DSA, Other };

// How a signature is made or checked.
enum class SignatureScheme {
  PKCS1v15SHA256,  // RSA
  ECDSASHA256,     // ASN.1 DER signature
  Ed25519,         // pure, over the message itself
  RSAPSSSHA256,
};

class X509Cert {
 public:
  static Result<X509Cert> ParseDER(std::string_view der);
  // Wraps the library's certificate object, taking a reference of its own; platform code only.
  static X509Cert FromNative(void* x509);
  X509Cert() = default;

  bool Valid() const { return impl_ != nullptr; }
  const std::string& DER() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  KeyAlgorithm PublicKeyAlgorithm() const;
  // "RSA", "ECDSA", "Ed25519", "DSA", or the algorithm's number in decimal.
  std::string PublicKeyAlgorithmName() const;
  std::vector<std::string> DNSNames() const;
  // IP address SANs in text form ("127.0.0.1", "::1").
  std::vector<std::string> IPAddresses() const;
  std::string CommonName() const;
  // Checks sig over msg with this certificate's public key. For the SHA-256 schemes msg
  // is the message; it is hashed here.
  Error CheckSignature(SignatureScheme scheme, std::string_view msg, std::string_view sig) const;

  struct VerifyOptions {
    std::string dnsName;                     // a DNS name or an IP address; empty: no name check
    std::shared_ptr<const CertPool> roots;   // null: the system trust store
    std::vector<X509Cert> intermediates;
    bool serverAuth = true;                  // server authentication as the only usage
    // With serverAuth false: client authentication as the only usage (a server checking
    // its clients); with both false any usage is accepted.
    bool clientAuth = false;
    std::chrono::system_clock::time_point now{};  // zero: the current time
  };
  // Fails with ErrUnknownAuthority or a CertificateExpiredError where those apply.
  Error Verify(const VerifyOptions& opts) const;

  // The library's certificate object, for platform code only.
  void* Native() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A private key usable through a generic signing operation.
// "x509: certificate signed by unknown authority": no chain to a trusted root.
const Error& ErrUnknownAuthority();

// A certificate used outside its validity period ("x509: certificate has expired or is not
// yet valid: ...").
class CertificateExpiredError : public ErrorValue {
 public:
  explicit CertificateExpiredError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class PrivateKey {
 public:
  // PKCS #8, PKCS #1 ("RSA PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY") PEM: the first
  // private-key block, other blocks skipped. Encrypted keys are refused.
  static Result<std::shared_ptr<const PrivateKey>> ParsePEM(std::string_view pem);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;  // one owner of the native key
  PrivateKey& operator=(const PrivateKey&) = delete;
  KeyAlgorithm Algorithm() const;
  // Signs a pre-computed SHA-256 digest (RSA PKCS #1 v1.5 or ECDSA DER). Ed25519 keys
  // cannot sign a digest and fail.
  Result<std::string> SignDigestSHA256(std::string_view digest) const;
  // Signs msg whole with the scheme (Ed25519 signs msg itself; the others hash it).
  Result<std::string> Sign(SignatureScheme scheme, std::string_view msg) const;
  // PKCS #8 PEM.
  std::string PEM() const;
  void* Native() const;  // EVP_PKEY*, for platform code only

  explicit PrivateKey(void* native);  // takes ownership

 private:
  void* pkey_;
};

// A set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&);
  // The operating system's roots; an empty pool with an error when they cannot be read.
  // SSL_CERT_FILE replaces the default bundle file and SSL_CERT_DIR (colon-separated) the
  // default directories. Read once per pair of values; each call returns a fresh copy.
  static Result<std::shared_ptr<CertPool>> System();
  void Add(const X509Cert& c);
  // Adds every certificate of a PEM text, one the pool holds already staying once; returns
  // how many certificates the text held, so a text of known roots still counts as roots.
  int AppendPEM(std::string_view pem);
  const std::vector<X509Cert>& Certs() const { return certs_; }
  bool Empty() const { return certs_.empty(); }

 private:
  std::vector<X509Cert> certs_;
};

// A certificate chain (leaf first) with its key, as presented in a TLS handshake.
struct Certificate {
  std::vector<X509Cert> chain;
  std::shared_ptr<const PrivateKey> key;
};
// Loads a key pair from PEM texts: every CERTIFICATE block of certPEM in order, and the
// first private-key block of keyPEM; fails when the key does not match the leaf.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace net
