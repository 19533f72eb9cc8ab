// The portal client, the conduit's TLS configuration with its client certificate (from
// files or from the portal), the tunnel token, dialling the conduit with advice a user can
// act on, and the conduit's connection-limit refusal.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/tls.h"
#include "platform/net/x509.h"

namespace rivirivevi {

// The conduit refused the registration because the account runs its plan's maximum of
// concurrent tunnels (HTTP 429). The display recognises it by type.
class concurrentLimitError : public base::ErrorValue {
 public:
  concurrentLimitError(std::string portalURL, std::string detail)
      : portalURL(std::move(portalURL)), detail(std::move(detail)) {}
  std::string Message() const override;

  std::string portalURL;  // the link sent with the refusal; may be empty
  std::string detail;     // the refusal's body text, trimmed; may be empty
};

// "invalid API key": the portal refused the key (HTTP 401 on the certificate request).
const base::Error& errInvalidAPIKey();

// A peer refused the client's credentials with HTTP 401. It keeps the text of the failure
// it marks; the display recognises it by type.
class AuthRefusedError : public base::ErrorValue {
 public:
  explicit AuthRefusedError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  base::Error cause_;
};
// err marked as an AuthRefusedError when statusCode is 401, else err unchanged.
base::Error refusedOn401(int statusCode, base::Error err);

// How long dialConduit gives the TCP connection and the TLS handshake together.
inline constexpr std::chrono::milliseconds kDialConduitTimeout{10'000};

// The roots for the conduit's certificate: none (the system's trust store) for an empty
// name, else a copy of the system's roots plus every certificate of the PEM file.
// "read CA: %w", "parse CA cert failed".
base::Result<std::shared_ptr<const net::CertPool>> resolveConduitCAPool(const std::string& caFile);

// The HTTPS client for the portal: the environment's proxy settings, the system's roots,
// the TLS policy, no client certificate, and timeout for each whole exchange.
http::Client newPortalClient(std::chrono::milliseconds timeout);

// A failed portal reply as "portal returned status %d[: text]", text being the first
// 4096 bytes of the body, trimmed.
base::Error portalStatusError(int statusCode, http::Body& body);

// Reads a JSON reply's text members into the strings given; a missing or null member
// leaves its string as it is, and a null reply leaves all. A member of another type, or a
// reply that is no object ("cannot read a TYPE as " + what), fails.
base::Error decodeTextMembers(std::string_view text, std::string_view what,
                             std::initializer_list<std::pair<const char*, std::string*>> members);

// The conduit's TLS configuration: roots, the TLS policy, serverName when not empty, and
// the key pair of the two PEM files when both names are given ("load cert: %w").
base::Result<net::TLSConfig> buildTLSConfig(const std::string& certFile, const std::string& keyFile,
                                           std::shared_ptr<const net::CertPool> roots,
                                           const std::string& serverName);

// A copy of base whose only certificate is the PEM pair ("parse provisioned cert: %w").
base::Result<net::TLSConfig> withCert(const net::TLSConfig& base, std::string_view certPEM, std::string_view keyPEM);

// TCP and the TLS handshake to addr within kDialConduitTimeout, offering no application
// protocol; failures pass through friendlyDialError.
base::Result<net::TLSConnPtr> dialConduit(const std::string& addr, const net::TLSConfig& tlsCfg);
// The same with another bound: for tests only.
base::Result<net::TLSConnPtr> dialConduitWithin(const std::string& addr, const net::TLSConfig& tlsCfg,
                                               std::chrono::milliseconds timeout);

// Advice for the two common network failures (a time-out after timeout, a refused
// connection), keeping err as the cause; any other error comes back unchanged.
base::Error friendlyDialError(const std::string& addr, const base::Error& err,
                             std::chrono::milliseconds timeout = kDialConduitTimeout);

// The portal's reply to a certificate request.
struct certProvisionResponse {
  std::string cert;            // "cert": PEM client certificate
  std::string key;             // "key": PEM private key
  std::string token;           // "token": tunnel token, may be empty
  std::string conduitAddress;  // "conduit_address": host:port to use instead, may be empty
  std::string hostname;        // "hostname", may be empty
};

// Asks the portal for a client certificate (POST /api/v1/client-cert, a JSON body only
// with a hostname). errInvalidAPIKey for 401, "portal returned status %d[: text]" for
// other failures.
base::Result<certProvisionResponse> provisionCertFromPortal(const std::string& portalURL, const std::string& apiKey,
                                                           const std::string& hostname);

// Asks the conduit for a tunnel token with a proof signed by the configuration's client
// certificate key.
base::Result<std::string> fetchTunnelToken(const std::string& conduitAddr, const net::TLSConfig& tlsCfg);

// Whether the first PEM block of pemBytes parses as a certificate that expires more than
// span from now.
bool certIsValid(std::string_view pemBytes, std::chrono::seconds span);

// A duration as people read it in messages: "10s", "1.5s", "300ms".
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace rivirivevi
