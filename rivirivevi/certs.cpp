/*
 * Gets and applies the credentials of a tunnel. provisionCertFromPortal asks the portal for a
 * certificate, its key and related values; withCert puts a PEM pair into a TLS configuration;
 * fetchTunnelToken signs a proof with that key and trades it at the conduit for a token;
 * dialConduit opens the TLS connection itself. Callers' configurations are copied before being
 * changed, so one base configuration can serve several calls. The portal client and the reply
 * helpers here also serve the browser sign-in.
 */
#include "rivirivevi/certs.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/encoding/json.h"
#include "platform/encoding/pem.h"
#include "platform/http/proxy.h"
#include "platform/os/file.h"
#include "wire/mintproof.h"
#include "wire/proto.h"
#include "wire/tlspolicy.h"

namespace rivirivevi {

namespace {

constexpr std::string_view kClientCertPath = "/api/v1/client-cert";
constexpr std::string_view kMintTokenPath = "/api/tunnel/mint-token";
constexpr auto kPortalTimeout = std::chrono::seconds(30);
constexpr auto kMintTimeout = std::chrono::seconds(10);
// How much of a failed reply's body a message quotes.
constexpr size_t kErrorBodyLimit = 4096;

// An error whose text is advice for the user, keeping the failure it explains reachable
// (so a time-out still counts as one).
class adviceError : public base::ErrorValue {
 public:
  adviceError(std::string msg, base::Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  std::string msg_;
  base::Error cause_;
};

}  // namespace

// Made once, on the first call; every caller gets the same error and can compare against it to
// recognise a refused key.
const base::Error& errInvalidAPIKey() {
  static const base::Error& e = base::Sentinel(base::New("invalid API key"));
  return e;
}

// Gives a refusal its own type, with the original error inside, so callers need not search the
// message for a status. A 403, or a 401 with no error, comes back unchanged.
base::Error refusedOn401(int statusCode, base::Error err) {
  if (statusCode != 401 || !err) return err;
  return base::MakeError<AuthRefusedError>(std::move(err));
}

base::Error portalStatusError(int statusCode, http::Body& body) {
  std::string text;
  // The result of the read is ignored: the status is already known, and whatever part of the body
  // arrived, up to the limit, is quoted.
  base::ReadAll(body, text, kErrorBodyLimit);
  std::string_view trimmed = encoding::TrimSpace(text);
  if (trimmed.empty()) return base::Errorf("portal returned status %d", statusCode);
  return base::Errorf("portal returned status %d: %s", statusCode, trimmed);
}

// Copies the named string members into their destinations and ignores other members. An absent or
// null member leaves its destination as it was and is no error, so a caller that needs one must
// test for it afterwards. Members are handled in the order given, so after an error the earlier
// destinations may already be filled.
base::Error decodeTextMembers(std::string_view text, std::string_view what,
                             std::initializer_list<std::pair<const char*, std::string*>> members) {
  nlohmann::json j;
  // The JSON library reports bad text by throwing; it becomes an ordinary error here, because
  // callers check return values. An empty body counts as bad text too.
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  // A reply that is just null is treated like an object without members.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Errorf("cannot read a %s as %s", j.type_name(), what);
  for (const auto& [key, dst] : members) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // For {"token":5} the error reads: "token": want a string, got number.
    if (!it->is_string()) return base::Errorf("%q: want a string, got %s", key, it->type_name());
    *dst = it->get<std::string>();
  }
  return {};
}

// A given detail replaces the built-in sentence; the line with the portal's address is added to
// either one.
std::string concurrentLimitError::Message() const {
  std::string m = detail.empty()
                      ? "connection limit reached: your account is already running the maximum number of "
                        "concurrent tunnels allowed by your current plan"
                      : detail;
  if (!portalURL.empty()) m += "\nManage your plan or raise the limit at: " + portalURL;
  return m;
}

// Below one second the result is in milliseconds, otherwise in seconds, with no minutes: 250 gives
// 250ms, 1500 gives 1.5s, 90000 gives 90s and -2000 gives -2s.
std::string formatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  std::string out = sign + std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000; frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost in the conversion: for 1050 ms the rest is 50, padded to 050
    // and then trimmed to 05, giving 1.05s. The rest is between 1 and 999, so the padding count
    // cannot go negative and the trimming stops at a digit other than zero.
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

base::Result<std::shared_ptr<const net::CertPool>> resolveConduitCAPool(const std::string& caFile) {
  // No file named is not an error: the result is a null pool, which callers must be ready for.
  if (caFile.empty()) return std::shared_ptr<const net::CertPool>();
  auto [pem, err] = os::ReadFile(caFile);
  if (err) return base::Errorf("read CA: %w", err);
  // A failure to read the system's roots leaves an empty pool: the file's roots still count.
  std::shared_ptr<net::CertPool> pool = net::CertPool::System().value;
  if (!pool) pool = std::make_shared<net::CertPool>();
  // Zero means that nothing in the file could be added, which is reported here instead of
  // surfacing later as a failed handshake.
  if (pool->AppendPEM(pem) == 0) return base::New("parse CA cert failed");
  return std::shared_ptr<const net::CertPool>(std::move(pool));
}

http::Client newPortalClient(std::chrono::milliseconds timeout) {
  http::ClientOptions opts;
  wire::ApplyTLSPolicy(opts.tls);
  opts.timeout = timeout;
  // Portal requests follow the proxy settings of the environment; fetchTunnelToken builds its own
  // options without a proxy.
  opts.proxy = http::ProxyFromEnvironment();
  return http::Client(std::move(opts));
}

base::Result<net::TLSConfig> buildTLSConfig(const std::string& certFile, const std::string& keyFile,
                                           std::shared_ptr<const net::CertPool> roots,
                                           const std::string& serverName) {
  net::TLSConfig cfg;
  cfg.roots = std::move(roots);
  wire::ApplyTLSPolicy(cfg);
  if (!serverName.empty()) cfg.serverName = serverName;
  // The pair is loaded only when both names are given; otherwise the configuration carries no
  // client certificate.
  if (!certFile.empty() && !keyFile.empty()) {
    auto [pair, err] = net::LoadX509KeyPair(certFile, keyFile);
    if (err) return base::Errorf("load cert: %w", err);
    cfg.certificates = {std::move(pair)};
  }
  return cfg;
}

// The parameter base does not get in the way of base::Errorf, because a name before :: is looked
// up among namespaces and types only.
base::Result<net::TLSConfig> withCert(const net::TLSConfig& base, std::string_view certPEM, std::string_view keyPEM) {
  auto [pair, err] = net::X509KeyPair(certPEM, keyPEM);
  if (err) return base::Errorf("parse provisioned cert: %w", err);
  net::TLSConfig cfg = base;
  // Replaces the whole list instead of appending, since fetchTunnelToken takes the first entry and
  // an older certificate would win there.
  cfg.certificates = {std::move(pair)};
  return cfg;
}

base::Error friendlyDialError(const std::string& addr, const base::Error& err, std::chrono::milliseconds timeout) {
  if (!err) return err;
  std::string host, port;
  // When the address does not split into host and port, the whole of it stands in for the port in
  // the messages.
  if (!net::SplitHostPort(addr, host, port)) port = addr;
  // Only time-outs and refused connections are reworded; other errors go back untouched. With a
  // timeout of 1500 ms the text says "within 1.5s".
  if (base::IsTimeout(err))
    return base::MakeError<adviceError>(
        base::Sprintf("couldn't reach %s within %s — check that outbound TCP on %s isn't blocked by a firewall or proxy",
                     addr, formatDuration(timeout), port),
        err);
  if (net::IsConnRefused(err))
    return base::MakeError<adviceError>(
        base::Sprintf("connection refused by %s — the conduit isn't accepting connections; check the address and "
                     "that outbound TCP on %s is allowed",
                     addr, port),
        err);
  return err;
}

base::Result<net::TLSConnPtr> dialConduitWithin(const std::string& addr, const net::TLSConfig& tlsCfg,
                                               std::chrono::milliseconds timeout) {
  net::TLSConfig cfg = tlsCfg;
  cfg.nextProtos.clear();  // the upgrade speaks plain HTTP/1.1 without negotiating it
  auto [conn, err] = net::DialTLS(addr, cfg, timeout);
  if (err) return friendlyDialError(addr, err, timeout);
  return conn;
}

base::Result<net::TLSConnPtr> dialConduit(const std::string& addr, const net::TLSConfig& tlsCfg) {
  return dialConduitWithin(addr, tlsCfg, kDialConduitTimeout);
}

base::Result<certProvisionResponse> provisionCertFromPortal(const std::string& portalURL, const std::string& apiKey,
                                                           const std::string& hostname) {
  http::Client client = newPortalClient(kPortalTimeout);
  auto [req, berr] = http::NewRequest("POST", std::string(encoding::TrimTrailingSlashes(portalURL)) + std::string(kClientCertPath));
  if (berr) return base::Errorf("build request: %w", berr);
  // Without a hostname the request has neither a body nor a content type.
  if (!hostname.empty()) {
    req.SetBody(encoding::JSONObject().Str("hostname", hostname).Done());
    req.header.Set("Content-Type", "application/json");
  }
  if (!apiKey.empty()) req.header.Set("Authorization", "Bearer " + apiKey);

  // The body closes when resp goes out of scope, on every way out.
  auto [resp, err] = client.Do(std::move(req));
  if (err) return base::Errorf("request: %w", err);

  // Has to come before the general status check, which would turn a 401 into plain text that
  // callers could not tell apart.
  if (resp.statusCode == 401) return errInvalidAPIKey();
  if (resp.statusCode != 200) return portalStatusError(resp.statusCode, *resp.body);
  std::string body;
  if (base::Error e = base::ReadAll(*resp.body, body)) return base::Errorf("decode response: %w", e);
  certProvisionResponse out;
  if (base::Error e = decodeTextMembers(body, "an object",
                                       {{"cert", &out.cert},
                                        {"key", &out.key},
                                        {"token", &out.token},
                                        {"conduit_address", &out.conduitAddress},
                                        {"hostname", &out.hostname}}))
    return base::Errorf("decode response: %w", e);
  return out;
}

base::Result<std::string> fetchTunnelToken(const std::string& conduitAddr, const net::TLSConfig& tlsCfg) {
  // The order of the tests matters: each one makes the next legal, as front() on an empty list is
  // undefined.
  if (tlsCfg.certificates.empty() || tlsCfg.certificates.front().chain.empty() ||
      !tlsCfg.certificates.front().chain.front().Valid() || tlsCfg.certificates.front().chain.front().DER().empty())
    return base::New("no client certificate configured");
  const net::Certificate& cert = tlsCfg.certificates.front();
  if (!cert.key) return base::New("client key cannot sign");

  // The proof is made afresh on each call, from the first certificate of the chain and the present
  // time. Its time goes along with the signature in the request.
  auto [proof, perr] = wire::NewMintProof(*cert.key, cert.chain.front().DER(), std::chrono::system_clock::now());
  if (perr) return perr;
  wire::MintTokenRequest mint;
  mint.CertPEM = proof.certPEM;
  mint.Timestamp = proof.seconds;
  mint.Signature = proof.signature;

  auto [req, berr] = http::NewRequest("POST", "https://" + conduitAddr + std::string(kMintTokenPath), mint.Marshal());
  if (berr) return base::Errorf("build request: %w", berr);
  req.header.Set("Content-Type", "application/json");

  // The conduit is reached directly, presenting the client certificate.
  http::ClientOptions opts;
  opts.tls = tlsCfg;
  // This changes the copy in opts, so the caller's protocol list stays as it was.
  opts.tls.nextProtos.clear();
  opts.timeout = kMintTimeout;
  auto [resp, err] = http::Client(std::move(opts)).Do(std::move(req));
  if (err) return base::Errorf("mint token: %w", err);

  // The body is not quoted, unlike in portal errors. A 401 becomes an AuthRefusedError, which lets
  // the caller tell a refusal from other trouble.
  if (resp.statusCode != 200)
    return refusedOn401(resp.statusCode, base::Errorf("conduit returned status %d", resp.statusCode));
  std::string body, token;
  if (base::Error e = base::ReadAll(*resp.body, body)) return base::Errorf("decode response: %w", e);
  if (base::Error e = decodeTextMembers(body, "an object", {{"token", &token}})) return base::Errorf("decode response: %w", e);
  return token;
}

// Tells whether the certificate lasts longer than span from now. With a span of 24 hours, one that
// expires in 25 hours passes and one that expires in 23 does not; an expired one fails for a span
// of zero as well. The start date, the issuer and the matching key are not looked at.
bool certIsValid(std::string_view pemBytes, std::chrono::seconds span) {
  size_t pos = 0;
  // Just the first PEM block is read, so the certificate must come first; text that starts with a
  // key block yields false.
  auto block = encoding::DecodePEM(pemBytes, pos);
  if (!block) return false;
  auto [cert, err] = net::X509Cert::ParseDER(block->bytes);
  if (err || !cert.Valid()) return false;
  return cert.NotAfter() - std::chrono::system_clock::now() > span;
}

}  // namespace rivirivevi
