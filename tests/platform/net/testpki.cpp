/*
 * Issues the certificates the net tests present and verify against, in memory and with fresh keys.
 * A template supplies a server request for conduit.test, and each variant changes only the fields
 * it is about. Issuers are made before the leaves they sign. The main set is built on the first
 * call to its accessor and then shared as const, while DSA and custom-named leaves are issued
 * apart from it under the same root.
 */
#include "tests/platform/net/testpki.h"

#include <cstdio>
#include <cstdlib>

namespace testpki {
namespace {

using net::CertRequest;
using net::CertUsage;
using net::IssuedCert;
using net::KeyAlgorithm;

// Unwraps a result or ends the process, so callers can assign certificates without checking each
// one. what names the failed certificate on stderr.
IssuedCert Must(base::Result<IssuedCert> r, const char* what) {
  if (r.err) {
    std::fprintf(stderr, "test PKI: %s: %s\n", what, r.err.Message().c_str());
    std::abort();
  }
  return r.value;
}

CertRequest Server(KeyAlgorithm alg) {
  CertRequest r;
  r.usage = CertUsage::Server;
  r.commonName = "conduit.test";
  r.dnsNames = {"conduit.test"};
  r.ipAddresses = {"127.0.0.1", "::1"};
  r.keyAlgorithm = alg;
  return r;
}

PKI Make() {
  using namespace std::chrono;
  PKI p;
  CertRequest ca;
  ca.usage = CertUsage::CA;
  ca.commonName = "Test Root";
  ca.keyAlgorithm = KeyAlgorithm::RSA;
  // Authorities outlive every leaf, so a leaf's own dates decide.
  ca.notBefore = system_clock::now() - hours(24 * 30);
  ca.notAfter = system_clock::now() + hours(24 * 3650);
  p.root = Must(net::IssueCert(ca), "root");
  ca.commonName = "Other Root";
  ca.keyAlgorithm = KeyAlgorithm::ECDSA;
  p.otherRoot = Must(net::IssueCert(ca), "other root");
  // The request is reused, so the ECDSA key type and the dates set above still apply. Passing
  // p.root as the issuer is what sets this one apart from the two roots.
  ca.commonName = "Test Intermediate";
  p.intermediate = Must(net::IssueCert(ca, &p.root), "intermediate");
  p.roots = std::make_shared<net::CertPool>();
  p.roots->Add(p.root.cert);

  p.rsaLeaf = Must(net::IssueCert(Server(KeyAlgorithm::RSA), &p.root), "rsa leaf");
  p.ecdsaLeaf = Must(net::IssueCert(Server(KeyAlgorithm::ECDSA), &p.root), "ecdsa leaf");
  p.ed25519Leaf = Must(net::IssueCert(Server(KeyAlgorithm::Ed25519), &p.root), "ed25519 leaf");
  CertRequest pss = Server(KeyAlgorithm::RSA);
  pss.rsaPSS = true;
  p.pssLeaf = Must(net::IssueCert(pss, &p.root), "pss leaf");

  // The names of the server template stay in place, so only the usage can make a client refuse
  // this leaf for conduit.test.
  CertRequest client = Server(KeyAlgorithm::ECDSA);
  client.usage = CertUsage::Client;
  client.commonName = "client";
  p.clientLeaf = Must(net::IssueCert(client, &p.root), "client leaf");

  // Both windows stay a full day away from the present, so neither a slow test run nor a small
  // clock change can make these leaves valid.
  auto now = system_clock::now();
  CertRequest expired = Server(KeyAlgorithm::ECDSA);
  expired.notBefore = now - hours(48);
  expired.notAfter = now - hours(24);
  p.expiredLeaf = Must(net::IssueCert(expired, &p.root), "expired leaf");
  CertRequest future = Server(KeyAlgorithm::ECDSA);
  future.notBefore = now + hours(24);
  future.notAfter = now + hours(48);
  p.futureLeaf = Must(net::IssueCert(future, &p.root), "future leaf");

  p.viaIntermediate = Must(net::IssueCert(Server(KeyAlgorithm::ECDSA), &p.intermediate), "leaf via intermediate");
  p.strangerLeaf = Must(net::IssueCert(Server(KeyAlgorithm::ECDSA), &p.otherRoot), "stranger leaf");

  CertRequest wild = Server(KeyAlgorithm::ECDSA);
  wild.dnsNames = {"*.wild.test"};
  wild.ipAddresses.clear();
  p.wildcardLeaf = Must(net::IssueCert(wild, &p.root), "wildcard leaf");
  CertRequest cnOnly = Server(KeyAlgorithm::ECDSA);
  cnOnly.commonName = "legacy.test";
  cnOnly.dnsNames.clear();
  // With both name lists empty, the common name is the only place left that holds a host name.
  cnOnly.ipAddresses.clear();
  p.cnOnlyLeaf = Must(net::IssueCert(cnOnly, &p.root), "cn-only leaf");
  return p;
}

}  // namespace

const PKI& Get() {
  // A local static is initialised once, even if several threads make the first call together.
  static const PKI pki = Make();
  return pki;
}

const IssuedCert& DSALeaf() {
  static const IssuedCert leaf = Must(net::IssueCert(Server(KeyAlgorithm::DSA), &Get().root), "dsa leaf");
  return leaf;
}

// Nothing is cached: each call issues another certificate. name replaces the common name and the
// DNS list, but the template's loopback addresses stay.
IssuedCert ServerLeaf(const std::string& name, KeyAlgorithm alg) {
  CertRequest r = Server(alg);
  r.commonName = name;
  r.dnsNames = {name};
  return Must(net::IssueCert(r, &Get().root), "server leaf");
}

}  // namespace testpki
