// POST "/api/tunnel/mint-token": a tunnel token for a client that proves it holds the key
// of the certificate it presented.
#include "platform/base/format.h"
#include "platform/encoding/json.h"
#include "platform/net/digest.h"
#include "testpeers/conduit/core.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace testconduit {

namespace {

std::string hexToken() { return "vt_" + base::Sprintf("%x", net::RandomBytes(24)); }

void jsonError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.WriteString(encoding::JSONObject().Str("error", message).Done());
}

// The checks fill status and message first; the token and the counters then change in a single
// lock section, and the reply is written only after core.mu is released, so a slow client does not
// hold up the rest of the conduit.
void handleMint(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  std::string body;
  if (r.body) {
    // The limit passed is one byte above the maximum, so a body of exactly kMaxRequestBody bytes
    // is still accepted and a longer one ends in the 413.
    if (base::ReadAll(*r.body, body, kMaxRequestBody + 1) || body.size() > kMaxRequestBody) {
      jsonError(w, 413, "request body too large or unreadable");
      return;
    }
  }
  int status = 200;
  std::string message;
  auto [req, perr] = wire::MintTokenRequest::Unmarshal(body);
  if (perr) {
    status = 400;
    message = "invalid request: " + perr.Message();
  } else if (auto [leaf, cerr] = wire::CheckMintProof(req, std::chrono::system_clock::now(), core.opts.mintMaxSkew);
             cerr) {
    // leaf stays in scope for the next else-if, which compares its DER with the connection's
    // certificate.
    status = 401;
    message = cerr.Message();
  } else if (leaf.DER() != client.der) {
    // A proof for some other certificate proves nothing about this connection's client.
    status = 403;
    message = "cert_pem is not the certificate presented on this connection";
  }

  std::string token;
  {
    std::lock_guard lk(core.mu);
    if (status == 200) {
      token = hexToken();
      // The token is stored before the reply carries it, so the client can use it as soon as it
      // arrives.
      core.tokens[token] = client.der;
      core.counters.mintTokens++;
    } else {
      core.counters.mintRefused++;
    }
  }
  if (status != 200) {
    core.Log(base::Sprintf("mint-token from %s refused (%d): %s", client.commonName, status, message));
    jsonError(w, status, message);
    return;
  }
  core.Log(base::Sprintf("mint-token for %s", client.commonName));
  w.Headers().Set("Content-Type", "application/json");
  w.WriteString(encoding::JSONObject().Str("token", token).Done());
}

}  // namespace

// The handler holds a plain pointer because the core owns the router; the core must outlive its
// use. Router::Dispatch has already refused requests without a client certificate.
void AddMintRoute(Conduit::Core& core) {
  Conduit::Core* self = &core;
  core.router.Handle("POST", "/api/tunnel/mint-token",
                     [self](http::ResponseWriter& w, http::Request& r, const ClientID& c) { handleMint(*self, w, r, c); });
}

}  // namespace testconduit
