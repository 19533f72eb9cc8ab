// The "sse" rung: upstream as POST chunks, downstream on a server-sent event stream whose
// "data:" lines carry base64 chunks. A stream that breaks, goes silent or carries data
// that does not decode is reopened at the count of bytes received, so nothing is lost.
#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport_https.h"

namespace rivirivevi {

namespace {

constexpr std::string_view kStreamPath = "/api/tunnel/stream";

// The payload of an event-stream line, or false for a line that carries none.
bool eventData(std::string_view line, std::string_view& payload) {
  if (line.empty() || line.front() == ':') return false;
  for (std::string_view prefix : {std::string_view("data: "), std::string_view("data:")}) {
    if (line.starts_with(prefix)) {
      payload = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// Set by pumpStream for data that did not decode, so that manage can hold back.
class decodeError : public base::ErrorValue {
 public:
  explicit decodeError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "decode sse data: " + cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  base::Error cause_;
};

}  // namespace

sseClientConn::~sseClientConn() {
  Close();
  if (manageTask_.Joinable()) manageTask_.Join();
  if (ackTask_.Joinable()) ackTask_.Join();
}

base::Error sseClientConn::start() {
  closeExtra_ = [this] {
    std::lock_guard lk(bodyMu_);
    if (streamBody_) streamBody_->Cancel();
  };
  auto [first, err] = openStreamBody(0);
  if (err) return err;
  manageTask_ = os::Spawn("sse-manage", [this, s = std::make_shared<stream>(std::move(first))]() mutable {
    manage(std::move(*s));
  });
  ackTask_ = os::Spawn("sse-ack", [this] { ackLoop(); });
  return {};
}

base::Result<sseClientConn::stream> sseClientConn::openStreamBody(uint64_t ack) {
  auto [req, buildErr] = http::NewRequest("GET", requestURL(kStreamPath, base::Sprintf("ack=%d", ack)));
  if (buildErr) return buildErr;
  req.header.Set("Accept", "text/event-stream");
  auto cancel = std::make_shared<http::Canceller>();
  // Close reaches the stream from here on, while it is being opened too.
  setStreamBody(cancel);
  auto [resp, err] = client_->Do(std::move(req), http::CallOptions{{}, cancel});
  if (err) return err;
  if (resp.statusCode != 200) {
    resp.body->Close();
    return refusedOn401(resp.statusCode, base::Errorf("stream status %d", resp.statusCode));
  }
  return stream{cancel, std::move(resp.body)};
}

void sseClientConn::setStreamBody(std::shared_ptr<http::Canceller> cancel) {
  std::lock_guard lk(bodyMu_);
  streamBody_ = std::move(cancel);
  if (streamBody_ && closed()) streamBody_->Cancel();
}

void sseClientConn::manage(stream s) {
  // The wait before reopening after undecodable data: a conduit that keeps sending it at
  // the same offset would otherwise have the stream reopened in a tight loop.
  std::chrono::milliseconds garbledDelay = timing_.backoffStart;
  for (;;) {
    markActivity();
    std::function<void()> stopWatchdog = startIdleWatchdog(s.cancel);
    const uint64_t before = recvOff_.load();
    base::Error ended = pumpStream(*s.body);
    stopWatchdog();
    s.body->Close();
    s = {};
    setStreamBody(nullptr);
    if (closed()) return;

    if (recvOff_.load() > before) garbledDelay = timing_.backoffStart;
    if (base::As<decodeError>(ended)) {
      if (waitUnlessClosed(garbledDelay)) return;
      garbledDelay = std::min(garbledDelay * 2, timing_.backoffMax);
    }

    const net::Deadline giveUp = net::After(timing_.lossWindow);
    std::chrono::milliseconds delay = timing_.backoffStart;
    for (;;) {
      auto [next, err] = openStreamBody(recvOff_.load());
      if (!err) {
        s = std::move(next);
        break;
      }
      setStreamBody(nullptr);
      if (net::Clock::now() >= giveUp) {
        readQ_->Close();
        return;
      }
      if (waitUnlessClosed(delay)) return;
      delay = std::min(delay * 2, timing_.backoffMax);
    }
  }
}

std::function<void()> sseClientConn::startIdleWatchdog(std::shared_ptr<http::Canceller> cancel) {
  auto stop = std::make_shared<os::StopSignal>();
  auto task = std::make_shared<os::Task>(os::Spawn("sse-idle", [this, stop, cancel] {
    while (!stop->WaitFor(timing_.idleTick)) {
      if (closed()) return;
      if (sinceActivity() > timing_.idleLimit) {
        cancel->Cancel();
        return;
      }
    }
  }));
  return [stop, task] {
    stop->Stop();
    task->Join();
  };
}

base::Error sseClientConn::pumpStream(http::Body& body) {
  uint64_t mark = recvOff_.load();
  base::BufferedReader br(body, kEventReadBuffer);
  std::string line;
  for (;;) {
    base::Error err = br.ReadUntil('\n', line, kMaxEventLine);
    // A line cut off by the end of the stream is dropped: the conduit resumes from what
    // was counted.
    if (err) return err == base::ErrEOF() || err == base::ErrUnexpectedEOF() ? base::Error() : err;
    markActivity();
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view payload;
    if (!eventData(line, payload)) continue;
    auto [bytes, decodeErr] = encoding::Base64Decode(payload);
    if (decodeErr) return base::MakeError<decodeError>(decodeErr);
    if (base::Error e = deliver(bytes)) return e;
    if (recvOff_.load() - mark >= timing_.ackThreshold) {
      raiseAck();
      mark = recvOff_.load();
    }
  }
}

base::Result<dialResult> sseDialer::Dial(const dialContext& ctx, const dialParams& p) const {
  std::shared_ptr<http::Transport> client = newRungClient(p.tlsCfg, kRungHeaderTimeout);
  const std::string base = rungBaseURL(p.conduitAddr);
  auto [reg, regErr] =
      registerTunnel(ctx, *client, base, Name(), p.conduitAddr, p.hostname, p.apiKey, p.tlsCfg, p.token);
  if (regErr) return regErr;
  auto conn = std::make_shared<sseClientConn>(client, base, reg.sid, carrierTiming{});
  if (base::Error e = conn->start()) {
    conn.reset();
    releaseTunnel(*client, base, reg.sid);
    return base::Errorf("sse stream: %w: %w", e, errTransportRefused());
  }
  dialResult out;
  out.carrier = std::move(conn);
  out.batchWrites = true;
  out.writesWaitForAnswers = true;
  out.meta = std::move(reg.meta);
  return out;
}

}  // namespace rivirivevi
