// The HTTPS side of the tunnel address: the JSON registration and its release by sid,
// the HTTP/2 probe pair (transports, echo), the full-duplex HTTP/2 tunnel request, and
// the two HTTP carriers: upstream chunks at their offset, downstream as an event stream
// or as long polls that resume from the client's "ack".
#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/net/digest.h"
#include "platform/net/x509.h"
#include "platform/os/task.h"
#include "testpeers/conduit/carrier.h"
#include "testpeers/conduit/core.h"
#include "wire/proto.h"
#include "wire/server.h"

namespace testconduit {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kSessionGone = "session gone";
// The echo stops after this much: it serves a 15-byte probe.
constexpr size_t kMaxEcho = 64 * 1024;
// A client's chunk is one encrypted frame; anything much larger is no client's.
constexpr size_t kMaxChunk = 1 << 20;
// Raw bytes per "data:" line of the event stream.
constexpr size_t kEventChunk = 16 * 1024;
constexpr size_t kMaxPollReply = 1 << 20;
// A poll with nothing to send is answered empty after this long, well inside the
// client's 40-second limit; an idle event stream gets a comment as often, well inside
// its 45-second idle limit.
constexpr std::chrono::milliseconds kPollHold{15'000};
constexpr std::chrono::milliseconds kEventKeepAlive{15'000};
// How long a visitor waits for the carrier of a registration that has none yet.
constexpr std::chrono::seconds kCarrierWait{5};

// The standard alphabet: "+" and "/" in a sid must travel query-encoded.
std::string newSID() { return encoding::Base64Encode(net::RandomBytes(24)); }

bool parseCount(const std::string& text, uint64_t& out) {
  int64_t n = 0;
  if (!http::ParseDecimal(text, n)) return false;
  out = static_cast<uint64_t>(n);
  return true;
}

// A carrier request's session and counts, or the answer already sent.
struct carrierRequest {
  std::shared_ptr<HTTPSession> session;
  uint64_t off = 0, ack = 0;
};

bool parseCarrierRequest(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client,
                         bool wantOff, bool wantAck, carrierRequest& out) {
  auto [q, qerr] = http::ParseQuery(r.url.rawQuery);
  if (qerr) {
    http::PlainError(w, "bad query: " + qerr.Message(), 400);
    return false;
  }
  if ((wantOff && !parseCount(q.Get("off"), out.off)) || (wantAck && !parseCount(q.Get("ack"), out.ack))) {
    http::PlainError(w, "off and ack must be byte counts", 400);
    return false;
  }
  std::string sid = q.Get("sid");
  std::lock_guard lk(core.mu);
  auto it = core.sessions.find(sid);
  // Another client's sid is no more known than a made-up one.
  bool live = it != core.sessions.end() && it->second->owner.der == client.der &&
              (it->second->state == HTTPSession::State::Registered || it->second->state == HTTPSession::State::Running);
  if (!live) {
    http::PlainError(w, std::string(kSessionGone), 404);
    return false;
  }
  out.session = it->second;
  return true;
}

// Answers the request with a switch-chosen status when a counted failure applies.
bool failedOnPurpose(Conduit::Core& core, http::ResponseWriter& w, Failures Switches::*which) {
  int status = 0;
  {
    std::lock_guard lk(core.mu);
    Failures& f = core.sw.*which;
    if (!TakeOne(f.count)) return false;
    status = f.status;
    core.counters.requestsFailed++;
  }
  http::PlainError(w, "service unavailable", status);
  return true;
}

// Starts the event-stream or polling carrier of a registered session on its first
// request and waits until its tunnel is routable; later requests of the same carrier
// find it running. An empty kind takes whichever HTTP carrier runs, or starts the
// polling one. Null, with the answer sent, when the session cannot take this kind.
std::shared_ptr<HTTPCarrier> httpCarrier(Conduit::Core& core, http::ResponseWriter& w,
                                         const std::shared_ptr<HTTPSession>& s, std::string kind) {
  std::unique_lock lk(core.mu);
  if (s->state == HTTPSession::State::Running) {
    if (s->http && (kind.empty() || s->carrier == kind)) return s->http;
    lk.unlock();
    http::PlainError(w, "session already streaming", 409);
    return nullptr;
  }
  if (kind.empty()) kind = "meek";
  if (s->state != HTTPSession::State::Registered) {
    lk.unlock();
    http::PlainError(w, std::string(kSessionGone), 404);
    return nullptr;
  }
  s->state = HTTPSession::State::Running;
  s->carrier = kind;
  s->http = std::make_shared<HTTPCarrier>();
  std::shared_ptr<HTTPCarrier> carrier = s->http;
  lk.unlock();

  std::shared_ptr<Conduit::Core> keep = core.shared_from_this();
  keep->servingTasks.Spawn("conduit-https", [keep, s, kind] {
    auto secure = wire::NewSecureConn(s->http, std::move(s->admission.keys));
    keep->RunTunnel(secure, s->admission, s->owner, kind, [keep, s] {
      {
        std::lock_guard lk(keep->mu);
        s->routable = true;
      }
      keep->routing.notify_all();
      return base::Error();
    });
    {
      std::lock_guard lk(keep->mu);
      if (s->state == HTTPSession::State::Running) s->state = HTTPSession::State::Ended;
      s->routable = false;
    }
    s->http->Close();
    keep->routing.notify_all();
  });

  lk.lock();
  core.routing.wait(lk, [&] { return s->routable || s->state != HTTPSession::State::Running || core.stopped; });
  if (!s->routable) {
    lk.unlock();
    http::PlainError(w, std::string(kSessionGone), 404);
    return nullptr;
  }
  return carrier;
}

// --- registration and release --------------------------------------------------------

void handleRegister(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  std::string body;
  if (!ReadRequestBody(w, r, body)) return;

  // A tunnel token, when one comes, must be one this conduit minted for this very
  // certificate; without one the certificate alone identifies the client.
  if (std::string auth = r.header.Get("Authorization"); !auth.empty()) {
    bool valid = false;
    {
      std::lock_guard lk(core.mu);
      if (auth.starts_with(kBearerPrefix)) {
        auto it = core.tokens.find(auth.substr(kBearerPrefix.size()));
        valid = it != core.tokens.end() && net::ConstantTimeEqual(it->second, client.der);
      }
      if (!valid) {
        auto [req, perr] = wire::RegisterRequest::Unmarshal(body);
        core.counters.registrations++;
        core.counters.refused++;
        core.registrations.push_back({"https", req.Hostname, "", client.commonName, !req.APIKey.empty(), 401});
      }
    }
    if (!valid) {
      core.Log(base::Sprintf("register from %s refused: invalid tunnel token", client.commonName));
      http::PlainError(w, "invalid tunnel token", 401);
      return;
    }
  }

  Admission a = core.Admit(body, client, "https", 200);
  if (a.status) {
    WriteRefusal(w, a);
    return;
  }
  auto s = std::make_shared<HTTPSession>();
  s->sid = newSID();
  s->owner = client;
  wire::TunnelRegisterResponse reply = wire::NewTunnelRegisterResponse(
      s->sid, a.assignedHeader, a.sendHandshake ? a.handshake : wire::ServerHandshake{});
  if (!a.assignedHeader.empty()) w.Headers().Set(kHeaderAssignedHostname, a.assignedHeader);
  if (!a.portalURL.empty() && http::ValidHeaderValue(a.portalURL)) w.Headers().Set(kHeaderPortalURL, a.portalURL);
  if (a.dnsVerify) w.Headers().Set(kHeaderDNSVerify, "1");
  const std::string hostname = a.hostname;
  s->admission = std::move(a);
  {
    std::lock_guard lk(core.mu);
    s->id = core.nextSessionID++;
    core.sessions[s->sid] = s;
  }
  core.routing.notify_all();
  core.Log(base::Sprintf("https registration %d: %s for %s", s->id, hostname, client.commonName));
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteString(reply.Marshal());
}

void handleRelease(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  auto [q, qerr] = http::ParseQuery(r.url.rawQuery);
  std::string sid = qerr ? std::string() : q.Get("sid");
  std::shared_ptr<HTTPCarrier> carrier;
  std::shared_ptr<HTTPSession> s;
  {
    std::lock_guard lk(core.mu);
    auto it = core.sessions.find(sid);
    if (it != core.sessions.end() && it->second->owner.der == client.der &&
        it->second->state != HTTPSession::State::Released && it->second->state != HTTPSession::State::Ended) {
      s = it->second;
      s->state = HTTPSession::State::Released;
      s->routable = false;
      carrier = s->http;
      core.counters.sidsReleased++;
      // The name goes back too, unless a tunnel or another registration still holds it.
      if (!core.HostnameInUseLocked(s->admission.hostname, s.get())) core.reservations.erase(s->admission.hostname);
    }
  }
  if (!s) {
    http::PlainError(w, std::string(kSessionGone), 404);
    return;
  }
  if (carrier) carrier->Close();
  core.routing.notify_all();
  core.Log(base::Sprintf("https registration %d released by %s", s->id, client.commonName));
  http::PlainError(w, "released", 200);
}

// --- the HTTP/2 carrier ----------------------------------------------------------------

void handleTransports(Conduit::Core&, http::ResponseWriter& w, http::Request&, const ClientID&) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteString(R"({"transports":["h2","sse","meek"]})");
}

void handleEcho(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID&) {
  bool buffering;
  {
    std::lock_guard lk(core.mu);
    buffering = core.sw.h2Buffering;
  }
  w.Headers().Set("Content-Type", kOctetStream);
  if (buffering) {
    // A path that buffers request bodies: nothing comes back before the request ends.
    std::string body;
    if (r.body) base::ReadAll(*r.body, body, kMaxEcho);
    w.WriteHeader(200);
    w.WriteString(body);
    return;
  }
  w.WriteHeader(200);
  if (w.Flush() || !r.body) return;
  uint8_t buf[4096];
  for (size_t total = 0; total < kMaxEcho;) {
    base::IOResult n = r.body->Read(base::Bytes(buf, sizeof buf));
    if (n.n > 0 && (w.Write(base::ConstBytes(buf, n.n)).err || w.Flush())) return;
    total += n.n;
    if (n.err) return;
  }
}

void handleH2Tunnel(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  carrierRequest cr;
  if (!parseCarrierRequest(core, w, r, client, false, false, cr)) return;
  std::shared_ptr<HTTPSession> s = cr.session;
  if (r.protoMajor != 2) {
    http::PlainError(w, "the tunnel stream needs HTTP/2", 505);
    return;
  }
  {
    std::unique_lock lk(core.mu);
    if (core.sw.blockH2Tunnel) {
      lk.unlock();
      http::PlainError(w, "forbidden", 403);
      return;
    }
    if (s->state != HTTPSession::State::Registered) {
      lk.unlock();
      http::PlainError(w, "session already streaming", 409);
      return;
    }
    s->state = HTTPSession::State::Running;
    s->carrier = "h2";
  }

  auto stream = std::make_shared<H2StreamConn>(r.body, w);
  // What the multiplexer writes waits behind the 200, which goes once the tunnel is
  // routable.
  auto held = std::make_shared<PrefixedConn>(stream, "", "");
  auto secure = wire::NewSecureConn(held, std::move(s->admission.keys));
  core.RunTunnel(secure, s->admission, client, "h2", [&] {
    w.Headers().Set("Content-Type", kOctetStream);
    w.WriteHeader(200);
    if (base::Error e = w.Flush()) return e;
    {
      std::lock_guard lk(core.mu);
      s->routable = true;
    }
    core.routing.notify_all();
    return held->Release(false);
  });
  stream->Finish();
  {
    std::lock_guard lk(core.mu);
    if (s->state == HTTPSession::State::Running) s->state = HTTPSession::State::Ended;
    s->routable = false;
  }
  core.routing.notify_all();
}

// --- the event-stream and polling carriers ---------------------------------------------

void handleSend(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  carrierRequest cr;
  if (!parseCarrierRequest(core, w, r, client, true, true, cr)) return;
  std::string chunk;
  if (r.body && (base::ReadAll(*r.body, chunk, kMaxChunk + 1) || chunk.size() > kMaxChunk)) {
    http::PlainError(w, "chunk too large or unreadable", 413);
    return;
  }
  bool failAfter = false;
  int failStatus = 0;
  {
    std::lock_guard lk(core.mu);
    Failures& f = core.sw.sendErrors;
    // Each chunk fails once: its retry goes through, so the client's retries suffice.
    if (!chunk.empty() && cr.session->failedAt != cr.off && TakeOne(f.count)) {
      failStatus = f.status;
      failAfter = f.afterTaking;
      cr.session->failedAt = cr.off;
      core.counters.requestsFailed++;
    }
  }
  if (failStatus && !failAfter) {
    http::PlainError(w, "service unavailable", failStatus);
    return;
  }
  // The first chunk of a polling client may come before its first poll.
  std::shared_ptr<HTTPCarrier> carrier = httpCarrier(core, w, cr.session, "");
  if (!carrier) return;
  if (!carrier->Ack(cr.ack)) {
    http::PlainError(w, "ack is past what was sent", 400);
    return;
  }
  HTTPCarrier::Taken t = carrier->Take(cr.off, chunk);
  {
    std::lock_guard lk(core.mu);
    if (!t.ok) {
      core.counters.offsetGaps++;
    } else {
      core.counters.chunks++;
      core.counters.chunkBytes += t.fresh;
      core.counters.repeatedBytes += t.repeated;
      cr.session->chunks++;
      cr.session->repeatedBytes += t.repeated;
    }
  }
  if (!t.ok) {
    // Bytes before off never arrived: the stream cannot go on.
    http::PlainError(w, base::Sprintf("chunk at %d, but only %d bytes were taken", cr.off, t.expected), 409);
    return;
  }
  if (failStatus) {
    http::PlainError(w, "service unavailable", failStatus);
    return;
  }
  w.WriteHeader(204);
}

// What every event stream and poll does first: a failure on purpose, the carrier of its
// kind (started by the first one), the client's ack, and its place as the current
// reader. Null, with the answer sent, when it goes no further.
std::shared_ptr<HTTPCarrier> attachReader(Conduit::Core& core, http::ResponseWriter& w, const carrierRequest& cr,
                                          const std::string& kind, uint64_t& reader) {
  if (failedOnPurpose(core, w, &Switches::readErrors)) return nullptr;
  std::shared_ptr<HTTPCarrier> carrier = httpCarrier(core, w, cr.session, kind);
  if (!carrier) return nullptr;
  if (!carrier->Ack(cr.ack)) {
    http::PlainError(w, "ack is past what was sent", 400);
    return nullptr;
  }
  reader = carrier->Attach();
  std::lock_guard lk(core.mu);
  if (kind == "sse") {
    core.counters.eventStreams++;
    cr.session->streams++;
  } else {
    core.counters.polls++;
    cr.session->polls++;
  }
  return carrier;
}

// Whether a new reader says nothing at all (the "silent_reads" switch).
bool silentRead(Conduit::Core& core) {
  std::lock_guard lk(core.mu);
  if (!TakeOne(core.sw.silentReads)) return false;
  core.counters.silentReads++;
  return true;
}

// Whether a downstream body that has sent written bytes must be cut before n more, and
// if so how many of them still go: the "drop_reads" switch, applied once a body would
// pass after_bytes, at most once for each count a reader starts from, so the client's
// retry from there gets through.
bool cutHere(Conduit::Core& core, HTTPSession& s, uint64_t startAck, int64_t written, size_t n, size_t& keep) {
  std::lock_guard lk(core.mu);
  Cuts& c = core.sw.dropReads;
  if (c.count == 0 || written + static_cast<int64_t>(n) <= c.afterBytes || s.cutAt == startAck) return false;
  TakeOne(c.count);
  s.cutAt = startAck;
  core.counters.readsCut++;
  keep = static_cast<size_t>(std::max<int64_t>(0, c.afterBytes - written));
  return true;
}

void handleStream(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  carrierRequest cr;
  if (!parseCarrierRequest(core, w, r, client, false, true, cr)) return;
  {
    std::unique_lock lk(core.mu);
    if (core.sw.blockEventStreams) {
      lk.unlock();
      // What a proxy that will not pass event streams answers.
      http::PlainError(w, "forbidden", 403);
      return;
    }
  }
  uint64_t reader = 0;
  std::shared_ptr<HTTPCarrier> carrier = attachReader(core, w, cr, "sse", reader);
  if (!carrier) return;
  const bool silent = silentRead(core);
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  if (w.Flush()) return;
  if (silent) {
    carrier->WaitSuperseded(reader);
    return;
  }

  uint64_t pos = cr.ack;
  int64_t written = 0;
  std::string chunk;
  for (;;) {
    std::string text;
    switch (carrier->Wait(reader, pos, kEventKeepAlive, kEventChunk, chunk)) {
      case HTTPCarrier::Next::Data:
        text = "data: " + encoding::Base64Encode(chunk) + "\n\n";
        pos += chunk.size();  // Wait has moved pos to where chunk starts
        break;
      case HTTPCarrier::Next::Idle:
        text = ": keep-alive\n\n";
        break;
      default:
        return;
    }
    if (size_t keep = 0; cutHere(core, *cr.session, cr.ack, written, text.size(), keep)) {
      w.WriteString(std::string_view(text).substr(0, keep));
      w.Flush();
      return;
    }
    if (w.WriteString(text).err || w.Flush()) return;
    written += static_cast<int64_t>(text.size());
  }
}

void handlePoll(Conduit::Core& core, http::ResponseWriter& w, http::Request& r, const ClientID& client) {
  carrierRequest cr;
  if (!parseCarrierRequest(core, w, r, client, false, true, cr)) return;
  uint64_t reader = 0;
  std::shared_ptr<HTTPCarrier> carrier = attachReader(core, w, cr, "meek", reader);
  if (!carrier) return;
  const bool silent = silentRead(core);
  w.Headers().Set("Content-Type", kOctetStream);
  w.Headers().Set("Cache-Control", "no-store");
  if (silent) {
    carrier->WaitSuperseded(reader);
    w.WriteHeader(200);
    return;
  }
  uint64_t pos = cr.ack;
  std::string data;
  switch (carrier->Wait(reader, pos, kPollHold, kMaxPollReply, data)) {
    case HTTPCarrier::Next::Closed:
      http::PlainError(w, std::string(kSessionGone), 404);
      return;
    case HTTPCarrier::Next::Data:
      break;
    default:  // nothing came, or a newer poll took over
      w.WriteHeader(200);
      return;
  }
  if (size_t keep = 0; cutHere(core, *cr.session, cr.ack, 0, data.size(), keep)) {
    // Promised whole, cut short: the client must drop it and ask again.
    w.Headers().Set("Content-Length", std::to_string(data.size()));
    w.WriteHeader(200);
    w.WriteString(std::string_view(data).substr(0, keep));
    return;
  }
  w.WriteHeader(200);
  w.WriteString(data);
}

}  // namespace

std::string_view HTTPSessionStateName(HTTPSession::State s) {
  switch (s) {
    case HTTPSession::State::Registered: return "registered";
    case HTTPSession::State::Running: return "running";
    case HTTPSession::State::Released: return "released";
    case HTTPSession::State::Ended: return "ended";
  }
  return "";
}

bool Conduit::Core::HostnameInUseLocked(const std::string& hostname, const HTTPSession* except) const {
  if (auto it = tunnels.find(hostname); it != tunnels.end() && !it->second->session->IsClosed()) return true;
  for (const auto& [sid, s] : sessions) {
    if (s.get() == except || s->admission.hostname != hostname) continue;
    if (s->state == HTTPSession::State::Registered || s->state == HTTPSession::State::Running) return true;
  }
  return false;
}

std::shared_ptr<Tunnel> Conduit::Core::LookupOrWait(const std::string& hostname) {
  if (auto t = Lookup(hostname)) return t;
  auto starting = [&] {
    for (const auto& [sid, s] : sessions)
      if (s->admission.hostname == hostname && !s->routable &&
          (s->state == HTTPSession::State::Registered || s->state == HTTPSession::State::Running))
        return true;
    return false;
  };
  auto routed = [&] {
    auto it = tunnels.find(hostname);
    return it != tunnels.end() && !it->second->session->IsClosed();
  };
  {
    std::unique_lock lk(mu);
    routing.wait_for(lk, kCarrierWait, [&] { return stopped || routed() || !starting(); });
  }
  return Lookup(hostname);
}

void AddHTTPSRoutes(Conduit::Core& core) {
  Conduit::Core* self = &core;
  auto route = [self](void (*fn)(Conduit::Core&, http::ResponseWriter&, http::Request&, const ClientID&)) {
    return [self, fn](http::ResponseWriter& w, http::Request& r, const ClientID& c) { fn(*self, w, r, c); };
  };
  core.router.Handle("POST", "/api/tunnel/register", route(handleRegister));
  core.router.Handle("DELETE", "/api/tunnel/register", route(handleRelease));
  core.router.Handle("GET", "/api/tunnel/transports", route(handleTransports));
  core.router.Handle("POST", "/api/tunnel/echo", route(handleEcho));
  core.router.Handle("POST", "/api/tunnel/h2", route(handleH2Tunnel));
  core.router.Handle("POST", "/api/tunnel/send", route(handleSend));
  core.router.Handle("GET", "/api/tunnel/stream", route(handleStream));
  core.router.Handle("GET", "/api/tunnel/poll", route(handlePoll));
}

}  // namespace testconduit
