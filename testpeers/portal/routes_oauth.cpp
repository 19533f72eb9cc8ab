// The browser sign-in: the authorize page that sends the browser back to the client's
// loopback address with a code (or a denial), and the token endpoint that trades a code
// and its PKCE verifier for a fresh API key.
#include <algorithm>

#include "platform/encoding/base64.h"
#include "platform/encoding/json.h"
#include "platform/http/url.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"
#include "testpeers/portal/routes.h"

namespace testportal {

namespace {

bool knownClient(std::string_view id) {
  return std::find(fixtures::kOAuthClients.begin(), fixtures::kOAuthClients.end(), id) !=
         fixtures::kOAuthClients.end();
}

// Native clients may only be sent back to themselves: plain http on a loopback address.
bool loopbackRedirect(const std::string& uri) {
  // The host is compared whole, so "localhost.example" is refused. A fragment is refused because
  // the parameters redirectTo appends would end up inside it.
  auto [u, err] = http::ParseURL(uri);
  if (err || u.scheme != "http" || u.port.empty() || !u.fragment.empty()) return false;
  return u.host == "127.0.0.1" || u.host == "localhost" || u.host == "::1";
}

void redirectTo(Call& c, const std::string& redirectURI, const http::Values& params) {
  // An address that already has a query is extended with "&", so "/cb?x=1" becomes
  // "/cb?x=1&code=...".
  std::string location = redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") + params.Encode();
  c.w.Headers().Set("Location", location);
  c.w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  c.w.WriteHeader(302);
  c.w.WriteString("Redirecting to " + location + "\n");
}

// Problems are reported in two ways. A bad client or redirect address gets a plain 400 page;
// anything found after that goes back to the client's own address as error parameters.
void authorize(PortalState& state, Call& c) {
  http::Values q = c.r.url.Query();
  std::string clientID = q.Get("client_id"), redirectURI = q.Get("redirect_uri"), st = q.Get("state");
  // Without a client and an address to trust, nobody is sent anywhere.
  if (!knownClient(clientID)) return http::PlainError(c.w, "unknown client_id", 400);
  if (!loopbackRedirect(redirectURI))
    return http::PlainError(c.w, "redirect_uri must be an http address on a loopback host", 400);

  http::Values out;
  // The state value is returned unchanged on success and on failure, because fail adds to this
  // same set of parameters. The client uses it to match the answer to its request.
  if (!st.empty()) out.Set("state", st);
  auto fail = [&](std::string_view error, std::string_view description) {
    out.Set("error", error);
    out.Set("error_description", description);
    redirectTo(c, redirectURI, out);
  };
  // Checked before the remaining parameters, so a portal set to deny gives the same error even if
  // the scope or the PKCE values are wrong.
  if (state.opts.denySignIns) return fail(fixtures::kDenyError, fixtures::kDenyDescription);
  if (q.Get("response_type") != "code") return fail("unsupported_response_type", "response_type must be code");
  if (q.Get("scope") != fixtures::kOAuthScope) return fail("invalid_scope", "scope must be cli");
  if (q.Get("code_challenge_method") != "S256" || q.Get("code_challenge").empty())
    return fail("invalid_request", "PKCE with code_challenge_method S256 is required");

  // The code is stored with the client, address and challenge it was issued for, and token
  // compares all three. The steady clock keeps the lifetime right when the system time is changed.
  out.Set("code", state.IssueCode({clientID, redirectURI, q.Get("code_challenge"),
                                   std::chrono::steady_clock::now() + fixtures::kCodeLifetime}));
  redirectTo(c, redirectURI, out);
}

// Uses the OAuth error members, "error" and "error_description", where Call::Error would give only
// the first.
void tokenError(Call& c, std::string_view error, std::string_view description) {
  c.JSON(400, encoding::JSONObject().Str("error", error).Str("error_description", description).Done());
}

void token(PortalState& state, Call& c) {
  std::string type = c.r.header.Get("Content-Type");
  // Anything after ";" is ignored, so a charset parameter does no harm. Without a ";" the whole
  // value is compared.
  if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded")
    return tokenError(c, "invalid_request", "the body must be form-encoded");
  auto [form, err] = http::ParseQuery(c.body);
  if (err) return tokenError(c, "invalid_request", err.Message());
  if (form.Get("grant_type") != "authorization_code")
    return tokenError(c, "unsupported_grant_type", "grant_type must be authorization_code");

  // The code comes first because the checks below compare the form with what authorize stored
  // under it.
  auto pending = state.TakeCode(form.Get("code"));
  if (!pending) return tokenError(c, "invalid_grant", "unknown or already used authorization code");
  if (std::chrono::steady_clock::now() > pending->expires)
    return tokenError(c, "invalid_grant", "authorization code expired");
  if (form.Get("client_id") != pending->clientID)
    return tokenError(c, "invalid_grant", "client_id does not match the authorization request");
  if (form.Get("redirect_uri") != pending->redirectURI)
    return tokenError(c, "invalid_grant", "redirect_uri does not match the authorization request");
  std::string verifier = form.Get("code_verifier");
  // This is the S256 rule: the challenge must equal the base64url form of the verifier's SHA-256
  // hash. It shows that the caller is the one who began the sign-in.
  if (verifier.empty() || encoding::Base64URLEncode(net::SHA256(verifier)) != pending->challenge)
    return tokenError(c, "invalid_grant", "code_verifier does not match the code_challenge");

  // 18 random bytes encode to 24 characters; 18 is a multiple of 3, so no padding is needed.
  std::string key = std::string(fixtures::kIssuedKeyPrefix) + encoding::Base64URLEncode(net::RandomBytes(18));
  // Registered before the reply goes out, so the client can use the key as soon as it reads it.
  state.AddAPIKey(key);
  c.JSON(200, encoding::JSONObject().Str("access_token", key).Str("token_type", "bearer").Done());
}

}  // namespace

void addOAuthRoutes(Router& router, PortalState& state) {
  router.Handle("GET", "/oauth/authorize", [&state](Call& c) { authorize(state, c); });
  router.Handle("POST", "/oauth/token", [&state](Call& c) { token(state, c); });
}

}  // namespace testportal
