// Registration on the upgrade carrier, its release, and what every carrier shares: the
// admission checks and the run of a tunnel's session.
#include <algorithm>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/header.h"
#include "platform/mux/frame.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"
#include "testpeers/conduit/carrier.h"
#include "testpeers/conduit/core.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace testconduit {

namespace {

constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// The label draws on lower-case letters and digits and stays below 63 characters, so it passes the
// label rules of NormalizeHostname.
constexpr size_t kTempLabelLength = 10;

// Each random byte picks one character by its remainder: byte 40 gives 40 % 36 = 4, the letter
// 'e'.
std::string tempLabel() {
  std::string raw = net::RandomBytes(kTempLabelLength);
  std::string label;
  for (unsigned char c : raw) label += kTempAlphabet[c % kTempAlphabet.size()];
  return label;
}

// A header line of a switch-chosen value; values that would split the reply are dropped.
void addLine(std::string& reply, std::string_view name, std::string_view value) {
  // Dropping empty values is also how an empty "assigned_hostname" switch leads to a 101 without
  // that header.
  if (value.empty() || !http::ValidHeaderValue(value)) return;
  reply.append(name);
  reply += ": ";
  reply.append(value);
  reply += "\r\n";
}

// Until the hijack every refusal is an ordinary HTTP reply through w; afterwards the connection
// belongs to the carrier and the 101 is built by hand. The call then stays in RunTunnel until the
// session ends.
void handleUpgrade(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  std::string body;
  if (!ReadRequestBody(w, r, body)) return;
  bool strip;
  {
    // The switch is copied under the lock, so the reply below is written without holding it.
    std::lock_guard lk(core.mu);
    strip = core.sw.stripUpgrade;
  }
  if (strip) {
    // What a proxy that does not pass upgrades answers: nothing of the conduit's own.
    w.Headers().Set("Connection", "close");
    http::PlainError(w, "upgrade not allowed", 403);
    return;
  }
  if (!http::HeaderHasToken(r.header, "Upgrade", "tunnel") || !http::HeaderHasToken(r.header, "Connection", "upgrade")) {
    w.Headers().Set(kHeaderRegisterError, "upgrade_required");
    w.Headers().Set("Upgrade", "tunnel");
    w.Headers().Set("Connection", "Upgrade, close");
    http::PlainError(w, "registration here is an upgrade to \"tunnel\"", 426);
    return;
  }
  // A zero status means admitted: the hostname is by then reserved for this client and the session
  // keys are ready. The 101 passed here goes only into the registration record.
  Admission a = core.Admit(body, client, "upgrade", 101);
  if (a.status) {
    WriteRefusal(w, a);
    return;
  }
  auto [hj, herr] = w.Hijack();
  if (herr) {
    core.Log(base::Sprintf("register %s: hijack: %v", a.hostname, herr));
    return;
  }

  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tunnel\r\nConnection: Upgrade\r\n";
  addLine(reply, kHeaderAssignedHostname, a.assignedHeader);
  addLine(reply, kHeaderPortalURL, a.portalURL);
  if (a.dnsVerify) addLine(reply, kHeaderDNSVerify, "1");
  if (a.sendHandshake) reply += a.handshake.HeaderLines();
  reply += "\r\n";

  // The reply is held until the tunnel is routable, so a visitor that comes the moment
  // the client sees the 101 finds it.
  auto carrier = std::make_shared<PrefixedConn>(hj.conn, std::move(hj.buffered), std::move(reply));
  // Only a.keys is moved out; RunTunnel still reads a.hostname afterwards, so a must not be moved
  // as a whole.
  auto secure = wire::NewSecureConn(carrier, std::move(a.keys));
  const bool joined = a.coalesceFirstFrame;
  if (joined) {
    // A ping as the first frame, before the multiplexer writes anything: it leaves with
    // the reply, and its answer is dropped by the conduit's own keep-alive.
    mux::HeaderBytes ping = mux::EncodeHeader(mux::FrameType::Ping, mux::kFlagSYN, 0, kCoalescePingValue);
    secure->Write(base::ConstBytes(ping.data(), ping.size()));
  }
  // The lambda shares ownership of the carrier and releases the held reply when RunTunnel calls
  // it, after the tunnel has been listed.
  core.RunTunnel(secure, a, client, "upgrade", [carrier, joined] { return carrier->Release(joined); });
}

// Lookup, ownership check and removal happen in one lock section, so no other registration can
// take the name between the check and the erase. Closing the session, logging and replying follow
// outside it.
void handleDeregister(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  std::string body;
  if (!ReadRequestBody(w, r, body)) return;
  auto [req, perr] = wire::RegisterRequest::Unmarshal(body);
  // A name that fails to parse or normalize becomes empty. A parse error is answered with 400, an
  // invalid name with the same 404 as an unknown one.
  std::string hostname = perr ? std::string() : NormalizeHostname(req.Hostname);

  int status = 200;
  std::string text = "released";
  std::shared_ptr<Tunnel> live;
  {
    std::lock_guard lk(core.mu);
    core.counters.deletes++;
    auto it = core.reservations.find(hostname);
    if (perr) {
      status = 400;
      text = "invalid request: " + perr.Message();
    } else if (hostname.empty() || it == core.reservations.end()) {
      status = 404;
      text = "hostname not registered";
    } else if (it->second.der != client.der) {
      // Only the certificate that registered a hostname may give it back.
      status = 403;
      text = "hostname held by another client";
    } else {
      core.reservations.erase(it);
      core.counters.released++;
      // A reservation can exist without a live tunnel, for example after its session ended, so a
      // missing entry here is normal and the release still succeeds.
      if (auto t = core.tunnels.find(hostname); t != core.tunnels.end()) {
        live = t->second;
        core.tunnels.erase(t);
      }
    }
    // After a parse error hostname is empty, so the record keeps whatever name the parser left in
    // req.
    core.deletes.push_back({perr ? req.Hostname : hostname, client.commonName, status});
  }
  // The local shared_ptr keeps the tunnel alive after its removal from the map. Close runs without
  // core.mu because the session's ping filter takes that lock.
  if (live) live->session->Close();
  core.Log(base::Sprintf("deregister %q from %s: %d %s", hostname, client.commonName, status, text));
  http::PlainError(w, text, status);
}

}  // namespace

