// Client certificates for the tunnel client, issued by the portal's client CA to holders
// of a known API key.
#include <nlohmann/json.hpp>

#include "platform/encoding/json.h"
#include "platform/encoding/text.h"
#include "testpeers/portal/routes.h"

namespace testportal {

std::string BearerKey(const http::Request& r) {
  std::string auth = r.header.Get("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (auth.size() <= scheme.size() || !encoding::HasPrefixFold(auth, scheme)) return {};
  return auth.substr(scheme.size());
}

namespace {

void issueClientCert(PortalState& state, Call& c) {
  if (!state.KnownAPIKey(BearerKey(c.r))) return c.Error(401, "invalid API key");

  std::string hostname;
  if (!c.body.empty()) {
    try {
      nlohmann::json j = nlohmann::json::parse(c.body);
      if (!j.is_object()) return c.Error(400, "request body must be a JSON object");
      if (auto it = j.find("hostname"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return c.Error(400, "\"hostname\" must be a string");
        hostname = it->get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
      return c.Error(400, "request body is not JSON");
    }
  }

  auto now = std::chrono::system_clock::now();
  net::CertRequest req;
  req.usage = net::CertUsage::Client;
  req.commonName = hostname.empty() ? std::string(fixtures::kClientCommonName) : hostname;
  req.notAfter = now + state.opts.certLifetime;
  // A little in the past, so a peer's clock a moment behind still accepts it; never after
  // the end (a negative lifetime makes an expired certificate on purpose).
  req.notBefore = std::min(now - std::chrono::minutes(5), req.notAfter - std::chrono::minutes(1));
  req.keyAlgorithm = state.opts.clientKeyAlgorithm;
  auto [issued, err] = net::IssueCert(req, &state.clientCA);
  if (err) return c.Error(500, "issue certificate: " + err.Message());

  encoding::JSONObject reply;
  reply.Str("cert", issued.CertPEM()).Str("key", issued.KeyPEM());
  if (!state.opts.token.empty()) reply.Str("token", state.opts.token);
  if (!state.opts.conduitAddress.empty()) reply.Str("conduit_address", state.opts.conduitAddress);
  if (!hostname.empty()) reply.Str("hostname", hostname);
  c.JSON(200, reply.Done());
}

}  // namespace

void addClientCertRoutes(Router& router, PortalState& state) {
  router.Handle("POST", "/api/v1/client-cert", [&state](Call& c) { issueClientCert(state, c); });
}

}  // namespace testportal
