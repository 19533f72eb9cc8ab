// A small certificate authority for the net tests, made once per test binary.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/certgen.h"
#include "platform/net/x509.h"

namespace testpki {

struct PKI {
  net::IssuedCert root;          // RSA, self-signed
  net::IssuedCert intermediate;  // ECDSA, signed by root
  net::IssuedCert otherRoot;     // an authority nobody trusts
  std::shared_ptr<net::CertPool> roots;  // root only

  // Server leaves for "conduit.test" and 127.0.0.1 / ::1, signed by root.
  net::IssuedCert rsaLeaf, ecdsaLeaf, ed25519Leaf;
  net::IssuedCert pssLeaf;       // RSA key, signed by root with RSA-PSS
  net::IssuedCert clientLeaf;    // client authentication only
  net::IssuedCert expiredLeaf;   // ended a day ago
  net::IssuedCert futureLeaf;    // starts tomorrow
  net::IssuedCert viaIntermediate;  // signed by intermediate
  net::IssuedCert strangerLeaf;  // signed by otherRoot
  net::IssuedCert wildcardLeaf;  // "*.wild.test"
  net::IssuedCert cnOnlyLeaf;    // no SANs, CN "legacy.test"
};

// Aborts the test binary when the keys cannot be made: nothing else could run.
const PKI& Get();

// The same server leaf with a DSA key, made on first use (its parameters are slow).
const net::IssuedCert& DSALeaf();

// A server leaf for name with a fresh key of alg, signed by root.
net::IssuedCert ServerLeaf(const std::string& name, net::KeyAlgorithm alg = net::KeyAlgorithm::ECDSA);

}  // namespace testpki
