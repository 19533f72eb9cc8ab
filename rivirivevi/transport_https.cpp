// What the HTTPS rungs share: the rung client, the JSON registration with its release,
// and the upstream half of the two HTTP carriers (numbered chunks, acks, retries).
#include "rivirivevi/transport_https.h"

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/url.h"
#include "rivirivevi/certs.h"
#include "wire/proto.h"

namespace rivirivevi {

namespace {

// One path serves both ends of a registration: POST creates it, DELETE with its sid gives it back.
constexpr std::string_view kRegisterPath = "/api/tunnel/register";
constexpr std::string_view kSendPath = "/api/tunnel/send";
// A registration reply is read this far, whatever its status.
constexpr size_t kRegisterReplyLimit = 65536;
// Replies whose body means nothing to the client are drained this far before closing.
constexpr size_t kDiscardLimit = 512;
constexpr std::chrono::milliseconds kReleaseTimeout{10'000};

// Steady clock: a change of the wall clock cannot distort the spans sinceActivity() measures.
int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- rung client, registration and release ---------------------------------------------

std::shared_ptr<http::Transport> newRungClient(const net::TLSConfig& tlsCfg,
                                               std::chrono::milliseconds responseHeaderTimeout) {
  http::TransportOptions o;
  o.tls = tlsCfg;
  o.attemptHTTP2 = true;
  o.responseHeaderTimeout = responseHeaderTimeout;
  return std::make_shared<http::Transport>(std::move(o));
}

std::string rungBaseURL(const std::string& conduitAddr) { return "https://" + conduitAddr; }

base::Result<tunnelRegistration> registerTunnel(const dialContext& ctx, http::Transport& client,
                                               const std::string& baseURL, std::string_view transportName,
                                               const std::string& conduitAddr, const std::string& hostname,
                                               const std::string& apiKey, const net::TLSConfig& tlsCfg,
                                               const std::string& token) {
  // Only the public half goes into the request; ks.share stays here until the reply's handshake is
  // completed with it.
  auto [ks, keyErr] = wire::NewClientKeyShare();
  if (keyErr) return base::Errorf("generate key: %w", keyErr);

  wire::RegisterRequest reg;
  reg.Hostname = hostname;
  reg.APIKey = apiKey;
  reg.ClientPub = ks.clientPub;
  auto [req, buildErr] = http::NewRequest("POST", baseURL + std::string(kRegisterPath), reg.Marshal());
  if (buildErr) return buildErr;
  req.header.Set("Content-Type", "application/json");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);

  auto [resp, err] = client.Do(std::move(req), http::CallOptions{ctx.deadline, nullptr});
  if (err) return base::Errorf("%s register: %w", transportName, err);
  closeOnExit closer{*resp.body};
  std::string body;
  // A failed read leaves what came; a cut reply then reads as invalid below.
  base::ReadAll(*resp.body, body, kRegisterReplyLimit);
  // Read ahead of the switch because both the 429 error and an accepted registration carry it.
  std::string portalURL = resp.header.Get(kHeaderPortalURL);

  switch (resp.statusCode) {
    case 409:
      return errHostnameInUse();
    case 429:
      return base::MakeError<concurrentLimitError>(portalURL, std::string(encoding::TrimSpace(body)));
    case 200: {
      auto [reply, decodeErr] = wire::TunnelRegisterResponse::Unmarshal(body);
      // An empty SID is refused because every later carrier request, and the release, names the
      // tunnel by it.
      if (decodeErr || reply.SID.empty()) return base::Errorf("%s register: invalid response", transportName);
      auto [keys, hsErr] = wire::CompleteClientHandshake(ks.share, ks.clientPub, reply.ServerPub, reply.ServerSig,
                                                         reply.ServerChain, tlsCfg.roots,
                                                         expectedServerName(conduitAddr, tlsCfg));
      if (hsErr) return base::Errorf("%s negotiate encryption: %w", transportName, hsErr);
      tunnelRegistration out;
      out.sid = std::move(reply.SID);
      out.meta.portalURL = std::move(portalURL);
      // The name in the JSON reply wins; the header is consulted only when that name is empty.
      out.meta.hostname = reply.Hostname.empty() ? resp.header.Get(kHeaderAssignedHostname) : std::move(reply.Hostname);
      out.meta.keys = std::move(keys);
      // Presence is what counts: any non-empty header value turns this on.
      out.meta.dnsVerify = !resp.header.Get(kHeaderDNSVerify).empty();
      return out;
    }
    default: {
      std::string said(encoding::TrimSpace(body));
      if (said.empty()) said = "(no response body)";
      return refusedOn401(resp.statusCode, base::Errorf("%s register failed: %s (HTTP %d) — server said: %s",
                                                        transportName, resp.status, resp.statusCode, said));
    }
  }
}

void releaseTunnel(http::Transport& client, const std::string& baseURL, const std::string& sid) {
  auto [req, err] = http::NewRequest("DELETE", baseURL + std::string(kRegisterPath) + "?sid=" + http::QueryEscape(sid));
  if (err) return;
  // The deadline is counted from now, not taken from the dial, so a registration can still be
  // given back after the dial's own time has run out.
  auto [resp, sendErr] = client.Do(std::move(req), http::CallOptions{net::After(kReleaseTimeout), nullptr});
  if (sendErr) return;
  closeOnExit closer{*resp.body};
  std::string discard;
  base::ReadAll(*resp.body, discard, kDiscardLimit);
}

// --- the upstream of the HTTP carriers ---------------------------------------------------

httpTunnelConn::httpTunnelConn(std::shared_ptr<http::Transport> client, std::string baseURL, std::string sid,
                               carrierTiming timing)
    : client_(std::move(client)),
      baseURL_(std::move(baseURL)),
      sid_(std::move(sid)),
      timing_(timing),
      readQ_(wire::NewByteQueue()),
      cancel_(std::make_shared<http::Canceller>()) {
  // Without this lastActivity_ would stay 0 and a new carrier would look idle since the clock's
  // epoch.
  markActivity();
}

// A derived carrier must already have closed and joined its tasks, since they use the members
// destroyed after this; the call here then returns at once.
httpTunnelConn::~httpTunnelConn() { Close(); }

// params is appended as it stands, so callers pass finished query text such as "ack=1024"; only
// the sid is escaped.
std::string httpTunnelConn::requestURL(std::string_view path, std::string_view params) const {
  return base::Sprintf("%s%s?sid=%s&%s", baseURL_, path, http::QueryEscape(sid_), params);
}

base::IOResult httpTunnelConn::Read(base::Bytes p) { return readQ_->Read(p); }

// Waits for writeMu_, so it can block for as long as a Write goes on retrying.
uint64_t httpTunnelConn::Sent() {
  std::lock_guard lk(writeMu_);
  return sendOff_;
}

// The offset is fixed for all attempts and moves only on success. With sendOff_ at 1000 and 500
// bytes in p, each attempt says off=1000; success makes it 1500, while failure leaves 1000 and
// reports 0 bytes written.
base::IOResult httpTunnelConn::Write(base::ConstBytes p) {
  if (closed()) return {0, base::ErrClosedPipe()};
  std::lock_guard lk(writeMu_);
  const uint64_t off = sendOff_;
  base::Error last;
  // One attempt more than there are delays: the default three give four attempts, after waits of
  // 0, 200, 400 and 800 ms.
  for (size_t attempt = 0; attempt <= timing_.retryDelays.size(); ++attempt) {
    if (attempt > 0 && waitUnlessClosed(timing_.retryDelays[attempt - 1])) return {0, base::ErrClosedPipe()};
    postOutcome o = postChunk(off, p);
    if (!o.err) {
      sendOff_ = off + p.size();
      return {p.size(), {}};
    }
    if (!o.retry) return {0, o.err};
    last = o.err;
  }
  return {0, last};
}

// Callers hold writeMu_, which keeps chunks in offset order. The request gets its own copy of the
// bytes, so each retry can build a new one from the same p.
httpTunnelConn::postOutcome httpTunnelConn::postChunk(uint64_t off, base::ConstBytes bytes) {
  // The received count is loaded afresh per attempt, so a retry reports bytes that arrived
  // meanwhile.
  std::string url = requestURL(kSendPath, base::Sprintf("off=%d&ack=%d", off, recvOff_.load()));
  auto [req, buildErr] =
      http::NewRequest("POST", url, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (buildErr) return {false, buildErr};
  req.header.Set("Content-Type", kOctetStream);
  auto [resp, err] = client_->Do(std::move(req), callOptions(net::After(timing_.sendLimit)));
  // An abort by Close also lands here as retryable; Write's next wait then sees closedSig_ and
  // stops.
  if (err) return {true, err};
  closeOnExit closer{*resp.body};
  std::string discard;
  base::ReadAll(*resp.body, discard, kDiscardLimit);
  if (resp.statusCode == 200 || resp.statusCode == 204) return {};
  // A 503 is tried again, while a 404 ends the Write at its first attempt.
  return {resp.statusCode >= 500, refusedOn401(resp.statusCode, base::Errorf("send chunk: status %d", resp.statusCode))};
}

// sendOff_ stays put because the chunk is empty. A lost ack needs no retry: the count is
// cumulative, so the next chunk or ack covers it.
void httpTunnelConn::sendAck() {
  if (closed()) return;
  std::lock_guard lk(writeMu_);
  postChunk(sendOff_, {});
}

void httpTunnelConn::ackLoop() {
  for (;;) {
    {
      std::unique_lock lk(sigMu_);
      // The result is ignored because a timeout calls for an ack just as a signal does.
      sigCv_.wait_for(lk, timing_.ackInterval, [&] { return closedSig_ || ackPending_; });
      if (closedSig_) return;
      // Cleared before sending, so a signal raised during the post leads to another ack. The lock
      // is dropped first, as Close and raiseAck need it while the post runs.
      ackPending_ = false;
    }
    sendAck();
  }
}

void httpTunnelConn::raiseAck() {
  {
    std::lock_guard lk(sigMu_);
    ackPending_ = true;
  }
  sigCv_.notify_all();
}

void httpTunnelConn::markActivity() { lastActivity_.store(monotonicNanos()); }

std::chrono::nanoseconds httpTunnelConn::sinceActivity() const {
  return std::chrono::nanoseconds(monotonicNanos() - lastActivity_.load());
}

// Counts only what the queue took, since recvOff_ is what the conduit is told has arrived. From
// 1000, 24 bytes give 1024; if the queue refuses them it stays 1000.
base::Error httpTunnelConn::deliver(std::string_view bytes) {
  if (bytes.empty()) return {};
  base::IOResult w = readQ_->Write(base::AsBytes(bytes));
  if (w.err) return w.err;
  recvOff_.fetch_add(bytes.size());
  return {};
}

bool httpTunnelConn::waitUnlessClosed(std::chrono::milliseconds d) {
  std::unique_lock lk(sigMu_);
  // raiseAck notifies the same condition variable; the predicate sends such a wake-up back to wait
  // out the rest of d.
  return sigCv_.wait_for(lk, d, [&] { return closedSig_; });
}

// Does not take writeMu_: a stalled Write may hold it, and the Cancel below is what ends that
// Write's request.
base::Error httpTunnelConn::Close() {
  if (closedFlag_.exchange(true)) return {};
  {
    std::lock_guard lk(sigMu_);
    // Set under sigMu_ so that a waiter between its check and its sleep cannot miss the
    // notification.
    closedSig_ = true;
  }
  sigCv_.notify_all();
  readQ_->Close();
  if (closeExtra_) closeExtra_();
  cancel_->Cancel();
  return {};
}

}  // namespace rivirivevi
