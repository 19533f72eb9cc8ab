// A tiny HTTPS server on loopback with a canned handler, for replies the test portal never
// gives (odd statuses, broken bodies) and for the conduit's token endpoint. Its CA is
// written to a file for SSL_CERT_FILE.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/net/certgen.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"
#include "testpeers/portal/recorder.h"

namespace testsupport {

struct StubReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class TLSStub {
 public:
  using Handler = std::function<StubReply(const http::Request& r, const std::string& body)>;
  struct Options {
    bool requireClientCert = false;
    std::shared_ptr<const net::CertPool> clientCAs;
  };
  explicit TLSStub(Handler h) : TLSStub(std::move(h), Options{}) {}
  TLSStub(Handler h, Options opts);
  ~TLSStub();

  std::string Addr() const { return listener_->Addr(); }
  std::string URL() const { return "https://" + Addr(); }
  const std::string& CAFile() const { return caFile_; }
  std::shared_ptr<const net::CertPool> Roots() const;
  std::vector<testportal::RecordedRequest> Requests() const { return recorder_.All(); }

 private:
  net::IssuedCert ca_;
  std::string dir_, caFile_;
  testportal::Recorder recorder_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  os::Task task_;
};

}  // namespace testsupport
