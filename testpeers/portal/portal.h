// The test portal: a real HTTPS server on loopback (TLS 1.3) that plays the service's web
// application for the tunnel client and the desktop application. It makes two
// authorities when it starts, a server CA (its own certificate; trust it through
// SSL_CERT_FILE) and a client CA (issuer of the client certificates it hands out, which
// the test conduit requires), and writes both as PEM files into its state folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/tcp.h"
#include "testpeers/portal/recorder.h"
#include "testpeers/portal/state.h"

namespace http {
class Server;
}

namespace testportal {

class Portal {
 public:
  explicit Portal(Options opts);
  ~Portal();  // stops the server
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Makes the authorities, writes their files, listens and starts serving.
  base::Error Start();
  // Stops serving and closes every connection. Start may not be called again.
  void Stop();

  std::string Addr() const;  // "127.0.0.1:PORT"
  std::string URL() const;   // "https://127.0.0.1:PORT" and the base path, if any
  std::string StateDir() const;
  std::string ServerCAFile() const;
  std::string ClientCAFile() const;
  std::string RequestsFile() const;  // one JSON object per request, as they arrive
  const net::IssuedCert& ServerCA() const;
  const net::IssuedCert& ClientCA() const;

  std::vector<RecordedRequest> Requests() const;
  void AddAPIKey(const std::string& key);
  // API keys accepted now: the configured ones and those the token endpoint issued.
  std::vector<std::string> APIKeys() const;

  // The one line the program prints once it listens: {"ready":true,"addr":...,"url":...,
  // "state_dir":...,"server_ca":...,"client_ca":...,"requests":...}.
  std::string ReadyLine() const;

 private:
  std::string file(std::string_view name) const;

  std::unique_ptr<PortalState> state_;
  std::string stateDir_;
  std::string basePath_;  // without a trailing "/"
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  struct serving;
  std::unique_ptr<serving> serving_;
};

}  // namespace testportal
