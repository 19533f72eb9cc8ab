/*
 * Issues the certificates and keys the wire tests present, and gives the fake carrier its
 * recording Write. A root signs an intermediate, which signs each leaf; both levels sit in
 * function-local statics, so the first caller pays for issuing and later ones share the result.
 * The PEM texts, the root pool and the certificate chains are all read from that state, which is
 * why they match each other. Failed issuing and unknown leaf names are thrown as exceptions.
 */
#include "tests/wire/fixtures.h"

#include <csignal>
#include <map>
#include <stdexcept>

#include "platform/encoding/base64.h"
#include "platform/net/certgen.h"

namespace wiretest {

namespace {

// The tests write to sockets whose peer may be gone.
[[maybe_unused]] const bool sigpipeIgnored = [] {
  // With the default action, a write to a closed socket would end the whole test program; ignored,
  // it returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

net::IssuedCert issue(const net::CertRequest& req, const net::IssuedCert* issuer) {
  auto [c, err] = net::IssueCert(req, issuer);
  if (err) throw std::runtime_error("issue " + req.commonName + ": " + err.Message());
  return c;
}

struct CAs {
  net::IssuedCert root, inter;
};

const CAs& cas() {
  static const CAs c = [] {
    CAs c;
    net::CertRequest ca;
    ca.usage = net::CertUsage::CA;
    ca.commonName = "Velmor Test Root";
    c.root = issue(ca, nullptr);
    ca.commonName = "Velmor Test Intermediate";
    // The root must exist by now, since it signs; the reused request keeps the CA usage.
    c.inter = issue(ca, &c.root);
    return c;
  }();
  return c;
}

// Leaves are made on first use: a DSA key takes a second or more.
const net::IssuedCert& leafOf(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, net::IssuedCert> leaves;
  // Held while issuing, so two tasks cannot make the same leaf twice. Map nodes do not move, so
  // references handed out earlier survive later inserts.
  std::lock_guard lk(mu);
  if (auto it = leaves.find(name); it != leaves.end()) return it->second;
  static const std::map<std::string, std::pair<net::KeyAlgorithm, net::CertUsage>> kinds = {
      {"rsa", {net::KeyAlgorithm::RSA, net::CertUsage::Server}},
      {"ecdsa", {net::KeyAlgorithm::ECDSA, net::CertUsage::Server}},
      {"ed25519", {net::KeyAlgorithm::Ed25519, net::CertUsage::Server}},
      {"dsa", {net::KeyAlgorithm::DSA, net::CertUsage::Server}},
      {"clientonly", {net::KeyAlgorithm::ECDSA, net::CertUsage::Client}},
  };
  auto kind = kinds.find(name);
  if (kind == kinds.end()) throw std::runtime_error("no test leaf " + name);
  net::CertRequest req;
  req.keyAlgorithm = kind->second.first;
  req.usage = kind->second.second;
  req.commonName = kServerName;
  req.dnsNames = {kServerName};
  req.ipAddresses = {"127.0.0.1"};
  return leaves.emplace(name, issue(req, &cas().inter)).first->second;
}

}  // namespace

std::string LeafPEM(const std::string& leaf) { return leafOf(leaf).CertPEM(); }
std::string KeyPEM(const std::string& leaf) { return leafOf(leaf).KeyPEM(); }
std::string IntermediatePEM() { return cas().inter.CertPEM(); }

std::shared_ptr<const net::CertPool> TestRoots() {
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(cas().root.cert);
  return pool;
}

net::Certificate TestCert(const std::string& leaf) { return leafOf(leaf).AsCertificate({cas().inter.cert}); }

std::string ChainOf(const std::vector<std::string>& pemTexts) {
  std::string all;
  for (const auto& p : pemTexts) all += p;
  return encoding::Base64Encode(all);
}

base::IOResult FakeCarrier::Write(base::ConstBytes p) {
  std::lock_guard lk(mu_);
  // Failing calls count too: failAt 0 refuses just the first call, whose bytes are not recorded.
  if (calls_++ == failAt) return {0, failErr};
  writes_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  return {p.size(), {}};
}

}  // namespace wiretest
