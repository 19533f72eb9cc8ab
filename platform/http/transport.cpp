/*
 * Sends HTTP calls over shared HTTP/2 connections or single-use HTTP/1.1 ones. Do and Open check
 * the URL, then ask Pick for a connection; Pick reuses a live HTTP/2 one, waits for a dial under
 * way, or runs Dial itself, and the protocol agreed in the TLS handshake decides which kind comes
 * back. An HTTP/1.1 connection belongs to one response, while an HTTP/2 one stays in State for
 * later calls. During a handshake or an HTTP/1.1 exchange, cancelling closes the connection under
 * the blocked call, and the resulting I/O error is reported as ErrCanceled.
 */
#include "platform/http/transport.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/h2client.h"
#include "platform/net/tcp.h"

namespace http {

using base::Error;

const Error& ErrDuplexNeedsHTTP2() {
  static const Error& e = Sentinel(base::New("http: full-duplex request needs HTTP/2"));
  return e;
}

// mu guards conns, dialing and http1. opts is set once by the constructor and then read without
// the lock.
struct Transport::State {
  TransportOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  // One HTTP/2 connection per server address.
  std::map<std::string, std::shared_ptr<H2ClientConn>> conns;
  // Addresses with a dial under way: other requests wait for it rather than dial too.
  std::set<std::string> dialing;
  // Addresses whose last handshake chose HTTP/1.1: their requests dial at once.
  std::set<std::string> http1;
};

namespace {

// A connection for one exchange: a shared HTTP/2 one, or an HTTP/1.1 one of its own.
struct Picked {
  // Exactly one of h2 and h1 is set; callers branch on h2.
  std::shared_ptr<H2ClientConn> h2;
  net::ConnPtr h1;
  std::optional<net::TLSState> tls;
};

// Deadline{} means no limit, so it is handled before std::min, which would take it for a real
// point in time.
net::Deadline Earlier(net::Deadline a, net::Deadline b) {
  if (a == net::Deadline{}) return b;
  if (b == net::Deadline{}) return a;
  return std::min(a, b);
}

// Closes a connection when the call is canceled, while the hook is held.
uint64_t CloseOnCancel(const CallOptions& call, const net::ConnPtr& conn) {
  if (!call.cancel) return 0;
  // The hook holds a weak reference, so a long-lived canceller does not keep a finished connection
  // open.
  std::weak_ptr<net::Conn> weak = conn;
  return call.cancel->Add([weak] {
    if (auto c = weak.lock()) c->Close();
  });
}

// An HTTP/1.1 response body that stops watching the canceller when it closes.
class WatchedBody final : public Body {
 public:
  WatchedBody(BodyPtr inner, std::shared_ptr<Canceller> cancel, uint64_t hook)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), hook_(hook) {}
  ~WatchedBody() override { Close(); }
  base::IOResult Read(base::Bytes p) override {
    base::IOResult r = inner_->Read(p);
    // A cancel shows up here as a read error on the closed connection. End of file is passed on
    // unchanged, since the body was complete by then.
    if (r.err && r.err != base::ErrEOF() && cancel_->Cancelled()) r.err = ErrCanceled();
    return r;
  }
  Error Close() override {
    cancel_->Remove(hook_);
    return inner_->Close();
  }

