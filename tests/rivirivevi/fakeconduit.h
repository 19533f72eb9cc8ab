// A stand-in for the conduit's tunnel port, small enough to misbehave in any way a test
// needs: TLS with a required client certificate, the upgrade registration answered from a
// canned reply (or not at all), the signed handshake and the opening side of the
// multiplexer behind a 101, and the deregistration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mux/session.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"

namespace tunneltest {

// The client side's TLS configuration: the test roots, a client certificate, the policy.
net::TLSConfig ClientTLS();

// How the fake answers the next registrations.
struct Reply {
  int status = 101;
  std::string reason;  // empty: the standard text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool handshake = true;            // a 101 carries the signed handshake headers
  bool silent = false;              // read the request and never answer
  bool hangUp = false;              // close the connection instead of answering
  std::string raw;                  // when set, written instead of a reply
  bool coalesceFirstFrame = false;  // with a 101: open a stream whose first frame shares the reply's write
};

struct Received {
  std::string method, target, host;
  std::vector<std::pair<std::string, std::string>> headers;  // as they came
  std::string body;
  std::string Header(const std::string& name) const;
};

class FakeConduit {
 public:
  FakeConduit();
  ~FakeConduit();

  std::string Addr() const { return addr_; }
  void SetReply(Reply r);
  std::vector<Received> Requests();
  // The conduit's side of the next accepted tunnel, waiting up to 10 s (null then).
  mux::SessionPtr NextSession();
  // Connections whose reply is held back (silent), so a test can check they end.
  int Connections() const { return connections_.load(); }

 private:
  void serve(net::ConnPtr raw);

  std::shared_ptr<net::Listener> listener_;
  std::string addr_;
  os::Task acceptTask_;
  std::atomic<int> connections_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
  std::vector<Received> requests_;
  std::vector<mux::SessionPtr> sessions_;  // not yet taken
  std::vector<mux::SessionPtr> allSessions_;
  std::vector<net::ConnPtr> conns_;
  std::vector<os::Task> tasks_;
  bool stopped_ = false;
};

}  // namespace tunneltest
