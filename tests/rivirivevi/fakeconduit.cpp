/*
 * Plays the server end of a tunnel over real TLS on loopback, following a script set by the test.
 * An accept task gives each connection its own task running serve, which reads one request,
 * records it and answers according to the current Reply. A successful upgrade turns the connection
 * into a multiplexer session, which the test collects with NextSession. One mutex guards the
 * reply, the records and the lists of sessions, connections and tasks; the destructor closes what
 * the tasks may be blocked on before it joins them.
 */
#include "tests/rivirivevi/fakeconduit.h"

#include <chrono>

#include "platform/http/header.h"
#include "platform/http/message.h"
#include "platform/http/reader.h"
#include "platform/net/wrappedconn.h"
#include "tests/platform/net/testpki.h"
#include "wire/conn.h"
#include "wire/crypto.h"
#include "wire/proto.h"
#include "wire/server.h"
#include "wire/tlspolicy.h"

namespace tunneltest {

namespace {

// Puts bytes in front of the first write, so a reply and the frame behind it leave in one
// TLS record.
class prefixConn : public net::WrappedConn {
 public:
  prefixConn(net::ConnPtr inner, std::string prefix) : WrappedConn(std::move(inner)), prefix_(std::move(prefix)) {}
  base::IOResult Write(base::ConstBytes p) override {
    std::string pending;
    {
      std::lock_guard lk(mu_);
      // The swap hands the prefix to exactly one writer; a later or concurrent one finds it empty.
      // The lock is dropped before the network write.
      pending.swap(prefix_);
    }
    if (pending.empty()) return Inner().Write(p);
    pending.append(reinterpret_cast<const char*>(p.data()), p.size());
    base::IOResult r = base::WriteString(Inner(), pending);
    if (r.err) return {0, r.err};
    // Reports the caller's bytes alone. With a prefix of 80 bytes and a frame of 20, 100 bytes
    // leave but the result is 20; a larger count than was passed in would confuse the caller.
    return {p.size(), {}};
  }

 private:
  std::mutex mu_;
  std::string prefix_;
};

net::TLSConfig serverTLS() {
  const auto& pki = testpki::Get();
  net::TLSConfig cfg;
  cfg.certificates = {pki.ecdsaLeaf.AsCertificate()};
  cfg.clientCAs = pki.roots;
  cfg.requireClientCert = true;
  cfg.minVersion = net::kTLS13;
  // The only group on offer, so a client without it fails the handshake.
  cfg.groups = {std::string(wire::kGroupNameX25519MLKEM768)};
  return cfg;
}

std::string statusLine(const Reply& r) {
  std::string reason = r.reason.empty() ? std::string(http::StatusText(r.status)) : r.reason;
  return "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
}

}  // namespace

net::TLSConfig ClientTLS() {
  const auto& pki = testpki::Get();
  net::TLSConfig cfg;
  cfg.roots = pki.roots;
  cfg.certificates = {pki.clientLeaf.AsCertificate()};
  wire::ApplyTLSPolicy(cfg);
  return cfg;
}

std::string Received::Header(const std::string& name) const {
  // Rebuilt for each lookup, so names match by the rules of http::Header while the list keeps the
  // order of arrival.
  http::Header h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  return h.Get(name);
}

FakeConduit::FakeConduit() {
  // Port 0 lets the system pick a free port, so several fakes can run at once; the real address is
  // read back below.
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  if (err) std::abort();
  listener_ = std::move(l);
  addr_ = listener_->Addr();
  acceptTask_ = os::Spawn("fake-conduit", [this] {
    for (;;) {
      auto [conn, err] = listener_->Accept();
      // Closing the listener in the destructor makes Accept fail, which ends this loop.
      if (err) return;
      std::lock_guard lk(mu_);
      if (stopped_) {
        conn->Close();
        return;
      }
      conns_.push_back(conn);
      tasks_.push_back(os::Spawn("fake-conn", [this, conn] { serve(conn); }));
    }
  });
}

FakeConduit::~FakeConduit() {
  // The accept task must be finished before the lists are swept, or a late connection could be
  // added after the sweep and its task left unjoined.
  listener_->Close();
  acceptTask_.Join();
  std::vector<os::Task> tasks;
  std::vector<mux::SessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& c : conns_) c->Close();
    // Moved out so that joining happens without the lock: serve takes the same mutex, and a join
    // under it could deadlock.
    tasks.swap(tasks_);
    sessions.swap(allSessions_);
    sessions_.clear();
  }
  for (auto& s : sessions) s->Close();
  for (auto& t : tasks) t.Join();
}