 private:
  BodyPtr inner_;
  // Not null: DoHTTP1 wraps a body only when the call has a canceller.
  std::shared_ptr<Canceller> cancel_;
  uint64_t hook_;
};

base::Result<Picked> Dial(const TransportOptions& o, const URL& u, const CallOptions& call) {
  std::string addr = u.DialAddr();
  net::Deadline d = call.deadline;
  // One deadline covers both connect and handshake: with 10 s left on the call and a dialTimeout
  // of 30 s, both together get 10 s.
  if (o.dialTimeout.count() > 0) d = Earlier(d, net::After(o.dialTimeout));
  auto dialed = d != net::Deadline{} ? net::DialTCPDeadline(addr, d) : net::DialTCP(addr);
  if (dialed.err) return dialed.err;
  net::ConnPtr raw = std::move(dialed.value);
  if (u.scheme != "https") return Picked{nullptr, raw, std::nullopt};

  // Works on a copy, because the protocols and server name are filled in per dial and the options
  // are shared by concurrent calls.
  net::TLSConfig cfg = o.tls;
  cfg.nextProtos = o.attemptHTTP2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  if (cfg.serverName.empty()) cfg.serverName = u.host;
  net::TLSConnPtr tc = net::TLSClient(raw, cfg, addr);
  uint64_t hook = CloseOnCancel(call, raw);
  if (d != net::Deadline{}) tc->SetDeadline(d);
  Error hs = tc->Handshake();
  if (call.cancel) call.cancel->Remove(hook);
  if (hs) {
    tc->Close();
    if (call.cancel && call.cancel->Cancelled()) return ErrCanceled();
    return base::Errorf("TLS handshake: %w", hs);
  }
  // The dial limit must not cut off the exchange that follows, or a shared connection used by
  // later calls.
  tc->SetDeadline({});
  net::TLSState state = tc->State();
  if (state.alpn != "h2") return Picked{nullptr, tc, state};
  H2ClientOptions ho;
  ho.streamWindow = o.streamWindow;
  ho.responseHeaderTimeout = o.responseHeaderTimeout;
  auto c = H2ClientConn::New(tc, state, ho);
  if (c.err) return c.err;
  return Picked{c.value, nullptr, state};
}

// Keeps to one dial at a time per address until the protocol is known. Waiters look again from the
// top after each wake-up: they find the new HTTP/2 connection, learn that the server speaks
// HTTP/1.1, or, if the dial failed, one of them dials next.
base::Result<Picked> Pick(Transport::State& st, const URL& u, const CallOptions& call) {
  if (u.scheme != "https" || !st.opts.attemptHTTP2) return Dial(st.opts, u, call);
  std::string key = u.DialAddr();
  std::unique_lock lk(st.mu);
  for (;;) {
    auto it = st.conns.find(key);
    if (it != st.conns.end()) {
      if (it->second->CanTakeRequest()) return Picked{it->second, nullptr, std::nullopt};
      // Only the map's reference is dropped; exchanges still running on the connection hold their
      // own.
      st.conns.erase(it);
    }
    if (!st.dialing.count(key) || st.http1.count(key)) break;
    if (call.deadline == net::Deadline{}) {
      st.cv.wait(lk);
    } else if (st.cv.wait_until(lk, call.deadline) == std::cv_status::timeout) {
      return base::MakeError<TimeoutError>("client timeout exceeded", net::ErrDeadlineExceeded());
    }
  }
  // For a known HTTP/1.1 address several calls may dial at once. Only the one that made the entry
  // removes it, so a faster dial does not clear another's mark.
  bool mine = st.dialing.insert(key).second;
  // Dialing happens without the lock, so calls to other addresses are not held up by a slow
  // connect.
  lk.unlock();
  auto r = Dial(st.opts, u, call);
  lk.lock();
  if (mine) st.dialing.erase(key);
  if (!r.err) {
    if (r.value.h2) {
      st.conns[key] = r.value.h2;
      st.http1.erase(key);
    } else {
      st.http1.insert(key);
    }
  }
  // Signalled after a failure too, or waiters without a deadline would sleep on. All are woken
  // because the condition variable serves every address.
  st.cv.notify_all();
  return r;
}

base::Result<Response> DoHTTP1(const TransportOptions& o, Picked c, Request req, const CallOptions& call) {
  req.close = true;
  // Registered before c.h1 is moved into RoundTrip, after which there would be no connection to
  // watch.
  uint64_t hook = CloseOnCancel(call, c.h1);
  RoundTripOptions rt;
  rt.deadline = call.deadline;
  rt.responseHeaderTimeout = o.responseHeaderTimeout;
  auto resp = RoundTrip(std::move(c.h1), req, rt);
  if (resp.err) {
    if (call.cancel) {
      call.cancel->Remove(hook);
      if (call.cancel->Cancelled()) return ErrCanceled();
    }
    return resp.err;
  }
  resp.value.tls = std::move(c.tls);
  // The hook passes to the body, so a cancel still interrupts a response that is being streamed.
  if (call.cancel) resp.value.body = std::make_unique<WatchedBody>(std::move(resp.value.body), call.cancel, hook);
  return resp;
}

Error CheckURL(const URL& u) {
  if (u.scheme != "http" && u.scheme != "https") return base::Errorf("unsupported protocol scheme %q", u.scheme);
  if (u.host.empty()) return base::New("no host in request URL");
  return {};
}

std::string What(const Request& req) {
  return (req.method.empty() ? std::string("GET") : req.method) + " " + req.url.Redacted();
}

}  // namespace

