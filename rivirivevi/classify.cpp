/*
 * Turns an error into what the user is told: a code, message, hint and exit status for a fatal
 * failure, or a short reason for a failed reconnection. Both paths test for the tunnel limit first
 * and authentication next; the fatal path alone goes on to reachability. Identity and type are
 * tried before the message text.
 */
#include "rivirivevi/classify.h"

#include "platform/encoding/text.h"
#include "platform/net/conn.h"
#include "rivirivevi/certs.h"
#include "rivirivevi/displaytext.h"
#include "rivirivevi/transport.h"

namespace rivirivevi {

bool isAuthError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, errInvalidAPIKey()) || base::As<AuthRefusedError>(err)) return true;
  // Wording from peers and proxies, which carries no type of ours.
  return encoding::ContainsFoldAny(err.Message(), {"invalid api key", "unauthorized", "http 401", "status 401"});
}

bool isUnreachableError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, errTransportRefused())) return true;
  if (base::As<net::OpError>(err) || base::As<net::CallError>(err) || base::IsTimeout(err)) return true;
  return encoding::ContainsFoldAny(err.Message(), {"couldn't reach", "connection refused", "no such host", "i/o timeout"});
}

namespace {
std::string limitDetail(const concurrentLimitError& e) {
  // The line comes back trimmed, so a blank first line also gets the fixed text.
  std::string d = firstLine(e.detail);
  return d.empty() ? "account limit reached" : d;
}
}  // namespace

fatalReport classifyFatal(const base::Error& err) {
  if (const auto* lim = base::As<concurrentLimitError>(err)) {
    std::string hint = "Free up an endpoint or upgrade";
    // An empty link gives an empty host, and the hint then ends after "upgrade".
    if (std::string host = hostOf(lim->portalURL); !host.empty()) hint += " at " + host + "/endpoints";
    return {"endpoint_limit", "Can't open endpoint — " + limitDetail(*lim), hint, 11};
  }
  // Must precede the reachability test: a network error whose text contains "status 401" satisfies
  // both, and is reported with status 12, not 13.
  if (isAuthError(err))
    return {"auth_failed", "Authentication failed — check your API key",
            "Run `velmor auth login`, or set a valid key with -api-key or VELMOR_API_KEY", 12};
  if (isUnreachableError(err))
    return {"conduit_unreachable", "Can't reach Velmor", "Check your connection and try again", 13};
  return {"internal", firstLine(err.Message()), "", 1};
}

std::string reconnectFailureReason(const base::Error& err) {
  if (const auto* lim = base::As<concurrentLimitError>(err)) return limitDetail(*lim);
  if (isAuthError(err)) return "authentication failed — check your API key";
  return firstLine(err.Message());
}

}  // namespace rivirivevi