void FakeConduit::SetReply(Reply r) {
  std::lock_guard lk(mu_);
  reply_ = std::move(r);
}

std::vector<Received> FakeConduit::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

mux::SessionPtr FakeConduit::NextSession() {
  std::unique_lock lk(mu_);
  // Sessions are handed out in the order they were queued. The predicate also covers one that
  // arrived before this call, whose notification has already passed.
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !sessions_.empty(); })) return nullptr;
  mux::SessionPtr s = sessions_.front();
  sessions_.erase(sessions_.begin());
  return s;
}

void FakeConduit::serve(net::ConnPtr raw) {
  ++connections_;
  net::TLSConnPtr tls = net::TLSServer(raw, serverTLS());
  {
    std::lock_guard lk(mu_);
    conns_.push_back(tls);
  }
  auto br = std::make_unique<base::BufferedReader>(*tls);
  auto [req, err] = http::ReadRequest(*br);
  if (err) {
    tls->Close();
    return;
  }
  Received rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.host = req.host;
  for (const auto& f : req.header.Fields()) rec.headers.emplace_back(f.name, f.value);
  if (req.body) base::ReadAll(*req.body, rec.body);
  Reply reply;
  {
    // The reply is copied in the same step that records the request, so a later SetReply affects
    // later requests but not this one.
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    reply = reply_;
  }

  // Deregistration comes before the script, so it succeeds whatever reply the test has set.
  if (rec.method == "DELETE") {
    base::WriteString(*tls, "HTTP/1.1 204 No Content\r\n\r\n");
    tls->Close();
    return;
  }
  if (reply.silent) {
    // Hold the connection until the client gives up (or the fake stops).
    uint8_t b[1];
    tls->Read(base::Bytes(b, 1));
    tls->Close();
    return;
  }
  if (reply.hangUp) {
    tls->Close();
    return;
  }
  if (!reply.raw.empty()) {
    base::WriteString(*tls, reply.raw);
    tls->Close();
    return;
  }

  std::string head = statusLine(reply);
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (reply.status != 101) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    base::WriteString(*tls, head);
    tls->Close();
    return;
  }

  wire::SessionKeys keys;
  if (reply.handshake) {
    auto [regReq, uerr] = wire::RegisterRequest::Unmarshal(rec.body);
    auto [kx, kerr] = wire::AnswerClientShare(regReq.ClientPub, testpki::Get().ecdsaLeaf.AsCertificate());
    if (uerr || kerr) {
      tls->Close();
      return;
    }
    // The handshake lines belong to the response head, so they have to go in before the blank line
    // added below. The keys are kept for the encrypted layer.
    head += kx.handshake.HeaderLines();
    keys = std::move(kx.keys);
  }
  head += "Connection: Upgrade\r\nUpgrade: tunnel\r\n\r\n";
  if (!reply.handshake) {
    base::WriteString(*tls, head);
    // The client refuses an unencrypted tunnel and hangs up.
    uint8_t b[1];
    tls->Read(base::Bytes(b, 1));
    tls->Close();
    return;
  }

  // The reader may already hold bytes the client sent right behind its request. Handing it over
  // lets the tunnel read those first instead of losing them.
  net::ConnPtr carrier = wire::NewBufferedConn(tls, std::move(br));
  // In the coalesced case the head waits inside prefixConn and leaves with the multiplexer's first
  // write. Otherwise it is written now, because no frame may go out before the response.
  if (reply.coalesceFirstFrame) carrier = std::make_shared<prefixConn>(carrier, head);
  else base::WriteString(*tls, head);
  auto [session, merr] = mux::Server(wire::NewSecureConn(carrier, std::move(keys)));
  if (merr) {
    tls->Close();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // NextSession removes entries from the first list; the second keeps them, so the destructor
    // also closes sessions a test has taken.
    sessions_.push_back(session);
    allSessions_.push_back(session);
  }
  cv_.notify_all();
}

}  // namespace tunneltest