Transport::Transport(TransportOptions opts) : st_(std::make_shared<State>()) { st_->opts = std::move(opts); }

Transport::~Transport() = default;

const TransportOptions& Transport::Options() const { return st_->opts; }

base::Result<Response> Transport::Do(Request req, const CallOptions& call) {
  auto fail = [&](Error e) {
    return base::Result<Response>(net::CallFailed("http call", base::Errorf("%s: %w", What(req), e)));
  };
  if (Error e = CheckURL(req.url)) return fail(e);
  if (call.cancel && call.cancel->Cancelled()) return fail(ErrCanceled());
  for (int attempt = 0;; ++attempt) {
    auto c = Pick(*st_, req.url, call);
    if (c.err) return fail(c.err);
    if (!c.value.h2) {
      auto r = DoHTTP1(st_->opts, std::move(c.value), req, call);
      if (r.err) return fail(r.err);
      return r;
    }
    auto r = c.value.h2->Do(req, call);
    // A connection that ended before the request could start: no byte went out.
    if (r.err && attempt == 0 && base::Is(r.err, ErrH2ConnUnusable())) continue;
    if (r.err) r.err = net::CallFailed("http call", r.err);
    return r;
  }
}

base::Result<ExchangePtr> Transport::Open(Request req, const CallOptions& call) {
  auto fail = [&](Error e) {
    return base::Result<ExchangePtr>(net::CallFailed("http call", base::Errorf("%s: %w", What(req), e)));
  };
  if (Error e = CheckURL(req.url)) return fail(e);
  if (req.url.scheme != "https" || !st_->opts.attemptHTTP2) return fail(ErrDuplexNeedsHTTP2());
  if (call.cancel && call.cancel->Cancelled()) return fail(ErrCanceled());
  for (int attempt = 0;; ++attempt) {
    auto c = Pick(*st_, req.url, call);
    if (c.err) return fail(c.err);
    if (!c.value.h2) {
      // The dial has shown that the server speaks only HTTP/1.1, and nothing else would use this
      // connection.
      c.value.h1->Close();
      return fail(ErrDuplexNeedsHTTP2());
    }
    auto r = c.value.h2->Open(req, call);
    if (r.err && attempt == 0 && base::Is(r.err, ErrH2ConnUnusable())) continue;
    if (r.err) r.err = net::CallFailed("http call", r.err);
    return r;
  }
}

base::Result<Response> Transport::Get(std::string_view url, const CallOptions& call) {
  auto req = NewRequest("GET", url);
  if (req.err) return req.err;
  return Do(std::move(req.value), call);
}

base::Result<Response> Transport::Post(std::string_view url, std::string_view contentType, std::string body,
                                      const CallOptions& call) {
  auto req = NewRequest("POST", url, std::move(body));
  if (req.err) return req.err;
  if (!contentType.empty()) req.value.header.Set("Content-Type", contentType);
  return Do(std::move(req.value), call);
}

}  // namespace http
