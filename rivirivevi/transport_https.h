// The three HTTPS rungs of the ladder ("h2", "sse", "meek"): the rung HTTP client, the
// registration that gives a carrier its session identifier and its release, the probe
// and carrier of the HTTP/2 rung, and the two HTTP carriers, which move the tunnel as
// numbered POST chunks upstream and an event stream or long polls downstream. Declared
// apart from transport.h so that tests can drive a carrier with timings of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/exchange.h"
#include "platform/http/message.h"
#include "platform/http/transport.h"
#include "platform/os/task.h"
#include "rivirivevi/transport.h"
#include "wire/conn.h"

namespace rivirivevi {

// Closes a reply body on every way out of a scope.
struct closeOnExit {
  http::Body& body;
  ~closeOnExit() { body.Close(); }
};

// --- rung client, registration and release ---------------------------------------------

// The type of every request body that carries tunnel bytes.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// How long the h2 and sse rungs wait for any reply header.
inline constexpr std::chrono::milliseconds kRungHeaderTimeout{10'000};
// How long the polling rung's registration may take as a whole.
inline constexpr std::chrono::milliseconds kMeekRegisterTimeout{10'000};

// One client per rung attempt: the conduit TLS configuration with its client certificate,
// "h2" offered before "http/1.1", never a proxy from the environment, no overall limit.
// A zero responseHeaderTimeout leaves the wait for reply headers unbounded.
std::shared_ptr<http::Transport> newRungClient(const net::TLSConfig& tlsCfg,
                                               std::chrono::milliseconds responseHeaderTimeout);
// "https://" + conduitAddr.
std::string rungBaseURL(const std::string& conduitAddr);

// An accepted HTTPS registration: the sid that names the tunnel in the carrier's requests.
struct tunnelRegistration {
  std::string sid;
  regMeta meta;
};

// POST /api/tunnel/register with a fresh key share; checks the conduit's signed handshake.
// transportName prefixes the error texts; ctx bounds the request. No error here wraps
// errTransportRefused: a refusal at registration stops the ladder.
base::Result<tunnelRegistration> registerTunnel(const dialContext& ctx, http::Transport& client,
                                               const std::string& baseURL, std::string_view transportName,
                                               const std::string& conduitAddr, const std::string& hostname,
                                               const std::string& apiKey, const net::TLSConfig& tlsCfg,
                                               const std::string& token);

// Gives a registration back (DELETE /api/tunnel/register?sid=), within 10 s; failures are
// ignored, the caller reports its own error.
void releaseTunnel(http::Transport& client, const std::string& baseURL, const std::string& sid);

// What the HTTP carriers share as connections: the placeholder address, and deadline
// setters that do nothing (their requests carry limits of their own).
class tunnelHTTPConn : public net::Conn {
 public:
  std::string LocalAddr() const override { return std::string(kTunnelHTTPAddr); }
  std::string RemoteAddr() const override { return std::string(kTunnelHTTPAddr); }
  base::Error SetDeadline(net::Deadline) override { return {}; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// --- the HTTP/2 rung ---------------------------------------------------------------------

struct probeLimits {
  std::chrono::milliseconds whole{4'000};  // the whole probe
  std::chrono::milliseconds echo{2'000};   // the echo exchange
};

// True when full-duplex HTTP/2 to the conduit works: "/api/tunnel/transports" answers
// over HTTP/2, and "/api/tunnel/echo" sends its reply header before any request byte
// and echoes the probe payload while the request is still open.
bool probeRequestStreaming(http::Transport& client, const std::string& baseURL, const probeLimits& limits = {});

// The tunnel on one HTTP/2 exchange: writes go into the request body (each returns once
// the HTTP/2 layer has taken the bytes), reads come from the response body.
class h2ClientConn : public tunnelHTTPConn {
 public:
  h2ClientConn(std::shared_ptr<http::Transport> client, std::shared_ptr<http::Canceller> cancel,
               http::ExchangePtr exchange, http::BodyPtr body);
  ~h2ClientConn() override;

  base::IOResult Read(base::Bytes p) override;
  base::IOResult Write(base::ConstBytes p) override;
  // The first call ends the request body cleanly, closes the response body and cancels
  // the exchange; any task, any number of times.
  base::Error Close() override;

 private:
  std::shared_ptr<http::Transport> client_;
  std::shared_ptr<http::Canceller> cancel_;
  http::ExchangePtr exchange_;  // its Body() is the upstream pipe
  http::BodyPtr body_;
  std::once_flag closeOnce_;
};

// --- the event-stream and polling carriers ---------------------------------------------

// The carriers' clocks and thresholds. The defaults are what users get; tests shorten
// them on their own copies.
struct carrierTiming {
  // Waits before the second, third and fourth attempt of an upstream chunk.
  std::array<std::chrono::milliseconds, 3> retryDelays{std::chrono::milliseconds(200),
                                                       std::chrono::milliseconds(400),
                                                       std::chrono::milliseconds(800)};
  // Bound on one upstream attempt: a send that never gets an answer would otherwise
  // hold the upstream lock, and with it the whole tunnel, for ever.
  std::chrono::milliseconds sendLimit{15'000};
  std::chrono::milliseconds ackInterval{5'000};  // event stream: pure ack at least this often
  uint64_t ackThreshold = 131'072;               // ... or after this many bytes received
  std::chrono::milliseconds idleTick{22'500};    // event stream watchdog
  std::chrono::milliseconds idleLimit{45'000};
  std::chrono::milliseconds backoffStart{200};   // reopen and re-poll
  std::chrono::milliseconds backoffMax{5'000};
  std::chrono::milliseconds lossWindow{50'000};  // give up after this long without success
  std::chrono::milliseconds pollLimit{40'000};
};

// Event-stream lines longer than this end the stream.
inline constexpr size_t kMaxEventLine = 4 * 1024 * 1024;
inline constexpr size_t kEventReadBuffer = 64 * 1024;

// What both HTTP carriers share: the received-byte queue with its count ("ack"), and the
// upstream as POST chunks at the accepted offset ("off") with retries.
class httpTunnelConn : public tunnelHTTPConn {
 public:
  httpTunnelConn(std::shared_ptr<http::Transport> client, std::string baseURL, std::string sid,
                 carrierTiming timing);
  ~httpTunnelConn() override;

  base::IOResult Read(base::Bytes p) override;
  // Posts all of p as one chunk: up to four attempts, retrying transport failures and
  // 5xx replies; the upstream lock is held for the whole call.
  base::IOResult Write(base::ConstBytes p) override;
  // The first call closes the queue, runs the carrier's own clean-up and aborts every
  // request in flight. Never an error.
  base::Error Close() override;

  // Bytes received so far, and upstream bytes the conduit has taken.
  uint64_t Received() const { return recvOff_.load(); }
  uint64_t Sent();

 protected:
  struct postOutcome {
    bool retry = false;
    base::Error err;
  };
  postOutcome postChunk(uint64_t off, base::ConstBytes bytes);
  // A chunk without bytes at the current offset, to report "ack"; outcome ignored.
  void sendAck();
  void ackLoop();
  void markActivity();
  std::chrono::nanoseconds sinceActivity() const;
  // Queues received bytes and counts them; the queue's error once it is closed.
  base::Error deliver(std::string_view bytes);
  // The ack task's wake-up; a signal already pending is enough.
  void raiseAck();
  bool closed() const { return closedFlag_.load(); }
  // Waits d, or less when the carrier is closed meanwhile; true when closed.
  bool waitUnlessClosed(std::chrono::milliseconds d);
  // Options for one request: the carrier's canceller and the given deadline.
  http::CallOptions callOptions(net::Deadline d = {}) const { return {d, cancel_}; }
  std::string requestURL(std::string_view path, std::string_view params) const;

  std::shared_ptr<http::Transport> client_;
  const std::string baseURL_, sid_;
  const carrierTiming timing_;
  std::shared_ptr<wire::ByteQueue> readQ_;
  std::atomic<uint64_t> recvOff_{0};
  std::function<void()> closeExtra_;  // set before any task starts

 private:
  std::atomic<int64_t> lastActivity_{0};  // monotonic clock, nanoseconds
  std::mutex writeMu_;                    // whole writes and pure acks
  uint64_t sendOff_ = 0;                  // under writeMu_
  std::shared_ptr<http::Canceller> cancel_;
  std::atomic<bool> closedFlag_{false};
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool closedSig_ = false;   // under sigMu_
  bool ackPending_ = false;  // under sigMu_
};

// "sse": one server-sent event stream at a time, reopened at the received count when it
// breaks, goes silent or carries undecodable data; acks every 5 s and after 128 KiB.
class sseClientConn : public httpTunnelConn {
 public:
  using httpTunnelConn::httpTunnelConn;
  // Closes and waits for the carrier's tasks.
  ~sseClientConn() override;
  // Opens the first stream and starts the tasks; the stream's failure otherwise.
  base::Error start();

 private:
  // An open event stream. Only the reading task touches the body; any other task ends
  // the stream through its canceller, which is safe while a read is in progress.
  struct stream {
    std::shared_ptr<http::Canceller> cancel;
    http::BodyPtr body;
  };
  base::Result<stream> openStreamBody(uint64_t ack);
  void manage(stream s);
  // The stream Close ends; null between streams.
  void setStreamBody(std::shared_ptr<http::Canceller> cancel);
  // Ends the stream once it has been silent past the idle limit; the result stops the
  // watchdog and waits for it.
  std::function<void()> startIdleWatchdog(std::shared_ptr<http::Canceller> cancel);
  base::Error pumpStream(http::Body& body);

  std::mutex bodyMu_;
  std::shared_ptr<http::Canceller> streamBody_;  // under bodyMu_
  os::Task manageTask_, ackTask_;
};

// "meek": long polls, each returning the bytes that came since "ack".
class meekClientConn : public httpTunnelConn {
 public:
  using httpTunnelConn::httpTunnelConn;
  ~meekClientConn() override;
  void start();

 private:
  struct pollOutcome {
    std::string data;
    bool retry = false;
    base::Error err;
  };
  pollOutcome poll(uint64_t ack);
  void pollLoop();

  os::Task pollTask_;
};

std::shared_ptr<meekClientConn> newMeekClientConn(std::shared_ptr<http::Transport> client, std::string baseURL,
                                                  std::string sid, carrierTiming timing = {});

}  // namespace rivirivevi