// On false the error reply has already been written, so the caller must simply return. A request
// without a body succeeds and leaves body as it was.
bool ReadRequestBody(http::ResponseWriter& w, http::Request& r, std::string& body) {
  if (!r.body) return true;
  base::Error e = base::ReadAll(*r.body, body, kMaxRequestBody + 1);
  if (e) {
    http::PlainError(w, "cannot read the request body", 400);
    return false;
  }
  if (body.size() > kMaxRequestBody) {
    http::PlainError(w, "request body too large", 413);
    return false;
  }
  return true;
}

void WriteRefusal(http::ResponseWriter& w, const Admission& a) {
  // Add keeps repeated fields of the refusal, while the Set calls after it fix the content type
  // and the connection handling whatever the refusal carried. All of them must come before
  // WriteHeader.
  for (const auto& f : a.header.Fields()) w.Headers().Add(f.name, f.value);
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Connection", "close");
  w.WriteHeader(a.status);
  if (!a.body.empty()) w.WriteString(a.body);
}

// Gives the form used as key in reservations and tunnels, or an empty string for an invalid name,
// which callers must test. "Foo.Example." becomes "foo.example"; just one trailing dot is removed.
std::string NormalizeHostname(std::string_view name) {
  std::string h = encoding::ToLower(name);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253) return {};
  size_t start = 0;
  // The bound includes h.size() so that an empty last label is seen. "a.." loses one dot and
  // becomes "a."; after label "a" start is 2, equal to the size, and the empty label there is
  // rejected. For a valid name the last step sets start to size + 1 and ends the loop.
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    if (dot == std::string::npos) dot = h.size();
    std::string_view label(h.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return {};
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
    start = dot + 1;
  }
  return h;
}

