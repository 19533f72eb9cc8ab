// The test conduit: a real relay on loopback that speaks the conduit's side of every
// tunnel wire. Three listeners:
//   - the tunnel address: TLS 1.3 (X25519MLKEM768, X25519 also offered) with a server
//     certificate from the conduit's own test CA, a client certificate required from the
//     configured client CA; "h2" and "http/1.1" offered (a client that offers neither
//     speaks HTTP/1.1); the upgrade registration, deregistration and token routes, and
//     the HTTPS registration with the routes of the HTTP/2, event-stream and polling
//     carriers;
//   - the visitor address: plain HTTP/1.1; each connection goes, byte for byte, to the
//     tunnel registered for the Host of its first request, as one multiplexed stream;
//   - the control address: plain HTTP; POST /control with a switches object
//     (switches.h), GET /state with registrations, deregistrations and counters.
// The logic lives here so tests can run a conduit in-process; test_conduit is the program
// around it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/x509.h"
#include "testpeers/conduit/switches.h"

namespace testconduit {

// Files in the state folder.
inline constexpr std::string_view kCAFile = "ca.pem";

struct Options {
  std::string listen = "127.0.0.1:0";         // tunnel address
  std::string visitorListen = "127.0.0.1:0";
  std::string controlListen = "127.0.0.1:0";  // loopback only
  // Where ca.pem is written; created (0700) when missing. Required.
  std::string stateDir;
  // The authority that issues client certificates: a PEM file, or a pool given directly
  // (in-process tests). One of the two is required.
  std::string clientCAFile;
  std::shared_ptr<const net::CertPool> clientCAs;
  // The name the server certificate is issued for (besides "localhost", 127.0.0.1, ::1).
  std::string serverName = "conduit.test";
  // Temporary hostnames are "<random label>." + domain.
  std::string domain = "tunnel.test";
  // Keys a registration must carry one of; empty: any key, or none, is accepted.
  std::vector<std::string> apiKeys;
  // A token-minting proof older (or newer) than this is refused.
  std::chrono::seconds mintMaxSkew{300};
  Switches switches;
  // Diagnostics, one line each without a line feed; none: dropped.
  std::function<void(const std::string&)> log;
};

class Conduit {
 public:
  // Makes the CA and certificates, writes ca.pem and starts the three listeners.
  static base::Result<std::unique_ptr<Conduit>> Start(Options opts);
  // Stops.
  ~Conduit();
  Conduit(const Conduit&) = delete;
  Conduit& operator=(const Conduit&) = delete;

  // Closes the listeners and every session and visitor connection, and waits for their
  // tasks. A second call does nothing.
  void Stop();

  std::string TunnelAddr() const;   // "127.0.0.1:PORT"
  std::string VisitorAddr() const;
  std::string ControlAddr() const;
  std::string CAFile() const;       // the PEM file of the conduit's CA
  const std::string& ServerName() const;
  // A pool holding only the conduit's CA.
  std::shared_ptr<const net::CertPool> Roots() const;
  // {"tunnel_addr", "visitor_addr", "control_addr", "ca_file", "server_name"}
  std::string ReadyLine() const;

  // What POST /control does: applies a switches object and runs its actions.
  base::Error Control(std::string_view json);
  // What GET /state answers.
  std::string StateJSON() const;

  struct Core;

 private:
  explicit Conduit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace testconduit
