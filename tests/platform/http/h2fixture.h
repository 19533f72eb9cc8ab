// A TLS test server on loopback that serves HTTP/2 through ServeH2 when the client
// negotiates "h2", the certificates for it, and a client transport that trusts them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "platform/http/h2server.h"
#include "platform/http/server.h"
#include "platform/http/transport.h"
#include "platform/net/certgen.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"
#include "tests/support/bytes.h"

namespace h2test {

inline const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct PKI {
  net::IssuedCert ca, server, client;
  std::shared_ptr<net::CertPool> roots;
};

inline const PKI& Pki() {
  static const PKI pki = [] {
    PKI p;
    net::CertRequest ca;
    ca.usage = net::CertUsage::CA;
    ca.commonName = "h2 test root";
    p.ca = net::IssueCert(ca).value;
    net::CertRequest srv;
    srv.commonName = "conduit.test";
    srv.dnsNames = {"conduit.test"};
    srv.ipAddresses = {"127.0.0.1"};
    p.server = net::IssueCert(srv, &p.ca).value;
    net::CertRequest cli;
    cli.usage = net::CertUsage::Client;
    cli.commonName = "tunnel-client";
    p.client = net::IssueCert(cli, &p.ca).value;
    p.roots = std::make_shared<net::CertPool>();
    p.roots->Add(p.ca.cert);
    if (!p.ca.cert.Valid() || !p.server.cert.Valid() || !p.client.cert.Valid()) std::abort();
    return p;
  }();
  return pki;
}

// The server side as the test conduit runs it: TLS 1.3, a client certificate required.
inline net::TLSConfig ServerTLS(std::vector<std::string> alpn) {
  net::TLSConfig c;
  c.certificates = {Pki().server.AsCertificate()};
  c.minVersion = net::kTLS13;
  c.clientCAs = Pki().roots;
  c.requireClientCert = true;
  c.nextProtos = std::move(alpn);
  return c;
}

// The conduit TLS configuration of a client, with its certificate.
inline http::TransportOptions ClientOptions() {
  http::TransportOptions o;
  o.tls.roots = Pki().roots;
  o.tls.certificates = {Pki().client.AsCertificate()};
  o.tls.minVersion = net::kTLS13;
  return o;
}

// Accepts TLS connections offering "h2" (and "http/1.1", which it refuses to serve) and
// serves each through ServeH2.
class H2Server {
 public:
  // wrap, when given, stands between each accepted connection and its TLS layer.
  using Wrap = std::function<net::ConnPtr(net::ConnPtr)>;
  explicit H2Server(http::HandlerFunc h, http::H2ServerOptions opts = {}, Wrap wrap = nullptr)
      : handler_(std::move(h)), opts_(opts), wrap_(std::move(wrap)) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (ln.err) {
      ADD_FAILURE() << ln.err.Message();
      return;
    }
    ln_ = std::move(ln.value);
    port_ = ln_->Port();
    accept_ = os::Spawn("h2test-accept", [this] { AcceptLoop(); });
  }

  ~H2Server() { Stop(); }

  // Closes the listener and every connection, and waits for their tasks.
  void Stop() {
    if (!ln_) return;
    ln_->Close();
    accept_.Join();
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      for (auto& c : conns_) c->Close();
    }
    for (auto& t : tasks_) t.Join();
    tasks_.clear();
    ln_.reset();
  }

  // Closes every connection accepted so far, as a server that goes away.
  void DropConnections() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
  }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_.load(); }
  std::string ServeError() {
    std::lock_guard lk(mu_);
    return serveErr_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (c.err) return;
      accepted_++;
      std::lock_guard lk(mu_);
      if (stopped_) {
        c.value->Close();
        return;
      }
      conns_.push_back(c.value);
      net::ConnPtr raw = c.value;
      tasks_.push_back(os::Spawn("h2test-conn", [this, raw] { Serve(raw); }));
    }
  }

  void Serve(net::ConnPtr raw) {
    net::TLSConnPtr tc = net::TLSServer(wrap_ ? wrap_(raw) : raw, ServerTLS({"h2", "http/1.1"}));
    if (tc->Handshake()) {
      tc->Close();
      return;
    }
    net::TLSState st = tc->State();
    if (st.alpn != "h2") {
      tc->Close();
      return;
    }
    base::Error e = http::ServeH2(tc, handler_, http::H2ConnInfo{raw->RemoteAddr(), st}, opts_);
    if (e) {
      std::lock_guard lk(mu_);
      serveErr_ = e.Message();
    }
  }

  http::HandlerFunc handler_;
  http::H2ServerOptions opts_;
  Wrap wrap_;
  std::unique_ptr<net::Listener> ln_;
  int port_ = 0;
  os::Task accept_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<net::ConnPtr> conns_;
  std::list<os::Task> tasks_;
  std::atomic<int> accepted_{0};
  std::string serveErr_;
};

// The HTTP/1.1 server of platform/http over TLS that offers only "http/1.1".
class H1Server {
 public:
  explicit H1Server(http::HandlerFunc h) {
    http::ServerOptions o;
    o.tls = ServerTLS({"http/1.1"});
    srv_ = std::make_unique<http::Server>(std::move(h), o);
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (ln.err) {
      ADD_FAILURE() << ln.err.Message();
      return;
    }
    port_ = ln.value->Port();
    std::shared_ptr<net::Listener> l = std::move(ln.value);
    serve_ = os::Spawn("h1test-serve", [this, l] { srv_->Serve(l); });
  }
  ~H1Server() {
    srv_->Close();
    serve_.Join();
    srv_.reset();
  }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<http::Server> srv_;
  int port_ = 0;
  os::Task serve_;
};

// Lets a handler wait for the test and the other way round, without sleeping.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A counter that a test can wait on.
class Count {
 public:
  void Add(int64_t n) {
    std::lock_guard lk(mu_);
    v_ += n;
    cv_.notify_all();
  }
  int64_t Get() {
    std::lock_guard lk(mu_);
    return v_;
  }
  // True once the value reaches at least n (within a generous bound that only a hang hits).
  bool WaitAtLeast(int64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return v_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t v_ = 0;
};

inline std::string ReadAll(base::Reader& r) {
  std::string out;
  base::Error e = base::ReadAll(r, out);
  EXPECT_FALSE(e) << e.Message();
  return out;
}

using testbytes::Pattern;
using testbytes::ReadN;

}  // namespace h2test