// A second call with the same path and method replaces the first route. Neither this method nor
// Dispatch locks routes_, so routes must be in place before requests are served concurrently.
void Router::Handle(std::string method, std::string path, Route route) {
  routes_[std::move(path)][std::move(method)] = std::move(route);
}

// Path and method are checked before the certificate, so a client without one still gets 404 or
// 405 for a wrong request and 403 only for a route that exists.
void Router::Dispatch(http::ResponseWriter& w, http::Request& r) const {
  auto it = routes_.find(r.url.path);
  if (it == routes_.end()) {
    http::PlainError(w, "404 page not found", 404);
    return;
  }
  auto m = it->second.find(r.method);
  if (m == it->second.end()) {
    std::string allow;
    for (const auto& [method, route] : it->second) allow += (allow.empty() ? "" : ", ") + method;
    w.Headers().Set("Allow", allow);
    http::PlainError(w, "method not allowed", 405);
    return;
  }
  if (!r.tls || r.tls->peerCertificates.empty()) {
    http::PlainError(w, "client certificate required", 403);
    return;
  }
  // TLS puts the peer's own certificate first in the list, ahead of any intermediates.
  ClientID client = IdentifyClient(r.tls->peerCertificates.front());
  m->second(w, r, client);
}

// Decides a registration in two lock sections with the key exchange between them. The first takes
// a copy of the switches, applies the configured refusal, checks the request and picks a name; the
// second checks the name again and reserves it. Either way one record is written, and a nonzero
// a.status tells the caller to send the refusal.
Admission Conduit::Core::Admit(std::string_view body, const ClientID& client, const std::string& transport,
                               int acceptedStatus) {
  Admission a;
  RegistrationRecord rec{transport, "", "", client.commonName};
  auto refuse = [&](int status, std::string_view code, std::string text) {
    a.status = status;
    // An empty code leaves the error header out, as the hostname conflicts do.
    if (!code.empty()) a.header.Set(kHeaderRegisterError, code);
    a.body = std::move(text);
  };
  // Must run with mu held, since it changes the counters and the registration list. A refused
  // registration is recorded without a hostname, though rec.requested keeps the one asked for.
  auto record = [&] {
    rec.status = a.status ? a.status : acceptedStatus;
    rec.hostname = a.status ? std::string() : a.hostname;
    if (a.status) counters.refused++;
    else counters.accepted++;
    registrations.push_back(rec);
  };

  auto [req, perr] = wire::RegisterRequest::Unmarshal(body);
  rec.requested = req.Hostname;
  // The record notes only whether a key was sent, not the key itself.
  rec.apiKey = !req.APIKey.empty();
  Switches snap;
  {
    std::lock_guard lk(mu);
    counters.registrations++;
    // Later decisions use this copy, so a control request that arrives during the key exchange
    // cannot mix old and new settings in one registration.
    snap = sw;
    // The count is taken from sw, not from snap, because the decrement has to last. This test
    // precedes the request checks, so even a malformed registration uses up one refusal.
    if (TakeOne(sw.refuse.count)) {
      a.status = sw.refuse.status;
      if (!sw.refuse.registerError.empty()) a.header.Set(kHeaderRegisterError, sw.refuse.registerError);
      if (!sw.refuse.portalURL.empty()) a.header.Set(kHeaderPortalURL, sw.refuse.portalURL);
      a.body = sw.refuse.body;
    } else if (perr) {
      refuse(400, "bad_request", "invalid registration request: " + perr.Message());
    } else if (!opts.apiKeys.empty() &&
               std::none_of(opts.apiKeys.begin(), opts.apiKeys.end(),
                            [&](const std::string& k) { return net::ConstantTimeEqual(k, req.APIKey); })) {
      // With no keys configured this branch is skipped and a registration with any key, or none,
      // goes on.
      refuse(401, "invalid_api_key", "invalid API key");
    } else if (req.ClientPub.empty()) {
      refuse(400, "missing_client_pub", "the registration carries no client_pub");
    } else {
      std::string routed;
      // The switch wins over the requested name. If its value is empty or invalid, routed stays
      // empty and the choice falls to the request, then to a temporary name.
      if (snap.assignedHostname) routed = NormalizeHostname(*snap.assignedHostname);
      if (routed.empty() && !req.Hostname.empty()) {
        routed = NormalizeHostname(req.Hostname);
        if (routed.empty()) refuse(400, "invalid_hostname", base::Sprintf("invalid hostname %q", req.Hostname));
      }
      // Temporary names are fresh random labels; on the rare clash, draw again.
      while (!a.status && routed.empty()) {
        std::string candidate = tempLabel() + "." + opts.domain;
        // This only finds a free name; nothing is reserved until the second lock section. On a
        // clash routed stays empty and the loop runs again.
        if (!reservations.count(candidate)) routed = candidate;
      }
      if (!a.status) {
        auto it = reservations.find(routed);
        // The same certificate may register its name again, which is how a reconnecting client
        // gets back in.
        if (it != reservations.end() && it->second.der != client.der) refuse(409, "", std::string(kHostnameInUse));
      }
      a.hostname = routed;
    }
    if (a.status) {
      record();
      return a;
    }
  }

  // The exchange runs outside the lock: ML-KEM and the signature take a moment.
  net::Certificate cert = pki.server.AsCertificate();
  // Only the key is swapped here, so the signature does not match the certificate; the OtherName
  // mode replaces certificate and key together.
  if (snap.handshake == HandshakeMode::WrongKey) cert.key = pki.wrongKey;
  if (snap.handshake == HandshakeMode::OtherName) cert = pki.otherName.AsCertificate();
  // Runs in the None mode too: the tunnel needs the session keys even when the handshake headers
  // are left out of the reply.
  auto [kx, kerr] = wire::AnswerClientShare(req.ClientPub, cert);

  std::lock_guard lk(mu);
  // Two clients asking for the same free name can both pass the first check; the one that gets
  // this lock first reserves it, and the other is refused with 409.
  if (kerr) {
    refuse(400, "bad_client_pub", "key exchange: " + kerr.Message());
  } else if (auto it = reservations.find(a.hostname); it != reservations.end() && it->second.der != client.der) {
    refuse(409, "", std::string(kHostnameInUse));  // taken by another client meanwhile
  } else {
    // The reservation outlives the session: RunTunnel removes only the tunnel when it ends, and
    // handleDeregister gives the name up.
    reservations[a.hostname] = client;
    // The header carries the switch's value as given, while routing uses a.hostname, so the two
    // can differ on purpose.
    a.assignedHeader = snap.assignedHostname ? *snap.assignedHostname : a.hostname;
    a.portalURL = snap.portalURL;
    a.dnsVerify = snap.dnsVerify;
    a.sendHandshake = snap.handshake != HandshakeMode::None;
    a.coalesceFirstFrame = snap.coalesceFirstFrame;
    a.handshake = kx.handshake;
    a.keys = std::move(kx.keys);
  }
  record();
  return a;
}

