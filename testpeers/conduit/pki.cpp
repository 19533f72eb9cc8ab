/*
 * Issues a test conduit's certificates and turns a client's certificate into the identity the
 * conduit compares. MakePKI creates the CA first, since both server certificates are signed with
 * it, and stops at the first failure, returning no partial PKI.
 */
#include "platform/base/format.h"
#include "platform/net/certgen.h"
#include "platform/net/digest.h"
#include "testpeers/conduit/core.h"

namespace testconduit {

namespace {

constexpr const char* kCAName = "Velmor Test Conduit CA";
// A name that no client asks for: the handshake certificate of the "other_name" switch.
constexpr const char* kOtherName = "other-conduit.invalid";

}  // namespace

base::Result<PKI> MakePKI(const std::string& serverName) {
  PKI pki;
  net::CertRequest ca;
  ca.usage = net::CertUsage::CA;
  ca.commonName = kCAName;
  auto [caCert, caErr] = net::IssueCert(ca);
  if (caErr) return base::Errorf("conduit CA: %w", caErr);
  pki.ca = caCert;

  net::CertRequest server;
  server.usage = net::CertUsage::Server;
  server.commonName = serverName;
  server.dnsNames = {serverName};
  // A serverName of "localhost" is already in the list and must not appear twice.
  if (serverName != "localhost") server.dnsNames.push_back("localhost");
  server.ipAddresses = {"127.0.0.1", "::1"};
  auto [leaf, leafErr] = net::IssueCert(server, &pki.ca);
  if (leafErr) return base::Errorf("conduit certificate: %w", leafErr);
  pki.server = leaf;

  net::CertRequest other;
  other.usage = net::CertUsage::Server;
  other.commonName = kOtherName;
  other.dnsNames = {kOtherName};
  auto [otherCert, otherErr] = net::IssueCert(other, &pki.ca);
  if (otherErr) return base::Errorf("conduit certificate for another name: %w", otherErr);
  pki.otherName = otherCert;

  // This key belongs to no certificate here; Admit pairs it with the server certificate for the
  // WrongKey mode.
  auto [wrong, wrongErr] = net::GenerateKey(net::KeyAlgorithm::ECDSA);
  if (wrongErr) return base::Errorf("conduit spare key: %w", wrongErr);
  pki.wrongKey = wrong;
  return pki;
}

// Ownership checks compare the DER, not the common name, so two certificates with the same name
// count as different clients.
ClientID IdentifyClient(const net::X509Cert& leaf) {
  return ClientID{leaf.DER(), leaf.CommonName(), base::Sprintf("%x", net::SHA256(leaf.DER()))};
}

}  // namespace testconduit
