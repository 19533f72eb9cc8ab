/*
 * Client::Do takes a request through the dial, an optional CONNECT tunnel, an optional TLS
 * handshake and then RoundTrip, with conn replaced as layers are added. RoundTrip writes the
 * request, reads the response header and gives the connection to a ConnBody, so it stays open for
 * as long as the caller reads the body. One deadline, fixed before the dial, bounds all these
 * stages; a shorter header limit replaces it only while the response header is awaited.
 */
#include "platform/http/client.h"

#include <atomic>
#include <cstring>

#include "platform/base/format.h"
#include "platform/encoding/base64.h"
#include "platform/http/reader.h"
#include "platform/http/writer.h"
#include "platform/net/tcp.h"
#include "platform/net/wrappedconn.h"

namespace http {

namespace {

using base::Error;

// A connection whose first reads return bytes already taken from it.
class PrefixConn : public net::WrappedConn {
 public:
  PrefixConn(net::ConnPtr c, std::string prefix) : WrappedConn(std::move(c)), prefix_(std::move(prefix)) {}
  // Serves prefix bytes alone, even when p has room for more, so a read never blocks on the
  // connection while some are left. A prefix of 5 bytes read with a 3-byte buffer gives 3, then 2,
  // and then the connection's own data.
  base::IOResult Read(base::Bytes p) override {
    if (off_ < prefix_.size()) {
      size_t n = std::min(p.size(), prefix_.size() - off_);
      std::memcpy(p.data(), prefix_.data() + off_, n);
      off_ += n;
      return {n, {}};
    }
    return Inner().Read(p);
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
};

// The response body of a client exchange: owns the connection and its read buffer.
class ConnBody : public Body {
 public:
  ConnBody(net::ConnPtr conn, std::unique_ptr<base::BufferedReader> br)
      : conn_(std::move(conn)), br_(std::move(br)) {}
  ~ConnBody() override {
    // The inner body reads through *br_, which reads from conn_, so it goes first, while both
    // still exist.
    inner_.reset();
    Close();
  }
  void SetInner(BodyPtr inner) { inner_ = std::move(inner); }
  base::IOResult Read(base::Bytes p) override {
    if (closed_) return {0, net::ErrClosed()};
    return inner_->Read(p);
  }
  // May come from another task while Read blocks: closing the connection ends that Read.
  Error Close() override {
    // The exchange lets just one caller close the connection; later calls, the destructor's
    // included, return no error.
    if (closed_.exchange(true)) return {};
    return conn_->Close();
  }

 private:
  net::ConnPtr conn_;
  std::unique_ptr<base::BufferedReader> br_;
  BodyPtr inner_;  // reads from *br_
  std::atomic<bool> closed_{false};
};

std::string ProxyAuthorization(const URL& proxy) {
  // An empty result tells both callers to send no Proxy-Authorization field.
  if (!proxy.hasUser) return {};
  return "Basic " + encoding::Base64Encode(proxy.user + ":" + proxy.password);
}

// Notes whether a write to the connection itself failed.
class WatchedWriter : public base::Writer {
 public:
  explicit WatchedWriter(base::Writer& w) : w_(w) {}
  base::IOResult Write(base::ConstBytes p) override {
    base::IOResult r = w_.Write(p);
    // Stays set after the first failure. An error from WriteRequest with this still false came
    // from our own side, such as the body's reader, and RoundTrip treats the two differently.
    if (r.err) failed = true;
    return r;
  }
  bool failed = false;

