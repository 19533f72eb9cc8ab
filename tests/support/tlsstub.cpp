/*
 * Makes a throwaway CA and a server certificate signed by it, then serves HTTPS on loopback from a
 * separate task. Each request is read whole, recorded and handed to the test's handler, whose
 * reply is written back. Clients trust the stub through the CA, taken either from the file or from
 * Roots.
 */
#include "tests/support/tlsstub.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/portalproc.h"

namespace testsupport {

TLSStub::TLSStub(Handler h, Options opts) {
  net::CertRequest caReq;
  caReq.usage = net::CertUsage::CA;
  caReq.commonName = "Stub CA";
  ca_ = net::IssueCert(caReq).value;
  net::CertRequest leafReq;
  leafReq.usage = net::CertUsage::Server;
  leafReq.commonName = "stub";
  leafReq.dnsNames = {"localhost"};
  leafReq.ipAddresses = {"127.0.0.1"};
  net::IssuedCert leaf = net::IssueCert(leafReq, &ca_).value;
  dir_ = MakeTempDir("velmor-stub");
  caFile_ = dir_ + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(caFile_) << ca_.CertPEM();

  net::TLSConfig tls;
  tls.certificates = {leaf.AsCertificate({})};
  tls.minVersion = net::kTLS13;
  tls.groups = {"X25519MLKEM768", "X25519"};
  tls.requireClientCert = opts.requireClientCert;
  tls.clientCAs = opts.clientCAs;
  http::ServerOptions so;
  so.tls = tls;
  // Port 0 lets the system pick a free one, so stubs can run side by side.
  listener_ = std::shared_ptr<net::Listener>(net::ListenTCP("127.0.0.1:0").value);
  server_ = std::make_unique<http::Server>(
      [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        std::string body;
        if (r.body) base::ReadAll(*r.body, body);
        // Recorded before the reply goes out, so a test that has its answer finds the request in
        // Requests.
        recorder_.Add(r, body);
        StubReply reply = h(r, body);
        if (!reply.contentType.empty()) w.Headers().Set("Content-Type", reply.contentType);
        w.WriteHeader(reply.status);
        w.WriteString(reply.body);
      },
      so);
  task_ = os::Spawn("tls-stub", [srv = server_.get(), ln = listener_] { srv->Serve(ln); });
}

TLSStub::~TLSStub() {
  // Join waits for Serve to return, so Close comes first; the server is destroyed last because the
  // task uses it through a raw pointer.
  server_->Close();
  task_.Join();
  server_.reset();
  std::filesystem::remove_all(dir_);
}

std::shared_ptr<const net::CertPool> TLSStub::Roots() const {
  auto pool = std::make_shared<net::CertPool>();
  pool->Add(ca_.cert);
  return pool;
}

}  // namespace testsupport
