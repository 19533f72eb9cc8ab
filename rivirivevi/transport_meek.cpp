// The "meek" rung, for networks that pass nothing but plain request and reply pairs:
// upstream as POST chunks, downstream as long polls that each carry the bytes that came
// since "ack". Its carrier always starts; it gives up after the loss window without a
// successful poll, or at once when the conduit says the session is gone.
#include "rivirivevi/certs.h"
#include "rivirivevi/transport_https.h"

#include "platform/base/format.h"

namespace rivirivevi {

namespace {
constexpr std::string_view kPollPath = "/api/tunnel/poll";
}  // namespace

std::shared_ptr<meekClientConn> newMeekClientConn(std::shared_ptr<http::Transport> client, std::string baseURL,
                                                  std::string sid, carrierTiming timing) {
  return std::make_shared<meekClientConn>(std::move(client), std::move(baseURL), std::move(sid), timing);
}

meekClientConn::~meekClientConn() {
  Close();
  if (pollTask_.Joinable()) pollTask_.Join();
}

// Close aborts the poll in flight through the carrier's canceller; nothing else to do.
void meekClientConn::start() {
  pollTask_ = os::Spawn("meek-poll", [this] { pollLoop(); });
}

void meekClientConn::pollLoop() {
  net::Deadline giveUp = net::After(timing_.lossWindow);
  std::chrono::milliseconds delay = timing_.backoffStart;
  while (!closed()) {
    pollOutcome o = poll(recvOff_.load());
    if (o.err) {
      if (!o.retry || net::Clock::now() >= giveUp) {
        readQ_->Close();
        return;
      }
      if (waitUnlessClosed(delay)) return;
      delay = std::min(delay * 2, timing_.backoffMax);
      continue;
    }
    giveUp = net::After(timing_.lossWindow);
    markActivity();
    if (deliver(o.data)) return;
    delay = timing_.backoffStart;
  }
}

meekClientConn::pollOutcome meekClientConn::poll(uint64_t ack) {
  auto [req, buildErr] = http::NewRequest("GET", requestURL(kPollPath, base::Sprintf("ack=%d", ack)));
  if (buildErr) return {{}, false, buildErr};
  auto [resp, err] = client_->Do(std::move(req), callOptions(net::After(timing_.pollLimit)));
  if (err) return {{}, !closed(), err};
  closeOnExit closer{*resp.body};
  switch (resp.statusCode) {
    case 200: {
      std::string data;
      // A reply cut short is dropped whole: the next poll asks again from the same count.
      if (base::Error e = base::ReadAll(*resp.body, data)) return {{}, true, e};
      return {std::move(data), false, {}};
    }
    case 404:
      return {{}, false, base::New("poll: session gone")};
    case 409:
      return {{}, true, base::New("poll: session already streaming")};
    default:
      return {{}, resp.statusCode >= 500, refusedOn401(resp.statusCode, base::Errorf("poll: status %d", resp.statusCode))};
  }
}

base::Result<dialResult> meekDialer::Dial(const dialContext& ctx, const dialParams& p) const {
  std::shared_ptr<http::Transport> client = newRungClient(p.tlsCfg, std::chrono::milliseconds(0));
  const std::string base = rungBaseURL(p.conduitAddr);
  dialContext within = ctx;
  net::Deadline limit = net::After(kMeekRegisterTimeout);
  if (within.deadline == net::Deadline{} || limit < within.deadline) within.deadline = limit;
  auto [reg, regErr] =
      registerTunnel(within, *client, base, Name(), p.conduitAddr, p.hostname, p.apiKey, p.tlsCfg, p.token);
  if (regErr) return regErr;
  auto conn = newMeekClientConn(client, base, reg.sid);
  conn->start();
  dialResult out;
  out.carrier = std::move(conn);
  out.batchWrites = true;
  out.writesWaitForAnswers = true;
  out.meta = std::move(reg.meta);
  return out;
}

}  // namespace rivirivevi