 private:
  base::Writer& w_;
};

// A default Deadline means no limit, so it never counts as passed.
bool Passed(net::Deadline d) { return d != net::Deadline{} && net::Clock::now() >= d; }

// Opens a tunnel to target through an http proxy.
base::Result<net::ConnPtr> Connect(net::ConnPtr conn, const URL& proxy, const std::string& target,
                                  net::Deadline deadline) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (std::string auth = ProxyAuthorization(proxy); !auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
  head += "\r\n";
  if (base::IOResult w = base::WriteString(*conn, head); w.err) return base::Errorf("write CONNECT: %w", w.err);
  base::BufferedReader br(*conn);
  auto resp = ReadResponse(br, "CONNECT", ReadLimits{64 * 1024});
  if (resp.err) {
    if (base::IsTimeout(resp.err) && Passed(deadline))
      return base::MakeError<TimeoutError>("client timeout exceeded", resp.err);
    return base::Errorf("read CONNECT response: %w", resp.err);
  }
  if (resp.value.statusCode < 200 || resp.value.statusCode >= 300)
    return base::Errorf("%s refused CONNECT to %s: %s", proxy.HostPort(), target, resp.value.status);
  // br may have read beyond the proxy's header and is destroyed on return; without this copy the
  // TLS handshake that follows would miss its first bytes.
  size_t extra = br.Buffered();
  if (extra == 0) return conn;
  // Bytes the far side sent right behind the proxy's answer belong to the tunnel.
  std::string prefix(extra, '\0');
  br.Read(base::Bytes(reinterpret_cast<uint8_t*>(prefix.data()), extra));
  return net::ConnPtr(std::make_shared<PrefixConn>(std::move(conn), std::move(prefix)));
}

// Works on a copy, so the client's stored options stay unchanged. Other ALPN names are dropped
// because the server could pick a protocol this client doesn't speak: {"h2", "http/1.1"} becomes
// {"http/1.1"}, and {"h2"} becomes an empty list.
net::TLSConfig ClientTLSConfig(const net::TLSConfig& base, const URL& u) {
  net::TLSConfig cfg = base;
  if (cfg.serverName.empty()) cfg.serverName = u.host;
  bool http11 = false;
  for (const std::string& p : cfg.nextProtos) http11 = http11 || p == "http/1.1";
  cfg.nextProtos.clear();
  if (http11) cfg.nextProtos.push_back("http/1.1");
  return cfg;
}

}  // namespace

base::Result<Response> RoundTrip(net::ConnPtr conn, const Request& req, const RoundTripOptions& opts) {
  auto fail = [&](Error e) {
    conn->Close();
    return base::Result<Response>(std::move(e));
  };
  if (opts.deadline != net::Deadline{}) conn->SetDeadline(opts.deadline);
  WatchedWriter ww(*conn);
  Error writeErr = WriteRequest(ww, req, opts.absoluteTarget);
  // A failure of our side (a bad header, the body's own reader) ends the exchange; a
  // failed write to the peer may mean it answered early and closed, so look for that.
  if (writeErr && !ww.failed) return fail(base::Errorf("write request: %w", writeErr));

  net::Deadline headerDeadline = opts.deadline;
  bool headerLimit = false;
  if (opts.responseHeaderTimeout.count() > 0) {
    net::Deadline d = net::After(opts.responseHeaderTimeout);
    // The header limit applies only when it ends sooner. With 10 s left overall and a limit of 3
    // s, reads stop after 3 s and the error names the response headers; with 2 s left, the overall
    // deadline stays and headerLimit remains false.
    if (headerDeadline == net::Deadline{} || d < headerDeadline) {
      headerDeadline = d;
      headerLimit = true;
    }
  }
  if (headerLimit) conn->SetReadDeadline(headerDeadline);

  // On the heap because the response body keeps reading from this buffer after the function
  // returns; moving the pointer leaves its address unchanged.
  auto br = std::make_unique<base::BufferedReader>(*conn);
  // The method is needed because a response to HEAD has no body, whatever its header fields say.
  auto resp = ReadResponse(*br, req.method.empty() ? std::string_view("GET") : std::string_view(req.method));
  if (resp.err) {
    // A server may answer and close before taking the whole body; without an answer the
    // write failure is what went wrong.
    if (writeErr) return fail(base::Errorf("write request: %w", writeErr));
    if (base::IsTimeout(resp.err)) {
      if (headerLimit && Passed(headerDeadline))
        return fail(base::Errorf("read response: %w",
                                base::MakeError<TimeoutError>("timeout awaiting response headers", resp.err)));
      if (Passed(opts.deadline))
        return fail(
            base::Errorf("read response: %w", base::MakeError<TimeoutError>("client timeout exceeded", resp.err)));
    }
    return fail(base::Errorf("read response: %w", resp.err));
  }
  // Back to the overall limit, or to none, so that the header limit doesn't cut off a slow body.
  if (headerLimit) conn->SetReadDeadline(opts.deadline);
  // The request was not fully sent, so the connection can't carry another one.
  if (writeErr) resp.value.close = true;

  auto body = std::make_unique<ConnBody>(conn, std::move(br));
  body->SetInner(std::move(resp.value.body));
  resp.value.body = std::move(body);
  return resp;
}

base::Result<Response> Client::Do(Request req) const {
  // A reference into req, so req must not be moved from while u is in use.
  const URL& u = req.url;
  std::string what = (req.method.empty() ? std::string("GET") : req.method) + " " + u.Redacted();
  auto fail = [&](Error e) { return base::Result<Response>(net::CallFailed("http call", base::Errorf("%s: %w", what, e))); };
  if (u.scheme != "http" && u.scheme != "https") return fail(base::Errorf("unsupported protocol scheme %q", u.scheme));
  if (u.host.empty()) return fail(base::New("no host in request URL"));
  bool tls = u.scheme == "https";

  // An absolute time, so the stages share one budget: with a timeout of 10 s, a dial that takes 4
  // s leaves 6 s for the rest.
  net::Deadline deadline{};
  if (opts_.timeout.count() > 0) deadline = net::After(opts_.timeout);

  std::optional<URL> proxy;
  if (opts_.proxy) {
    auto p = opts_.proxy->ProxyFor(u);
    if (p.err) return fail(base::Errorf("proxy: %w", p.err));
    proxy = std::move(p.value);
  }

  std::string addr = proxy ? proxy->DialAddr() : u.DialAddr();
  auto dialed = deadline != net::Deadline{} ? net::DialTCPDeadline(addr, deadline) : net::DialTCP(addr);
  if (dialed.err) {
    if (proxy) return fail(base::Errorf("proxy: %w", dialed.err));
    return fail(dialed.err);
  }
  net::ConnPtr conn = std::move(dialed.value);
  if (deadline != net::Deadline{}) conn->SetDeadline(deadline);

  // Only https needs a tunnel; plain http goes to the proxy as an ordinary request with the whole
  // URL on its request line.
  if (proxy && tls) {
    // Connect doesn't close the connection when it fails, so conn is kept here to be closed below.
    auto tunnel = Connect(conn, *proxy, u.DialAddr(), deadline);
    if (tunnel.err) {
      conn->Close();
      return fail(base::Errorf("proxy: %w", tunnel.err));
    }
    conn = std::move(tunnel.value);
  }

  std::optional<net::TLSState> state;
  if (tls) {
    net::TLSConnPtr tc = net::TLSClient(conn, ClientTLSConfig(opts_.tls, u), u.DialAddr());
    if (Error e = tc->Handshake()) {
      tc->Close();
      if (base::IsTimeout(e) && Passed(deadline))
        e = base::MakeError<TimeoutError>("client timeout exceeded", e);
      return fail(base::Errorf("TLS handshake: %w", e));
    }
    // Read while the TLS type is still at hand; conn is a plain connection from here on.
    state = tc->State();
    conn = tc;
  }

  req.close = true;  // one request per connection
  RoundTripOptions rt;
  rt.deadline = deadline;
  rt.responseHeaderTimeout = opts_.responseHeaderTimeout;
  if (proxy && !tls) {
    rt.absoluteTarget = true;
    // Only for plain http. With a tunnel the credentials go in the CONNECT request, so the target
    // server doesn't receive them.
    if (std::string auth = ProxyAuthorization(*proxy); !auth.empty()) req.header.Set("Proxy-Authorization", auth);
  }
  auto resp = RoundTrip(std::move(conn), req, rt);
  if (resp.err) return fail(resp.err);
  resp.value.tls = std::move(state);
  return resp;
}

base::Result<Response> Client::Get(std::string_view url) const {
  auto req = NewRequest("GET", url);
  // A URL that can't be parsed fails here, without the method and URL that Do puts before its
  // errors.
  if (req.err) return req.err;
  return Do(std::move(req.value));
}

base::Result<Response> Client::Post(std::string_view url, std::string_view contentType, std::string body) const {
  auto req = NewRequest("POST", url, std::move(body));
  if (req.err) return req.err;
  if (!contentType.empty()) req.value.header.Set("Content-Type", contentType);
  return Do(std::move(req.value));
}

base::Result<Response> Client::PostForm(std::string_view url, const Values& form) const {
  return Post(url, "application/x-www-form-urlencoded", form.Encode());
}

}  // namespace http
