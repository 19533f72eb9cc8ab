// A scripted stand-in for the conduit's HTTPS side: an HTTP server on loopback whose
// routes each test writes, with a record of every request it got. Plain HTTP/1.1 by
// default; with TLS it also speaks HTTP/2 (unless told not to), for the probe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "platform/net/certgen.h"
#include "platform/os/task.h"

namespace fakehttps {

using namespace std::chrono_literals;

struct Seen {
  std::string method, path;
  http::Values query;
  http::Header header;
  std::string body;  // empty for streaming routes, which read it themselves
  int proto = 1;     // major version

  uint64_t Num(const std::string& key) const { return std::stoull(query.Get(key)); }
};

class FakeConduit {
 public:
  using Route = std::function<void(http::ResponseWriter&, http::Request&, const Seen&)>;

  explicit FakeConduit(bool tls = false, bool http2 = true);
  ~FakeConduit();

  // streaming: the route reads the request body itself.
  void Handle(const std::string& method, const std::string& path, Route route, bool streaming = false);
  std::string BaseURL() const;
  // A rung-style client for this server (trusting its certificate when it runs TLS).
  std::shared_ptr<http::Transport> Client(std::chrono::milliseconds responseHeaderTimeout = 10s) const;

  std::vector<Seen> Requests(const std::string& path = "") const;
  // Waits until the requests so far satisfy pred; false after timeout.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds timeout = 20s);
  // Wakes routes that wait on Wait below (after a Notify or at shutdown).
  void Notify();
  // For routes: waits until pred or shutdown; false at shutdown.
  bool Wait(const std::function<bool()>& pred);

  net::IssuedCert ca;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  bool tls_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<net::Listener> ln_;
  os::Task task_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::pair<Route, bool>> routes_;  // "METHOD path"
  std::vector<Seen> seen_;
};

// An event-stream line for bytes: "data: " and their base64.
std::string DataLine(const std::string& bytes);

}  // namespace fakehttps
