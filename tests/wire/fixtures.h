// Test PKI and a recording carrier shared by the wire tests. The PKI is made once per
// test program: a root, an intermediate, and leaves for "conduit.test" and 127.0.0.1.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/x509.h"
#include "wire/conn.h"

namespace wiretest {

inline constexpr const char* kServerName = "conduit.test";

// Leaves by name: "rsa", "ecdsa", "ed25519" and "dsa" are server leaves of that key type;
// "clientonly" is an ECDSA leaf for client authentication only.
std::string LeafPEM(const std::string& leaf);
std::string KeyPEM(const std::string& leaf);
std::string IntermediatePEM();
// Pool holding only the test root.
std::shared_ptr<const net::CertPool> TestRoots();
// The leaf with its key, the intermediate behind it.
net::Certificate TestCert(const std::string& leaf);
// The chain text as it travels: base64 of the PEM texts joined.
std::string ChainOf(const std::vector<std::string>& pemTexts);

// A carrier that records every Write call as one frame and serves reads from a queue the
// test fills. Write number failAt (0-based) fails with failErr; later ones succeed.
class FakeCarrier : public net::Conn {
 public:
  FakeCarrier() : in_(wire::NewByteQueue()) {}
  base::IOResult Read(base::Bytes p) override { return in_->Read(p); }
  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close() override {
    in_->Close();
    return {};
  }
  std::string LocalAddr() const override { return "fake-local"; }
  std::string RemoteAddr() const override { return "fake-remote"; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }

  void Feed(const std::string& bytes) { in_->Write(base::AsBytes(bytes)); }
  void EndInput() { in_->Close(); }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

  int failAt = -1;
  base::Error failErr;

 private:
  std::shared_ptr<wire::ByteQueue> in_;
  std::mutex mu_;
  std::vector<std::string> writes_;
  int calls_ = 0;
};

}  // namespace wiretest
