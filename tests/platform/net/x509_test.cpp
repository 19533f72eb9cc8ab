/*
 * Checks certificate parsing, chain and name verification, signatures, key loading and issuing
 * against the shared certificates of testpki, then the digest and random helpers. The X509 tests
 * take leaves, roots and keys from testpki::Get() by const reference, so a test that needs
 * something special issues its own certificate or builds its own pool. Errors convert to bool:
 * EXPECT_FALSE(err) means the call worked. Many checks compare whole messages, so a change of
 * wording in the library shows up here. The system store test also changes process-wide
 * environment variables and has to put them back.
 */
#include "platform/net/x509.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/encoding/pem.h"
#include "platform/net/certgen.h"
#include "platform/net/digest.h"
#include "tests/platform/net/testpki.h"

namespace {

using namespace std::chrono;
using net::KeyAlgorithm;
using net::SignatureScheme;
using net::X509Cert;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be signed, and a byte such as 0xba would then give
  // a negative index. Here 0xba becomes d[11], d[10], which is "ba".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(X509, ParsesFieldsAndRejectsDamage) {
  const auto& pki = testpki::Get();
  const X509Cert& c = pki.rsaLeaf.cert;
  EXPECT_EQ(c.CommonName(), "conduit.test");
  EXPECT_EQ(c.DNSNames(), std::vector<std::string>{"conduit.test"});
  EXPECT_EQ(c.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_LT(c.NotBefore(), system_clock::now());
  EXPECT_GT(c.NotAfter(), system_clock::now() + hours(24 * 300));

  // Parsing the encoded form and encoding it again must give the same bytes, since the signature
  // covers exactly those.
  auto reparsed = X509Cert::ParseDER(c.DER());
  ASSERT_FALSE(reparsed.err);
  EXPECT_EQ(reparsed.value.DER(), c.DER());

  // Three kinds of damage: no DER at all, one byte short, and one byte too many. The last needs
  // its own check, because a DER reader stops at the end of the outer structure and leaves what
  // follows unread.
  EXPECT_TRUE(X509Cert::ParseDER("not a certificate").err.Message().starts_with("x509: malformed certificate"));
  EXPECT_TRUE(X509Cert::ParseDER(c.DER().substr(0, c.DER().size() - 1)).err);
  EXPECT_EQ(X509Cert::ParseDER(c.DER() + "x").err.Message(), "x509: trailing data after the certificate");

  // The requested window, to the second.
  auto nb = system_clock::from_time_t(1700000000), na = system_clock::from_time_t(4102444800);  // 2100
  // The two ends lie on either side of 2050, where X.509 changes from two-digit to four-digit
  // years, so the exact comparison covers both date encodings. Whole seconds are used because the
  // dates hold no fractions.
  net::CertRequest r;
  r.notBefore = nb;
  r.notAfter = na;
  auto issued = net::IssueCert(r, &pki.root);
  ASSERT_FALSE(issued.err) << issued.err.Message();
  EXPECT_EQ(issued.value.cert.NotBefore(), nb);
  EXPECT_EQ(issued.value.cert.NotAfter(), na);
}

TEST(X509, KeyAlgorithms) {
  const auto& pki = testpki::Get();
  // The rows hold pointers to certificates owned by testpki, so nothing is copied.
  const std::tuple<const net::IssuedCert*, KeyAlgorithm, std::string> cases[] = {
      {&pki.rsaLeaf, KeyAlgorithm::RSA, "RSA"},
      {&pki.ecdsaLeaf, KeyAlgorithm::ECDSA, "ECDSA"},
      {&pki.ed25519Leaf, KeyAlgorithm::Ed25519, "Ed25519"},
      {&testpki::DSALeaf(), KeyAlgorithm::DSA, "DSA"},
  };
  for (const auto& [leaf, alg, name] : cases) {
    // The algorithm is read once from the certificate's public key and once from the private key;
    // the two have to agree.
    EXPECT_EQ(leaf->cert.PublicKeyAlgorithm(), alg) << name;
    EXPECT_EQ(leaf->cert.PublicKeyAlgorithmName(), name);
    EXPECT_EQ(leaf->key->Algorithm(), alg) << name;
  }
}

// One row of the table below. The two flags come last and have defaults, so a row that needs
// neither just stops after the expected text.
struct VerifyCase {
  const char* name;
  const net::IssuedCert* leaf;
  // Takes a host name or an IP address, the latter also in brackets as in a URL. Empty skips the
  // name check.
  std::string dnsName;
  std::string want;  // empty: verifies; else the error's text, or its start when ending in "..."
  // Hands the intermediate to Verify as a link for building the chain, without adding it to the
  // trusted roots.
  bool withIntermediate = false;
  bool clientUsage = false;
};

TEST(X509, VerifyReportsWhy) {
  const auto& pki = testpki::Get();
  // Some rows pin rules that are easy to break. A wildcard covers exactly one label, so
  // *.wild.test takes a.wild.test but neither a.b.wild.test nor wild.test. An expired certificate
  // with the wrong name reports the date, so that failure takes precedence. The certificate with
  // just a common name gives two messages: one when the wanted name equals that common name,
  // another when it doesn't.
  const VerifyCase cases[] = {
      {"rsa leaf", &pki.rsaLeaf, "conduit.test", ""},
      {"ed25519 leaf", &pki.ed25519Leaf, "conduit.test", ""},
      {"dsa leaf still verifies", &testpki::DSALeaf(), "conduit.test", ""},
      {"pss-signed leaf", &pki.pssLeaf, "conduit.test", ""},
      {"no name check", &pki.ecdsaLeaf, "", ""},
      {"case-insensitive name", &pki.ecdsaLeaf, "Conduit.TEST", ""},
      {"wrong name", &pki.ecdsaLeaf, "other.test", "x509: certificate is valid for conduit.test, not other.test"},
      {"ip san", &pki.ecdsaLeaf, "127.0.0.1", ""},
      {"ipv6 san in brackets", &pki.ecdsaLeaf, "[::1]", ""},
      {"wrong ip", &pki.ecdsaLeaf, "10.0.0.1", "x509: certificate is valid for 127.0.0.1, ::1, not 10.0.0.1"},
      {"ip without ip sans", &pki.wildcardLeaf, "10.0.0.1",
       "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP SANs"},
      {"wildcard one label", &pki.wildcardLeaf, "a.wild.test", ""},
      {"wildcard two labels", &pki.wildcardLeaf, "a.b.wild.test",
       "x509: certificate is valid for *.wild.test, not a.b.wild.test"},
      {"wildcard bare domain", &pki.wildcardLeaf, "wild.test", "x509: certificate is valid for *.wild.test, not wild.test"},
      {"common name is not a name", &pki.cnOnlyLeaf, "legacy.test",
       "x509: certificate relies on legacy Common Name field, use SANs instead"},
      {"no names at all", &pki.cnOnlyLeaf, "conduit.test",
       "x509: certificate is not valid for any names, but wanted to match conduit.test"},
      {"client-auth-only leaf", &pki.clientLeaf, "conduit.test", "x509: certificate specifies an incompatible key usage"},
      {"client-auth-only leaf as a client", &pki.clientLeaf, "", "", false, true},
      {"server leaf as a client", &pki.ecdsaLeaf, "", "x509: certificate specifies an incompatible key usage", false,
       true},
      {"expired", &pki.expiredLeaf, "conduit.test", "x509: certificate has expired or is not yet valid: current time ..."},
      {"expired and misnamed reports the date", &pki.expiredLeaf, "other.test",
       "x509: certificate has expired or is not yet valid: ..."},
      {"not yet valid", &pki.futureLeaf, "conduit.test", "x509: certificate has expired or is not yet valid: ..."},
      {"unknown authority", &pki.strangerLeaf, "conduit.test", "x509: certificate signed by unknown authority"},
      {"intermediate missing", &pki.viaIntermediate, "conduit.test", "x509: certificate signed by unknown authority"},
      {"intermediate given", &pki.viaIntermediate, "conduit.test", "", true},
  };
  for (const auto& c : cases) {
    X509Cert::VerifyOptions o;
    o.dnsName = c.dnsName;
    o.roots = pki.roots;
    if (c.withIntermediate) o.intermediates = {pki.intermediate.cert};
    // The default options ask for server use, as the client-auth-only row shows by failing without
    // this flag. A client check therefore has to turn serverAuth off as well as turn clientAuth
    // on.
    if (c.clientUsage) {
      o.serverAuth = false;
      o.clientAuth = true;
    }
    base::Error err = c.leaf->cert.Verify(o);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else if (c.want.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix. The expiry messages need this
      // because they go on with the current time, which differs from run to run.
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

// Trust comes from being in the pool, not from being self-signed. By default OpenSSL wants a chain
// to end in a self-signed certificate, but here it may end at an intermediate or at the leaf
// itself.
TEST(X509, EveryPoolCertificateIsAnAnchor) {
  const auto& pki = testpki::Get();
  X509Cert::VerifyOptions o;
  o.dnsName = "conduit.test";
  auto intermediateOnly = std::make_shared<net::CertPool>();
  intermediateOnly->Add(pki.intermediate.cert);
  o.roots = intermediateOnly;
  EXPECT_FALSE(pki.viaIntermediate.cert.Verify(o));
  // The same pool has no issuer for this leaf, so trusting the intermediate does not extend to
  // what its root signed elsewhere.
  EXPECT_EQ(pki.ecdsaLeaf.cert.Verify(o).Message(), "x509: certificate signed by unknown authority");

  // A self-signed server certificate trusted as itself.
  net::CertRequest r;
  r.dnsNames = {"conduit.test"};
  // With no issuer given, the certificate is signed by its own key.
  auto self = net::IssueCert(r);
  ASSERT_FALSE(self.err);
  // The options still hold the pool with the intermediate alone. This failure shows that the
  // success below comes from pinning and not from the self-signature.
  EXPECT_EQ(self.value.cert.Verify(o).Message(), "x509: certificate signed by unknown authority");
  auto pinned = std::make_shared<net::CertPool>();
  pinned->Add(self.value.cert);
  o.roots = pinned;
  EXPECT_FALSE(self.value.cert.Verify(o));
}

TEST(X509, VerifyAtAGivenTime) {
  const auto& pki = testpki::Get();
  X509Cert::VerifyOptions o;
  o.dnsName = "conduit.test";
  o.roots = pki.roots;
  // An hour into the leaf's own validity, so the certificate that fails against today's clock
  // verifies. The test thus depends on Verify using this time throughout the chain.
  o.now = pki.expiredLeaf.cert.NotBefore() + hours(1);
  EXPECT_FALSE(pki.expiredLeaf.cert.Verify(o));

  o.now = system_clock::from_time_t(1700000000);  // before every test certificate
  base::Error err = pki.ecdsaLeaf.cert.Verify(o);
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The second date is read from the leaf,
  // as its start is set in testpki, and is formatted with gmtime because the message is in UTC
  // whatever the local zone. The text takes 20 characters and a terminator, which fits the buffer.
  EXPECT_EQ(err.Message(), "x509: certificate has expired or is not yet valid: current time 2023-11-14T22:13:20Z is "
                           "before " + [&] {
                             char buf[32];
                             time_t t = system_clock::to_time_t(pki.ecdsaLeaf.cert.NotBefore());
                             strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
                             return std::string(buf);
                           }());
}

TEST(X509, SystemStoreHonoursEnvironment) {
  const auto& pki = testpki::Get();
  // The roots stay unset through this whole test, which sends Verify to the system pool. The same
  // options fail first and succeed after the variables change, so that pool must follow the
  // environment rather than stay as first loaded.
  X509Cert::VerifyOptions o;
  o.dnsName = "conduit.test";
  // Not in the system store.
  EXPECT_EQ(pki.ecdsaLeaf.cert.Verify(o).Message(), "x509: certificate signed by unknown authority");

  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("x509-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "extra");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the pool is loaded from it.
  std::ofstream(dir / "root.pem") << pki.root.CertPEM();
  std::ofstream(dir / "extra" / "other.pem") << pki.otherRoot.CertPEM();
  auto restore = [](const char* name, const char* old) {
    if (old) setenv(name, old, 1);
    else unsetenv(name);
  };
  // The values are copied because a later setenv may invalidate the pointer getenv returned. The
  // optional keeps a variable that was unset apart from one set to an empty string, so that
  // restore can unset it again.
  std::optional<std::string> oldFile, oldDir;
  if (const char* v = getenv("SSL_CERT_FILE")) oldFile = v;
  if (const char* v = getenv("SSL_CERT_DIR")) oldDir = v;

  setenv("SSL_CERT_FILE", (dir / "root.pem").c_str(), 1);
  // The folder has to be set too, even though it is empty: otherwise the machine's default folder
  // could add its certificates and the count of one would not hold.
  setenv("SSL_CERT_DIR", (dir / "empty").c_str(), 1);
  auto sys = net::CertPool::System();
  ASSERT_FALSE(sys.err) << sys.err.Message();
  EXPECT_EQ(sys.value->Certs().size(), 1u);
  EXPECT_FALSE(pki.ecdsaLeaf.cert.Verify(o)) << "root from SSL_CERT_FILE";

  // The variable is a list separated by colons. One certificate from the file and one from the
  // second folder make two.
  setenv("SSL_CERT_DIR", ((dir / "empty").string() + ":" + (dir / "extra").string()).c_str(), 1);
  EXPECT_EQ(net::CertPool::System().value->Certs().size(), 2u);

  setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir / "empty").c_str(), 1);
  // With nothing to load, System returns an error and still a usable empty pool, so value can be
  // dereferenced even when err is set.
  sys = net::CertPool::System();
  EXPECT_TRUE(sys.value->Empty());
  EXPECT_TRUE(sys.err);
  // The failed load is reported as such, not as an unknown authority, which would point the user
  // at the wrong cause.
  EXPECT_TRUE(pki.ecdsaLeaf.cert.Verify(o).Message().starts_with("x509: failed to load system roots"));

  restore("SSL_CERT_FILE", oldFile ? oldFile->c_str() : nullptr);
  restore("SSL_CERT_DIR", oldDir ? oldDir->c_str() : nullptr);
  std::filesystem::remove_all(dir);
  // A copy each time: adding to one never changes the next.
  auto a = net::CertPool::System().value;
  // The size depends on the machine, so it is compared with itself after the change and not with a
  // fixed number.
  size_t n = a->Certs().size();
  a->Add(pki.root.cert);
  EXPECT_EQ(net::CertPool::System().value->Certs().size(), n);
}

TEST(X509, SignaturesPerScheme) {
  const auto& pki = testpki::Get();
  const std::string msg = "velmor-handshake\nclient\nserver";
  const std::tuple<const net::IssuedCert*, SignatureScheme> cases[] = {
      {&pki.rsaLeaf, SignatureScheme::PKCS1v15SHA256},
      {&pki.rsaLeaf, SignatureScheme::RSAPSSSHA256},
      {&pki.ecdsaLeaf, SignatureScheme::ECDSASHA256},
      {&pki.ed25519Leaf, SignatureScheme::Ed25519},
  };
  // Each scheme has to accept its own signature and refuse it for a longer message and for altered
  // signature bytes.
  for (const auto& [leaf, scheme] : cases) {
    auto sig = leaf->key->Sign(scheme, msg);
    ASSERT_FALSE(sig.err) << sig.err.Message();
    EXPECT_FALSE(leaf->cert.CheckSignature(scheme, msg, sig.value)) << int(scheme);
    EXPECT_TRUE(leaf->cert.CheckSignature(scheme, msg + "x", sig.value)) << int(scheme);
    std::string bad = sig.value;
    // Flips the lowest bit of the middle byte, so the length stays right and the refusal can't
    // come from a size check.
    bad[bad.size() / 2] ^= 1;
    EXPECT_TRUE(leaf->cert.CheckSignature(scheme, msg, bad)) << int(scheme);
    if (leaf->key->Algorithm() == KeyAlgorithm::RSA) {  // another RSA key does not verify it
      EXPECT_TRUE(pki.pssLeaf.cert.CheckSignature(scheme, msg, sig.value));
    }
  }

  // The padding is part of the scheme: a PSS signature is no PKCS #1 v1.5 one.
  auto pss = pki.rsaLeaf.key->Sign(SignatureScheme::RSAPSSSHA256, msg).value;
  EXPECT_EQ(pki.rsaLeaf.cert.CheckSignature(SignatureScheme::PKCS1v15SHA256, msg, pss).Message(),
            "x509: RSA verification failure");
  // A key of the wrong type gets a message naming both the scheme and the key, distinct from the
  // plain verification failure above.
  EXPECT_EQ(pki.ecdsaLeaf.cert.CheckSignature(SignatureScheme::PKCS1v15SHA256, msg, pss).Message(),
            "x509: signature scheme PKCS1v15SHA256 needs an RSA key, but the key is ECDSA");
  EXPECT_TRUE(testpki::DSALeaf().cert.CheckSignature(SignatureScheme::ECDSASHA256, msg, "x").Message().ends_with("DSA"));
}

TEST(X509, SignDigestMatchesTheMessageSchemes) {
  const auto& pki = testpki::Get();
  const std::string msg = "mint proof 1700000000";
  const std::string digest = net::SHA256(msg);
  // The digest signed here must verify through the path that hashes the message itself. RSA is
  // paired with PKCS #1 v1.5, so SignDigestSHA256 must not produce PSS padding.
  for (auto [leaf, scheme] : {std::pair{&pki.rsaLeaf, SignatureScheme::PKCS1v15SHA256},
                              std::pair{&pki.ecdsaLeaf, SignatureScheme::ECDSASHA256}}) {
    auto sig = leaf->key->SignDigestSHA256(digest);
    ASSERT_FALSE(sig.err) << sig.err.Message();
    EXPECT_FALSE(leaf->cert.CheckSignature(scheme, msg, sig.value));
  }
  // Ed25519 signs the message itself, so a digest made beforehand can't stand in for it. DSA is
  // refused too, and the last check wants an error for input that isn't the 32 bytes of a SHA-256
  // digest.
  EXPECT_TRUE(pki.ed25519Leaf.key->SignDigestSHA256(digest).err);
  EXPECT_TRUE(testpki::DSALeaf().key->SignDigestSHA256(digest).err);
  EXPECT_TRUE(pki.rsaLeaf.key->SignDigestSHA256("short").err);
}

// Encodes a key in its type's own older format, PKCS #1 for RSA and SEC 1 for EC, rather than PKCS
// #8. The caller's label has to match the key, as nothing here compares them.
std::string TraditionalPEM(const net::PrivateKey& k, const char* type) {
  unsigned char* buf = nullptr;
  // A null buf makes OpenSSL allocate the output, which is why it is copied and then released with
  // OPENSSL_free.
  int n = i2d_PrivateKey(static_cast<EVP_PKEY*>(k.Native()), &buf);
  std::string der(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return encoding::EncodePEM(type, der);
}

TEST(X509, PrivateKeyForms) {
  const auto& pki = testpki::Get();
  const std::string msg = "m";
  struct Case {
    const char* name;
    std::string pem;
    const net::IssuedCert* owner;
    SignatureScheme scheme;
  };
  // The parser has to pass over the EC PARAMETERS block to reach the key behind it.
  const Case cases[] = {
      {"pkcs8 rsa", pki.rsaLeaf.KeyPEM(), &pki.rsaLeaf, SignatureScheme::PKCS1v15SHA256},
      {"pkcs1 rsa", TraditionalPEM(*pki.rsaLeaf.key, "RSA PRIVATE KEY"), &pki.rsaLeaf, SignatureScheme::PKCS1v15SHA256},
      {"pkcs8 ec", pki.ecdsaLeaf.KeyPEM(), &pki.ecdsaLeaf, SignatureScheme::ECDSASHA256},
      {"sec1 ec after parameters", "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
                                       TraditionalPEM(*pki.ecdsaLeaf.key, "EC PRIVATE KEY"),
       &pki.ecdsaLeaf, SignatureScheme::ECDSASHA256},
      {"pkcs8 ed25519", pki.ed25519Leaf.KeyPEM(), &pki.ed25519Leaf, SignatureScheme::Ed25519},
  };
  for (const auto& c : cases) {
    auto k = net::PrivateKey::ParsePEM(c.pem);
    ASSERT_FALSE(k.err) << c.name << ": " << k.err.Message();
    // Signing with the parsed key and checking against the owner's certificate proves it is the
    // same key; a successful parse alone would not.
    auto sig = k.value->Sign(c.scheme, msg);
    ASSERT_FALSE(sig.err) << c.name;
    EXPECT_FALSE(c.owner->cert.CheckSignature(c.scheme, msg, sig.value)) << c.name;
  }
  EXPECT_EQ(net::PrivateKey::ParsePEM(pki.rsaLeaf.CertPEM()).err.Message(),
            "x509: found a certificate rather than a key in the PEM for the private key");
  EXPECT_EQ(net::PrivateKey::ParsePEM("nothing").err.Message(), "x509: failed to find any PEM data in key input");
  EXPECT_TRUE(net::PrivateKey::ParsePEM(encoding::EncodePEM("PRIVATE KEY", "junk")).err.Message().starts_with(
      "x509: failed to parse private key"));
}

TEST(X509, KeyPairs) {
  const auto& pki = testpki::Get();
  const auto& leaf = pki.viaIntermediate;
  // The leaf has to come first: its public key is the one compared with the private key, and the
  // chain keeps the order of the file.
  std::string chainPEM = leaf.CertPEM() + pki.intermediate.CertPEM();
  auto pair = net::X509KeyPair(chainPEM, leaf.KeyPEM());
  ASSERT_FALSE(pair.err) << pair.err.Message();
  ASSERT_EQ(pair.value.chain.size(), 2u);
  EXPECT_EQ(pair.value.chain[0].DER(), leaf.cert.DER());
  EXPECT_EQ(pair.value.chain[1].DER(), pki.intermediate.cert.DER());

  EXPECT_EQ(net::X509KeyPair(chainPEM, pki.ecdsaLeaf.KeyPEM()).err.Message(),
            "tls: private key does not match public key");
  // A key passed as the certificate is valid PEM of the wrong type, so the message lists the types
  // it skipped. Empty input below has no blocks to list and gets a different text.
  EXPECT_EQ(net::X509KeyPair(leaf.KeyPEM(), leaf.KeyPEM()).err.Message(),
            "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
            "following types: [PRIVATE KEY]");
  EXPECT_EQ(net::X509KeyPair("", leaf.KeyPEM()).err.Message(), "tls: failed to find any PEM data in certificate input");

  auto dir = std::filesystem::temp_directory_path() / ("keypair-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "c.pem") << chainPEM;
  std::ofstream(dir / "k.pem") << leaf.KeyPEM();
  EXPECT_FALSE(net::LoadX509KeyPair((dir / "c.pem").string(), (dir / "k.pem").string()).err);
  // The certificate file is there and the key file is not, so the error has to name the key's
  // path.
  EXPECT_EQ(net::LoadX509KeyPair((dir / "c.pem").string(), (dir / "none.pem").string()).err.Message(),
            "open " + (dir / "none.pem").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(X509, IssuedCertificatesCarryTheirUsage) {
  const auto& pki = testpki::Get();
  auto hasEKU = [](const X509Cert& c, int nid) {
    auto* x = static_cast<X509*>(c.Native());
    // A purpose of -1 tests nothing but makes OpenSSL parse the extensions, which fills in the
    // flags read below.
    X509_check_purpose(x, -1, 0);
    uint32_t want = nid == NID_server_auth ? XKU_SSL_SERVER : XKU_SSL_CLIENT;
    // OpenSSL sets all bits when a certificate has no such extension, so a missing one would count
    // as fit for both uses. The two EXPECT_FALSE checks rule that out.
    return (X509_get_extended_key_usage(x) & want) != 0;
  };
  EXPECT_TRUE(hasEKU(pki.rsaLeaf.cert, NID_server_auth));
  EXPECT_FALSE(hasEKU(pki.rsaLeaf.cert, NID_client_auth));
  EXPECT_TRUE(hasEKU(pki.clientLeaf.cert, NID_client_auth));
  EXPECT_FALSE(hasEKU(pki.clientLeaf.cert, NID_server_auth));
  // X509_check_ca gives 1 for a proper version 3 CA and other nonzero values for older or doubtful
  // kinds, hence the exact number.
  EXPECT_EQ(X509_check_ca(static_cast<X509*>(pki.intermediate.cert.Native())), 1);
  EXPECT_EQ(X509_check_ca(static_cast<X509*>(pki.rsaLeaf.cert.Native())), 0);
  EXPECT_EQ(X509_get_signature_nid(static_cast<X509*>(pki.pssLeaf.cert.Native())), NID_rsassaPss);

  net::CertRequest bad;
  bad.ipAddresses = {"300.1.1.1"};
  EXPECT_EQ(net::IssueCert(bad).err.Message(), "issue certificate: invalid IP address \"300.1.1.1\"");
  // The bad address has to go first, or its error would hide the one about PSS, which needs an RSA
  // issuer.
  bad.ipAddresses.clear();
  bad.rsaPSS = true;
  EXPECT_TRUE(net::IssueCert(bad, &pki.intermediate).err);  // ECDSA issuer
  // A name with a comma stays one DNS name.
  net::CertRequest odd;
  // Pasted into an OpenSSL extension string, this comma would start a second entry and give the
  // certificate an IP address nobody asked for.
  odd.dnsNames = {"a.test,IP:1.2.3.4"};
  auto c = net::IssueCert(odd, &pki.root);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value.cert.DNSNames(), std::vector<std::string>{"a.test,IP:1.2.3.4"});
  EXPECT_TRUE(c.value.cert.IPAddresses().empty());
}

TEST(Crypto, DigestsRandomAndComparison) {
  // Fixed answers catch a wrong algorithm or byte order, which a sign-and-verify round trip
  // through the same code could miss.
  EXPECT_EQ(Hex(net::SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(net::HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(net::HMACSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(net::RandomBytes(0), "");
  std::string a = net::RandomBytes(32), b = net::RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 32 random bytes coincide with a chance of 1 in 2^256, so equality means the
  // generator repeats itself.
  EXPECT_NE(a, b);
  EXPECT_TRUE(net::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(net::ConstantTimeEqual("secret", "secreT"));
  // One is a prefix of the other, so the comparison has to take the length into account.
  EXPECT_FALSE(net::ConstantTimeEqual("secret", "secret!"));
  EXPECT_TRUE(net::ConstantTimeEqual("", ""));
}

}  // namespace