// Runs one tunnel from start to end on the caller's thread. The order matters: start the
// multiplexer, list the tunnel, close the one it replaces, send the held reply through announce,
// then wait for the session and unlist it.
void Conduit::Core::RunTunnel(std::shared_ptr<wire::SecureConn> secure, const Admission& a, const ClientID& owner,
                              const std::string& transport, const std::function<base::Error()>& announce) {
  if (!EnterTask()) {
    secure->Close();
    return;
  }
  // Created only after EnterTask succeeded, so its destructor pairs each entry with one LeaveTask
  // on every return path below.
  struct Leave {
    Conduit::Core& c;
    ~Leave() { c.LeaveTask(); }
  } leave{*this};

  // The filter and the multiplexer's log hold the core weakly: the core owns the
  // sessions, not the other way round.
  std::weak_ptr<Core> weak = weak_from_this();
  auto filtered = std::make_shared<PingFilterConn>(
      secure,
      [weak] {
        auto c = weak.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        return c->sw.ignorePings;
      },
      [weak] {
        if (auto c = weak.lock()) {
          std::lock_guard lk(c->mu);
          c->counters.pingsIgnored++;
        }
      });
  mux::Config cfg;
  cfg.logOutput = [weak](const std::string& line) {
    if (auto c = weak.lock()) c->Log(line);
  };
  auto [session, err] = mux::Server(filtered, cfg);
  if (err) {
    Log(base::Sprintf("tunnel %s: start multiplexer: %v", a.hostname, err));
    secure->Close();
    return;
  }

  auto t = std::make_shared<Tunnel>();
  t->hostname = a.hostname;
  t->owner = owner;
  t->transport = transport;
  t->session = session;
  t->since = std::chrono::system_clock::now();
  std::shared_ptr<Tunnel> old;
  bool stop;
  {
    std::lock_guard lk(mu);
    // Read in the same lock section that lists the tunnel: a stop set under mu is either seen here
    // or finds the tunnel already in the map.
    stop = stopped;
    if (!stop) {
      if (auto it = tunnels.find(a.hostname); it != tunnels.end()) old = it->second;
      tunnels[a.hostname] = t;
    }
  }
  routing.notify_all();
  // The same client registered the name again (a reconnection): its old session goes.
  if (old) old->session->Close();
  // Without this the replaced tunnel would stay in memory for as long as the new session lasts.
  old.reset();
  if (stop) {
    session->Close();
    return;
  }
  if (base::Error e = announce()) {
    Log(base::Sprintf("tunnel %s: send reply: %v", a.hostname, e));
    // There is no return here: closing the session lets Wait below finish, and the common cleanup
    // then unlists the tunnel.
    session->Close();
  } else {
    Log(base::Sprintf("tunnel %s registered by %s via %s", a.hostname, owner.commonName, transport));
  }

  base::Error why = session->Wait();
  {
    std::lock_guard lk(mu);
    // A reconnection may have put a newer tunnel under this name. Comparing with t keeps the end
    // of the old session from removing it.
    if (auto it = tunnels.find(a.hostname); it != tunnels.end() && it->second == t) tunnels.erase(it);
  }
  Log(base::Sprintf("tunnel %s: session ended: %v", a.hostname, why));
}

