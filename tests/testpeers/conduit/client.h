// A small tunnel client for the conduit tests, built from wire/ and platform/ pieces:
// client certificates from an in-test CA, the raw upgrade registration, the handshake
// check, the encrypted multiplexed session, and visitors on plain sockets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/message.h"
#include "platform/mux/session.h"
#include "platform/net/certgen.h"
#include "platform/net/tls.h"
#include "testpeers/conduit/conduit.h"
#include "tests/support/bytes.h"
#include "wire/crypto.h"

namespace conduittest {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The authority that issues the tests' client certificates, as the portal's would.
struct ClientAuthority {
  ClientAuthority();
  net::Certificate Issue(const std::string& commonName) const;
  std::shared_ptr<const net::CertPool> Pool() const;

  net::IssuedCert ca;
};

// An in-process conduit that trusts the test client authority.
struct TestConduit {
  explicit TestConduit(testconduit::Options opts = {});
  testconduit::Conduit& operator*() { return *conduit; }
  testconduit::Conduit* operator->() { return conduit.get(); }

  ClientAuthority clients;
  TempDir dir;
  std::unique_ptr<testconduit::Conduit> conduit;
};

// The conduit's state document, parsed.
nlohmann::json State(testconduit::Conduit& c);
// Applies a control document; a refusal fails the test.
void Control(testconduit::Conduit& c, const std::string& body);

// The conduit's answer to one upgrade registration.
struct Upgrade {
  int status = 0;
  http::Header header;
  std::string body;
  // Bytes behind the reply that were already read with it.
  size_t bufferedAfterReply = 0;
  std::string tlsGroup;

  // Checks the handshake headers and starts the accepting multiplexer over the
  // encrypted connection. Only after a 101.
  base::Result<mux::SessionPtr> Start(mux::Config cfg = {});

  // Kept for Start.
  net::TLSConnPtr conn;
  std::unique_ptr<base::BufferedReader> reader;
  wire::ClientKeyShare share;
  std::string clientPub;
  std::shared_ptr<const net::CertPool> roots;
  std::string serverName;
};

class TestClient {
 public:
  TestClient(testconduit::Conduit& conduit, net::Certificate cert);

  net::TLSConfig TLS() const;
  // POST /api/register as an upgrade.
  base::Result<Upgrade> Register(const std::string& hostname, const std::string& apiKey = "");
  // Register, expect 101 and start the session; fails the test otherwise.
  mux::SessionPtr Connect(const std::string& hostname, std::string* assigned = nullptr);
  // DELETE /api/register for hostname; the status.
  base::Result<int> Deregister(const std::string& hostname);
  // POST /api/tunnel/mint-token with body; the status and body.
  base::Result<std::pair<int, std::string>> Mint(const std::string& body);

  const net::Certificate& cert() const { return cert_; }

 private:
  testconduit::Conduit& conduit_;
  net::Certificate cert_;
};

// A visitor on a plain socket, so it can half-close its sending side.
class Visitor {
 public:
  explicit Visitor(const std::string& addr);
  ~Visitor();
  void Send(const std::string& bytes);
  void CloseWrite();
  // Exactly n bytes (fewer when the connection ends first).
  std::string Read(size_t n);
  // Everything up to the conduit's close.
  std::string ReadAll();

 private:
  int fd_ = -1;
};

// One visitor request, read to the conduit's close.
std::string Visit(const std::string& addr, const std::string& request);

// The stream's notice, then exactly n bytes.
struct Arrival {
  uint8_t severity = 0;
  std::string text;
  std::string bytes;
};
Arrival ReadArrival(net::Conn& stream, size_t n);

using testbytes::Pattern;
using testbytes::ReadN;

}  // namespace conduittest
