/*
 * Runs an HTTP server on loopback whose answers are functions supplied by the test. serve looks a
 * route up by method and path, records the request, wakes waiting tests and then calls the route
 * without holding the lock. Tests wait on the record with WaitFor, while routes can block in Wait
 * until Notify or shutdown releases them.
 */
#include "tests/rivirivevi/fakehttpsconduit.h"

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "platform/net/tcp.h"
#include "platform/os/signal.h"

namespace fakehttps {

namespace {
// Evaluated during static initialization, for its side effect: a write to a connection the client
// has closed should return an error, not end the test process by signal.
const bool kBrokenPipeIgnored = (os::IgnoreBrokenPipe(), true);
}  // namespace

FakeConduit::FakeConduit(bool tls, bool http2) : tls_(tls) {
  http::ServerOptions opts;
  if (tls) {
    net::CertRequest caReq;
    caReq.usage = net::CertUsage::CA;
    caReq.commonName = "fake conduit CA";
    ca = net::IssueCert(caReq).value;
    net::CertRequest leafReq;
    leafReq.commonName = "127.0.0.1";
    // Clients connect by address, so the certificate has to list it as an IP name.
    leafReq.ipAddresses = {"127.0.0.1"};
    net::IssuedCert leaf = net::IssueCert(leafReq, &ca).value;
    net::TLSConfig cfg;
    cfg.certificates = {leaf.AsCertificate()};
    cfg.minVersion = net::kTLS13;
    cfg.nextProtos = {"h2", "http/1.1"};
    opts.tls = cfg;
    opts.http2 = http2;
  }
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }, opts);
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(err) << err.Message();
  ln_ = std::move(ln);
  task_ = os::Spawn("fake-conduit", [this] { server_->Serve(ln_); });
}

FakeConduit::~FakeConduit() {
  {
    std::lock_guard lk(mu_);
    // Must come before the server is closed and the task joined: a route blocked in Wait would
    // otherwise keep its request running.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->Close();
  task_.Join();
  server_.reset();
}

void FakeConduit::Handle(const std::string& method, const std::string& path, Route route, bool streaming) {
  std::lock_guard lk(mu_);
  routes_[method + " " + path] = {std::move(route), streaming};
}

std::string FakeConduit::BaseURL() const { return (tls_ ? "https://" : "http://") + ln_->Addr(); }

std::shared_ptr<http::Transport> FakeConduit::Client(std::chrono::milliseconds responseHeaderTimeout) const {
  http::TransportOptions o;
  if (tls_) {
    auto pool = std::make_shared<net::CertPool>();
    pool->Add(ca.cert);
    o.tls.roots = pool;
  }
  o.responseHeaderTimeout = responseHeaderTimeout;
  return std::make_shared<http::Transport>(o);
}

std::vector<Seen> FakeConduit::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<Seen> out;
  for (const auto& s : seen_)
    if (path.empty() || s.path == path) out.push_back(s);
  return out;
}

bool FakeConduit::WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // pred runs with the mutex held, so it must not call Requests or another method that locks it.
  return cv_.wait_for(lk, timeout, [&] { return pred(seen_); });
}

// Passing through the lock keeps a wakeup from being lost between a waiter's check of its
// predicate and its going to sleep.
void FakeConduit::Notify() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool FakeConduit::Wait(const std::function<bool()>& pred) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopping_ || pred(); });
  return !stopping_;
}

void FakeConduit::serve(http::ResponseWriter& w, http::Request& r) {
  Seen s;
  s.method = r.method;
  s.path = r.url.path;
  s.query = http::ParseQuery(r.url.rawQuery).value;
  s.header = r.header;
  s.proto = r.protoMajor;
  Route route;
  bool streaming = false;
  {
    std::lock_guard lk(mu_);
    auto it = routes_.find(r.method + " " + r.url.path);
    // Copied out, so the route can run unlocked and itself call Wait or Handle.
    if (it != routes_.end()) std::tie(route, streaming) = it->second;
  }
  if (!streaming && r.body) base::ReadAll(*r.body, s.body);
  {
    std::lock_guard lk(mu_);
    // Requests without a route are recorded too, before the 404 goes out.
    seen_.push_back(s);
  }
  cv_.notify_all();
  if (!route) {
    http::PlainError(w, "404 page not found", 404);
    return;
  }
  route(w, r, s);
}

std::string DataLine(const std::string& bytes) { return "data: " + encoding::Base64Encode(bytes) + "\n"; }

}  // namespace fakehttps