// The name must already be in the normalized form that Admit uses as key. The returned pointer
// keeps the tunnel alive without the lock, but its session may still end at any moment.
std::shared_ptr<Tunnel> Conduit::Core::Lookup(const std::string& hostname) const {
  std::lock_guard lk(mu);
  auto it = tunnels.find(hostname);
  // A session that has just ended is gone, even before its task has unlisted it.
  if (it == tunnels.end() || it->second->session->IsClosed()) return nullptr;
  return it->second;
}

// Reservations are kept, so a dropped client can register its name again while others are still
// refused. Clearing the map first hides the tunnels from Lookup before their sessions close.
int Conduit::Core::DropSessions() {
  std::vector<std::shared_ptr<Tunnel>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [name, t] : tunnels) live.push_back(t);
    tunnels.clear();
    counters.sessionsDropped += live.size();
  }
  // Closed outside the lock: a closing session's tasks may need it (the ping filter).
  for (auto& t : live) t->session->Close();
  return static_cast<int>(live.size());
}

void AddRegisterRoutes(Conduit::Core& core) {
  Conduit::Core* self = &core;
  core.router.Handle("POST", "/api/register",
                [self](http::ResponseWriter& w, http::Request& r, const ClientID& c) { handleUpgrade(*self, w, r, c); });
  core.router.Handle("DELETE", "/api/register",
                [self](http::ResponseWriter& w, http::Request& r, const ClientID& c) { handleDeregister(*self, w, r, c); });
}

}  // namespace testconduit
