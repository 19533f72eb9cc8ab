// Small loopback helpers for tests of the tunnel's local servers: a server on a free
// port, one-shot requests that return what a visitor would see, and raw exchanges for
// upgrades. Requests take a base address, so the same checks can run against a server
// directly or through a tunnel's public address.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/os/task.h"

namespace testhttp {

inline const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// An HTTP server on 127.0.0.1 and a free port for the life of the object.
class server {
 public:
  explicit server(http::HandlerFunc h, http::ServerOptions opts = {})
      : srv_(std::make_shared<http::Server>(std::move(h), std::move(opts))) {
    start();
  }
  explicit server(std::shared_ptr<http::Handler> h, http::ServerOptions opts = {})
      : srv_(std::make_shared<http::Server>(std::move(h), std::move(opts))) {
    start();
  }
  ~server() {
    srv_->Close();
    task_.Join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://" + addr(); }
  http::Server& http() { return *srv_; }

 private:
  void start() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (ln.err) {
      ADD_FAILURE() << ln.err.Message();
      return;
    }
    port_ = ln.value->Port();
    std::shared_ptr<net::Listener> l = std::move(ln.value);
    task_ = os::Spawn("test-server", [s = srv_, l] { s->Serve(l); });
  }

  std::shared_ptr<http::Server> srv_;
  os::Task task_;
  int port_ = 0;
};

// What came back for one request.
struct reply {
  base::Error err;
  int status = 0;
  http::Header header;
  std::string body;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

inline reply fetch(const std::string& method, const std::string& url, const headerList& headers = {},
                   std::string body = "") {
  reply out;
  auto req = http::NewRequest(method, url, std::move(body));
  if (req.err) {
    out.err = req.err;
    return out;
  }
  for (const auto& [k, v] : headers) {
    if (k == "Host") req.value.host = v;
    else req.value.header.Add(k, v);
  }
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(20);
  auto resp = http::Client(opts).Do(std::move(req.value));
  if (resp.err) {
    out.err = resp.err;
    return out;
  }
  out.status = resp.value.statusCode;
  out.header = resp.value.header;
  out.err = base::ReadAll(*resp.value.body, out.body);
  return out;
}

inline reply get(const std::string& url, const headerList& headers = {}) { return fetch("GET", url, headers); }

// Writes raw bytes to addr and reads until the peer closes or until `until` appears.
inline std::string rawExchange(const std::string& addr, const std::string& bytes, const std::string& until = "") {
  auto c = net::DialTCP(addr, std::chrono::seconds(5));
  if (c.err) return "dial: " + c.err.Message();
  c.value->SetDeadline(net::After(std::chrono::seconds(20)));
  base::WriteString(*c.value, bytes);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    base::IOResult r = c.value->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (!until.empty() && out.find(until) != std::string::npos) break;
    if (r.err) break;
  }
  c.value->Close();
  return out;
}

}  // namespace testhttp
