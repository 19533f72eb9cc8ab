// The server's connection tasks have ended, completely, before its destructor or Shutdown
// returns: nothing of them (their TLS teardown, the crypto library's per-thread clean-up)
// may run once the owner has gone on, or main may return under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "platform/os/task.h"
#include "tests/platform/http/h2fixture.h"
#include "tests/support/threads.h"

namespace {

using namespace std::chrono_literals;

// A TLS server as the test peers run it, with a handler that answers slowly or takes the
// connection over and then waits for it to close.
class ServerShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions o;
    o.tls = h2test::ServerTLS({"http/1.1"});
    o.tls->requireClientCert = false;
    srv_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/hijack") {
            auto hj = w.Hijack();
            if (hj.err) return;
            hijacked_ = true;
            uint8_t b[16];
            while (!hj.value.conn->Read(b).err) {
            }
            hijackedReadEnded_ = true;
            return;
          }
          entered_.fetch_add(1);
          std::this_thread::sleep_for(100ms);
          w.WriteString("slow");
        },
        o);
    auto ln = net::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(ln.err);
    addr_ = ln.value->Addr();
    std::shared_ptr<net::Listener> l = std::move(ln.value);
    serving_ = os::Spawn("test-serve", [s = srv_.get(), l] { s->Serve(l); });
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    serving_.Join();
  }

  // A TLS client with its handshake done, and optionally a request sent.
  net::ConnPtr Client(const std::string& request = "") {
    auto tcp = net::DialTCP(addr_, 5s);
    EXPECT_FALSE(tcp.err);
    if (tcp.err) return nullptr;
    net::TLSConfig c;
    c.roots = h2test::Pki().roots;
    c.serverName = "conduit.test";
    auto tls = net::TLSClient(tcp.value, c);
    EXPECT_FALSE(tls->Handshake());
    if (!request.empty()) base::WriteString(*tls, request);
    return tls;
  }

  std::unique_ptr<http::Server> srv_;
  os::Task serving_;
  std::string addr_;
  std::atomic<bool> hijacked_{false}, hijackedReadEnded_{false};
  std::atomic<int> entered_{0};  // slow requests inside the handler

  void WaitEntered(int n) {
    for (int i = 0; i < 1000 && entered_ < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(entered_.load(), n);
  }
};

TEST_F(ServerShutdown, NoConnectionTaskOutlivesShutdown) {
  std::vector<net::ConnPtr> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Client());  // idle, over TLS
  for (int i = 0; i < 8; ++i) clients.push_back(Client("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  WaitEntered(8);
  ASSERT_EQ(testthreads::Count("http-conn"), 16);

  EXPECT_FALSE(srv_->Shutdown(net::After(5s)));
  EXPECT_EQ(testthreads::Count("http-conn"), 0);
  // The slow requests finished rather than being cut.
  for (size_t i = 8; i < clients.size(); ++i) {
    std::string got;
    uint8_t b[512];
    for (base::IOResult r; !(r = clients[i]->Read(b)).err;) got.append(reinterpret_cast<char*>(b), r.n);
    EXPECT_NE(got.find("\r\n\r\nslow"), std::string::npos) << got;
  }
}

TEST_F(ServerShutdown, PastTheDeadlineTheLeftoversAreClosedAndStillWaitedFor) {
  auto busy = Client("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  WaitEntered(1);
  base::Error err = srv_->Shutdown(net::After(10ms));
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
  EXPECT_EQ(testthreads::Count("http-conn"), 0);
}

TEST_F(ServerShutdown, TheDestructorEndsHijackedConnectionsToo) {
  auto hj = Client("GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n");
  auto idle = Client();
  for (int i = 0; i < 200 && !hijacked_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(hijacked_);

  // Shutdown leaves a hijacked connection to its handler.
  EXPECT_FALSE(srv_->Shutdown(net::After(2s)));
  EXPECT_FALSE(hijackedReadEnded_);
  EXPECT_EQ(testthreads::Count("http-conn"), 1);

  srv_->Close();
  serving_.Join();
  srv_.reset();
  EXPECT_TRUE(hijackedReadEnded_);
  EXPECT_EQ(testthreads::Count("http-conn"), 0);
}

}  // namespace
