// The "h2" rung: the whole tunnel on one full-duplex HTTP/2 request, after a probe that
// checks the path really streams (proxies that buffer bodies or speak only HTTP/1.1
// make the rung step aside).
#include <algorithm>

#include "platform/base/format.h"
#include "platform/http/url.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/transport_https.h"
#include "wire/labels.h"

namespace rivirivevi {

namespace {

constexpr std::string_view kTransportsPath = "/api/tunnel/transports";
constexpr std::string_view kEchoPath = "/api/tunnel/echo";
constexpr std::string_view kTunnelPath = "/api/tunnel/h2";
// How much of the transports reply is drained.
constexpr size_t kTransportsReplyLimit = 4096;

}  // namespace

bool probeRequestStreaming(http::Transport& client, const std::string& baseURL, const probeLimits& limits) {
  const net::Deadline whole = net::After(limits.whole);
  {
    auto [resp, err] = client.Get(baseURL + std::string(kTransportsPath), http::CallOptions{whole, nullptr});
    if (err) return false;
    std::string discard;
    base::ReadAll(*resp.body, discard, kTransportsReplyLimit);
    resp.body->Close();
    // Whatever the status: what matters is that HTTP/2 came through.
    if (resp.protoMajor == 1) return false;
  }

  const net::Deadline echoEnd = std::min(whole, net::After(limits.echo));
  auto cancel = std::make_shared<http::Canceller>();
  auto [req, buildErr] = http::NewRequest("POST", baseURL + std::string(kEchoPath));
  if (buildErr) return false;
  req.header.Set("Content-Type", kOctetStream);
  auto [ex, openErr] = client.Open(std::move(req), http::CallOptions{echoEnd, cancel});
  if (openErr) return false;
  struct endExchange {
    http::Exchange& ex;
    ~endExchange() {
      ex.Body().Close();
      ex.Cancel();
    }
  } end{*ex};

  // The reply header must come before the conduit has seen a single body byte.
  auto [resp, awaitErr] = ex->AwaitResponse();
  if (awaitErr) return false;
  closeOnExit closeResp{*resp.body};
  if (resp.statusCode != 200) return false;

  os::Task writer = os::Spawn("h2-probe-write", [&ex] { base::WriteString(ex->Body(), wire::kH2ProbePayload); });
  std::string echo(wire::kH2ProbePayload.size(), '\0');
  base::IOResult r = base::ReadFull(*resp.body, base::Bytes(reinterpret_cast<uint8_t*>(echo.data()), echo.size()));
  // Ends a write still waiting for the peer before the writer is joined.
  ex->Body().Close();
  ex->Cancel();
  writer.Join();
  return !r.err && echo == wire::kH2ProbePayload;
}

h2ClientConn::h2ClientConn(std::shared_ptr<http::Transport> client, std::shared_ptr<http::Canceller> cancel,
                           http::ExchangePtr exchange, http::BodyPtr body)
    : client_(std::move(client)), cancel_(std::move(cancel)), exchange_(std::move(exchange)), body_(std::move(body)) {}

h2ClientConn::~h2ClientConn() { Close(); }

base::IOResult h2ClientConn::Read(base::Bytes p) { return body_->Read(p); }

base::IOResult h2ClientConn::Write(base::ConstBytes p) { return exchange_->Body().Write(p); }

base::Error h2ClientConn::Close() {
  std::call_once(closeOnce_, [this] {
    exchange_->Body().Close();
    body_->Close();
    cancel_->Cancel();
  });
  return {};
}

base::Result<dialResult> h2Dialer::Dial(const dialContext& ctx, const dialParams& p) const {
  std::shared_ptr<http::Transport> client = newRungClient(p.tlsCfg, kRungHeaderTimeout);
  const std::string base = rungBaseURL(p.conduitAddr);
  if (!probeRequestStreaming(*client, base))
    return base::Errorf("h2 request streaming unavailable: %w", errTransportRefused());

  auto [reg, regErr] =
      registerTunnel(ctx, *client, base, Name(), p.conduitAddr, p.hostname, p.apiKey, p.tlsCfg, p.token);
  if (regErr) return regErr;

  auto cancel = std::make_shared<http::Canceller>();
  auto giveBack = [&] {
    cancel->Cancel();
    releaseTunnel(*client, base, reg.sid);
  };
  auto [req, buildErr] =
      http::NewRequest("POST", base::Sprintf("%s%s?sid=%s", base, kTunnelPath, http::QueryEscape(reg.sid)));
  if (buildErr) {
    giveBack();
    return buildErr;
  }
  req.header.Set("Content-Type", kOctetStream);
  auto [ex, openErr] = client->Open(std::move(req), http::CallOptions{{}, cancel});
  if (openErr) {
    giveBack();
    return base::Errorf("h2 stream: %w: %w", openErr, errTransportRefused());
  }
  // Returns with the reply header, before any tunnel byte has been written.
  auto [resp, awaitErr] = ex->AwaitResponse();
  if (awaitErr) {
    ex.reset();
    giveBack();
    return base::Errorf("h2 stream: %w: %w", awaitErr, errTransportRefused());
  }
  if (resp.statusCode != 200) {
    resp.body->Close();
    ex.reset();
    giveBack();
    return refusedOn401(resp.statusCode, base::Errorf("h2 stream: status %d: %w", resp.statusCode, errTransportRefused()));
  }

  dialResult out;
  out.carrier = std::make_shared<h2ClientConn>(client, cancel, std::move(ex), std::move(resp.body));
  out.batchWrites = true;
  out.meta = std::move(reg.meta);
  return out;
}

}  // namespace rivirivevi
