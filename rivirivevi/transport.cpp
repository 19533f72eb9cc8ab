/*
 * Registers a tunnel with the conduit over one of several transports and starts a multiplexed
 * session on top. connect turns the transport name into a list of rungs, and connectVia walks it,
 * steered by the error a rung returns: one that wraps errTransportRefused leads to the next rung,
 * while others end the attempt. The upgrade rung sends the registration over one connection and,
 * after a 101, passes that same connection on as the carrier, along with the session keys.
 * connectVia then puts the encrypted connection around the carrier and the multiplexer around
 * that.
 */
#include "rivirivevi/transport.h"

#include <memory>
#include <string>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/reader.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/diag.h"
#include "wire/conn.h"
#include "wire/proto.h"

namespace rivirivevi {

// The static makes each call return the same error object, which is what lets base::Is find it
// inside the errors that wrap it.
const base::Error& errTransportRefused() {
  static const base::Error& e = base::Sentinel(base::New("transport refused by network; try a lower rung"));
  return e;
}

const base::Error& errHostnameInUse() {
  static const base::Error& e = base::Sentinel(base::New("hostname already in use by another client"));
  return e;
}

// Gathers the names while it searches, so an unknown value can be answered with "upgrade, h2, sse,
// meek". The comparison is exact: "H2" is unknown.
base::Error checkTransportName(std::string_view transport) {
  if (transport.empty()) return {};
  std::string names;
  for (std::string_view n : rungNames) {
    if (n == transport) return {};
    if (!names.empty()) names += ", ";
    names += n;
  }
  return base::Errorf("unknown transport %q (want one of: %s)", transport, names);
}

namespace {

// The reply is read through this much buffer; the carrier keeps reading through it.
constexpr size_t kReplyBufferSize = 4096;
// How much of a refusal's body its message quotes.
constexpr size_t kReplyBodyLimit = 4096;

}  // namespace

// --- rungs -------------------------------------------------------------------------------

base::Result<dialResult> upgradeDialer::Dial(const dialContext&, const dialParams& p) const {
  // The upgrade registration needs no token.
  return registerUpgrade(p.conduitAddr, p.hostname, p.apiKey, p.tlsCfg);
}

// The HTTPS rungs' Dial are in transport_h2.cpp, transport_sse.cpp and transport_meek.cpp.

const std::vector<const Dialer*>& ladder() {
  // Static, so the pointers handed out stay valid after the call. ladderFor finds a rung by its
  // Name, so each entry of rungNames needs a rung here that reports the same text.
  static const upgradeDialer upgrade;
  static const h2Dialer h2;
  static const sseDialer sse;
  static const meekDialer meek;
  static const std::vector<const Dialer*> rungs = {&upgrade, &h2, &sse, &meek};
  return rungs;
}

base::Result<std::vector<const Dialer*>> ladderFor(std::string_view transport) {
  if (base::Error e = checkTransportName(transport)) return e;
  if (transport.empty()) return ladder();
  for (const Dialer* d : ladder())
    if (d->Name() == transport) return std::vector<const Dialer*>{d};
  return checkTransportName(transport);  // not reached: the names are the rungs'
}

std::string expectedServerName(const std::string& conduitAddr, const net::TLSConfig& tlsCfg) {
  if (!tlsCfg.serverName.empty()) return tlsCfg.serverName;
  std::string host, port;
  // "host:443" gives "host"; an address that does not split, such as one without a port, is used
  // whole.
  if (net::SplitHostPort(conduitAddr, host, port)) return host;
  return conduitAddr;
}

// --- the upgrade rung ----------------------------------------------------------------------

base::Result<dialResult> registerUpgrade(const std::string& conduitAddr, const std::string& hostname,
                                        const std::string& apiKey, const net::TLSConfig& tlsCfg) {
  return registerUpgradeWithin(conduitAddr, hostname, apiKey, tlsCfg, kUpgradeReplyTimeout);
}

// Each failure after the dial closes conn before returning, which keeps the rule that a failed
// Dial leaves nothing open; a new exit has to do the same. Whether an error wraps
// errTransportRefused decides if the ladder goes on, so that choice matters more than the wording
// of the message.
base::Result<dialResult> registerUpgradeWithin(const std::string& conduitAddr, const std::string& hostname,
                                              const std::string& apiKey, const net::TLSConfig& tlsCfg,
                                              std::chrono::milliseconds replyTimeout) {
  // A dial or TLS failure stops the ladder: every rung reaches the same host and port.
  auto [conn, dialErr] = dialConduit(conduitAddr, tlsCfg);
  if (dialErr) return dialErr;

  // Made before the request, because the public half travels in its body. The share itself stays
  // here until the reply allows the handshake to be completed.
  auto [ks, keyErr] = wire::NewClientKeyShare();
  if (keyErr) {
    conn->Close();
    return base::Errorf("generate key: %w", keyErr);
  }

  wire::RegisterRequest reg;
  reg.Hostname = hostname;
  reg.APIKey = apiKey;
  reg.ClientPub = ks.clientPub;
  std::string body = reg.Marshal();
  std::string request = base::Sprintf(
      "POST /api/register HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
      "Upgrade: tunnel\r\nConnection: Upgrade\r\n\r\n",
      conduitAddr, body.size());
  request += body;

  // Bounds the write and the reply; a proxy that swallows the upgrade looks like one that
  // refuses it, so the next rung is tried.
  conn->SetDeadline(net::After(replyTimeout));
  if (base::IOResult w = base::WriteString(*conn, request); w.err) {
    conn->Close();
    return base::Errorf("write register request: %w: %w", w.err, errTransportRefused());
  }

  // On the heap because it outlives this function after a 101: it moves into the carrier with
  // whatever it has read beyond the reply's head.
  auto br = std::make_unique<base::BufferedReader>(*conn, kReplyBufferSize);
  auto [resp, readErr] = http::ReadResponse(*br, "POST");
  if (readErr) {
    conn->Close();
    return base::Errorf("read register response: %w: %w", readErr, errTransportRefused());
  }

  std::string portalURL = resp.header.Get(kHeaderPortalURL);
  std::string assigned = resp.header.Get(kHeaderAssignedHostname);
  std::string replyBody;
  // What follows the head of a 101 is tunnel data already, and reading it here would take it away
  // from the carrier. For other statuses the body only serves the error text, so a partial one
  // will do.
  if (resp.statusCode != 101) base::ReadAll(*resp.body, replyBody, kReplyBodyLimit);
  resp.body->Close();

  switch (resp.statusCode) {
    // 409 and 429 are decided by status alone, before kHeaderRegisterError is looked at.
    case 409:
      conn->Close();
      return errHostnameInUse();
    case 429:
      conn->Close();
      return base::MakeError<concurrentLimitError>(portalURL, std::string(encoding::TrimSpace(replyBody)));
    case 101: {
      // Combines the share made above with the conduit's public key, signature and certificate
      // chain from the reply headers. A failure here is returned without errTransportRefused, so
      // it ends the attempt instead of moving to another rung.
      auto [keys, hsErr] = wire::CompleteClientHandshake(
          ks.share, ks.clientPub, resp.header.Get(wire::kHeaderPub), resp.header.Get(wire::kHeaderPubSig),
          resp.header.Get(wire::kHeaderChain), tlsCfg.roots, expectedServerName(conduitAddr, tlsCfg));
      if (hsErr) {
        conn->Close();
        return base::Errorf("negotiate encryption: %w", hsErr);
      }
      // The deadline was meant for the registration. Left in place, it would break the running
      // tunnel once replyTimeout had passed, ten seconds by default.
      conn->SetDeadline(net::Deadline{});
      dialResult out;
      out.meta.portalURL = std::move(portalURL);
      out.meta.hostname = std::move(assigned);
      out.meta.keys = std::move(keys);
      // Only presence counts: a value of "0" or "false" asks for the DNS wait as well.
      out.meta.dnsVerify = !resp.header.Get(kHeaderDNSVerify).empty();
      // Frames that pile up behind a write being sent go out from a task of its own, what
      // queued meanwhile in one TLS write and one system call.
      out.carrier = wire::NewWriteBehindConn(wire::NewBufferedConn(conn, std::move(br)));
      // A frame and what queued behind it are sealed and queued together.
      out.batchWrites = true;
      return out;
    }
    default:
      break;
  }

  conn->Close();
  // This header marks a refusal by the conduit itself, whose error is built without
  // errTransportRefused, as another rung would reach the same conduit. A 403 without the header is
  // put down to something in between and wraps it.
  if (!resp.header.Get(kHeaderRegisterError).empty()) {
    std::string said(encoding::TrimSpace(replyBody));
    if (said.empty()) said = "(no response body)";
    return refusedOn401(resp.statusCode, base::Errorf("register failed: %s (HTTP %d) — server said: %s", resp.status,
                                                      resp.statusCode, said));
  }
  // Not the conduit's own refusal: something in between turned the upgrade down.
  return refusedOn401(resp.statusCode, base::Errorf("upgrade refused: %s (HTTP %d): %w", resp.status, resp.statusCode,
                                                    errTransportRefused()));
}

// --- connect -------------------------------------------------------------------------------

base::Result<connectResult> connectVia(const std::vector<const Dialer*>& rungs, bool forced, const dialParams& p,
                                      const mux::Config& muxCfg) {
  if (rungs.empty()) return base::New("connect: no transport to try");
  for (size_t i = 0; i < rungs.size(); ++i) {
    const Dialer* rung = rungs[i];
    auto [dialed, err] = rung->Dial(dialContext{}, p);
    if (err) {
      // The last rung has no successor, so its refusal is returned as it is: with four rungs, i =
      // 3 fails the test 4 < 4. A forced transport is a list of one and therefore never falls
      // back.
      if (base::Is(err, errTransportRefused()) && i + 1 < rungs.size()) {
        diag("%s transport unavailable (%v); trying %s", rung->Name(), err, rungs[i + 1]->Name());
        continue;
      }
      return err;
    }

    // Kept under its own name because the multiplexer's failure path below closes it.
    net::ConnPtr carrier = dialed.carrier;
    auto secure = wire::NewSecureConn(carrier, std::move(dialed.meta.keys), dialed.batchWrites);
    // A copy, since both settings follow from the rung that got through and replace whatever the
    // caller had put there.
    mux::Config cfg = muxCfg;
    cfg.coalesceWrites = dialed.batchWrites;
    cfg.largeFramesViaSender = dialed.writesWaitForAnswers;
    auto [session, muxErr] = mux::Client(secure, cfg);
    // By now the tunnel is registered, so this failure is returned at once and no further rung is
    // tried.
    if (muxErr) {
      carrier->Close();
      return base::Errorf("start multiplexer client: %w", muxErr);
    }
    // Silent in the ordinary case, where the first rung of the whole ladder succeeds.
    if (i > 0 || forced) diag("tunnel established via %s transport", rung->Name());

    connectResult out;
    out.session = std::move(session);
    out.portalURL = std::move(dialed.meta.portalURL);
    out.hostname = std::move(dialed.meta.hostname);
    out.dnsVerify = dialed.meta.dnsVerify;
    return out;
  }
  return base::New("connect: no transport to try");  // not reached: the last rung returns
}

base::Result<connectResult> connect(const std::string& conduitAddr, const std::string& hostname,
                                   const std::string& apiKey, const std::string& transport,
                                   const net::TLSConfig& tlsCfg, const std::string& token) {
  auto [rungs, err] = ladderFor(transport);
  if (err) return err;
  dialParams p;
  p.conduitAddr = conduitAddr;
  p.hostname = hostname;
  p.apiKey = apiKey;
  p.tlsCfg = tlsCfg;
  p.token = token;
  // The forced flag only affects the diagnostic line; the restriction to one transport is already
  // in rungs.
  return connectVia(rungs, !transport.empty(), p, mux::Config{});
}

}  // namespace rivirivevi
