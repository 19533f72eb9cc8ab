// The transport ladder: the rungs a connection tries, cheapest first, the errors that
// decide whether the next rung is worth trying, and `connect`, which registers the tunnel
// over the first rung the network lets through and starts the multiplexed session over
// the encrypted connection. The first rung, the raw HTTP/1.1 upgrade, lives here; the
// HTTPS rungs have files of their own.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mux/config.h"
#include "platform/mux/session.h"
#include "platform/net/conn.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"
#include "wire/crypto.h"

namespace rivirivevi {

// Rung names in ladder order; --transport names one of them.
inline constexpr std::array<std::string_view, 4> rungNames = {"upgrade", "h2", "sse", "meek"};

// "transport refused by network; try a lower rung": wrapped by a rung when something in
// between, not the conduit, refused its transport.
const base::Error& errTransportRefused();
// "hostname already in use by another client": a registration answered with 409.
const base::Error& errHostnameInUse();

// Checks a --transport value: empty (the whole ladder) or one rung's name. Otherwise
// "unknown transport %q (want one of: %s)".
base::Error checkTransportName(std::string_view transport);

// Registration reply headers, on the upgrade reply and on the HTTPS registration.
inline constexpr std::string_view kHeaderPortalURL = "X-Portal-URL";
inline constexpr std::string_view kHeaderAssignedHostname = "X-Assigned-Hostname";
inline constexpr std::string_view kHeaderDNSVerify = "X-Velmor-Dns-Verify";
inline constexpr std::string_view kHeaderRegisterError = "X-Velmor-Register-Error";

// The placeholder address of the HTTP carriers, which have no socket of their own.
inline constexpr std::string_view kTunnelHTTPAddr = "tunnel-http";

// --- rungs -------------------------------------------------------------------------------

// What every rung is given.
struct dialParams {
  std::string conduitAddr;  // host:port
  std::string hostname;     // empty asks for a temporary hostname
  std::string apiKey;       // may be empty
  net::TLSConfig tlsCfg;    // client certificate, roots, server name, TLS policy
  std::string token;        // the tunnel token; may be empty
};

// What a registration reported.
struct regMeta {
  std::string portalURL;  // the tunnel's portal link; empty if none
  std::string hostname;   // the hostname the conduit assigned
  wire::SessionKeys keys;
  bool dnsVerify = false;  // wait for the hostname to resolve to the conduit
};

struct dialResult {
  net::ConnPtr carrier;
  regMeta meta;
  // Each write of the carrier costs a request (or a hand-over to the HTTP/2 writer): the
  // encrypted connection and the multiplexer above it then write in larger batches.
  bool batchWrites = false;
  // Each write waits for a request's answer: a stream's large frames then go through the
  // multiplexer's sender, so the stream reads on meanwhile.
  bool writesWaitForAnswers = false;
};

// Bounds a rung's whole attempt; the ladder gives one that never expires.
struct dialContext {
  net::Deadline deadline{};
};

// One rung. Rungs are stateless; a failed Dial has closed every connection it opened.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<dialResult> Dial(const dialContext& ctx, const dialParams& p) const = 0;
  virtual std::string_view Name() const = 0;
};

class upgradeDialer : public Dialer {
 public:
  base::Result<dialResult> Dial(const dialContext& ctx, const dialParams& p) const override;
  std::string_view Name() const override { return "upgrade"; }
};

class h2Dialer : public Dialer {
 public:
  base::Result<dialResult> Dial(const dialContext& ctx, const dialParams& p) const override;
  std::string_view Name() const override { return "h2"; }
};

class sseDialer : public Dialer {
 public:
  base::Result<dialResult> Dial(const dialContext& ctx, const dialParams& p) const override;
  std::string_view Name() const override { return "sse"; }
};

class meekDialer : public Dialer {
 public:
  base::Result<dialResult> Dial(const dialContext& ctx, const dialParams& p) const override;
  std::string_view Name() const override { return "meek"; }
};

// The four rungs in ladder order.
const std::vector<const Dialer*>& ladder();
// The rungs to try: the whole ladder for an empty transport, else that rung alone.
base::Result<std::vector<const Dialer*>> ladderFor(std::string_view transport);

// The name the conduit's handshake certificate must be valid for: --server-name when set,
// else the host of the address, else the address itself.
std::string expectedServerName(const std::string& conduitAddr, const net::TLSConfig& tlsCfg);

// --- the upgrade rung ----------------------------------------------------------------------

// How long the upgrade rung waits for the conduit's reply header: a middlebox that takes
// the request and never answers must not hold the ladder. Like the HTTPS rungs' bound.
inline constexpr std::chrono::milliseconds kUpgradeReplyTimeout{10'000};

// POST /api/register as an HTTP/1.1 upgrade. On 101 the carrier is the TLS connection
// behind the buffered reader that parsed the reply, so tunnel bytes sent right behind it
// are kept.
base::Result<dialResult> registerUpgrade(const std::string& conduitAddr, const std::string& hostname,
                                        const std::string& apiKey, const net::TLSConfig& tlsCfg);
// The same with another bound on the reply: for tests only.
base::Result<dialResult> registerUpgradeWithin(const std::string& conduitAddr, const std::string& hostname,
                                              const std::string& apiKey, const net::TLSConfig& tlsCfg,
                                              std::chrono::milliseconds replyTimeout);

// --- connect -------------------------------------------------------------------------------

struct connectResult {
  mux::SessionPtr session;
  std::string portalURL;  // may be empty
  std::string hostname;   // as assigned; may be empty
  bool dnsVerify = false;
};

// One pass over the ladder (or the forced transport alone): the first rung that registers
// gives the session, started over the encrypted connection around its carrier.
base::Result<connectResult> connect(const std::string& conduitAddr, const std::string& hostname,
                                   const std::string& apiKey, const std::string& transport,
                                   const net::TLSConfig& tlsCfg, const std::string& token);

// The same over the given rungs, with the given multiplexer settings: for tests.
base::Result<connectResult> connectVia(const std::vector<const Dialer*>& rungs, bool forced, const dialParams& p,
                                      const mux::Config& muxCfg);

}  // namespace rivirivevi
