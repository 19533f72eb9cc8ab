#include "platform/http/server.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/base/format.h"
#include "platform/http/h2server.h"
#include "platform/http/httptime.h"
#include "platform/http/reader.h"
#include "platform/http/writer.h"
#include "platform/os/taskgroup.h"

namespace http {

using base::Error;

const Error& ErrServerClosed() {
  static const Error& e = Sentinel(base::New("http: Server closed"));
  return e;
}
const Error& ErrHijacked() {
  static const Error& e = Sentinel(base::New("http: connection has been hijacked"));
  return e;
}
const Error& ErrBodyNotAllowed() {
  static const Error& e = Sentinel(base::New("http: request method or response status code does not allow body"));
  return e;
}
const Error& ErrContentLength() {
  static const Error& e = Sentinel(base::New("http: wrote more than the declared Content-Length"));
  return e;
}
const Error& ErrAborted() {
  static const Error& e = Sentinel(base::New("http: reply aborted by the handler"));
  return e;
}

void PlainError(ResponseWriter& w, std::string_view text, int statusCode) {
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(statusCode);
  std::string body(text);
  body += '\n';
  w.WriteString(body);
}

struct Server::State {
  HandlerFunc handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool shutdown = false;  // set once: no new connections, no further requests
  std::vector<std::shared_ptr<net::Listener>> listeners;
  struct Tracked {
    net::ConnPtr raw;
    bool idle = true;  // waiting for the first byte of a request
  };
  std::map<uint64_t, Tracked> conns;  // connections the server still owns
  // Hijacked connections whose tasks still run: left alone until the server is destroyed.
  std::map<uint64_t, net::ConnPtr> hijacked;
  uint64_t nextId = 0;
  // One task per connection. An entry leaves conns (or hijacked) only once its task is
  // completely done, TLS teardown included, so waiting for an empty set is waiting for
  // the tasks themselves.
  os::TaskGroup tasks;

  void Log(const std::string& msg) {
    if (opts.errorLog) opts.errorLog(msg);
  }
  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shutdown;
  }
  // Marks the connection idle; false when the server is stopping and it should end.
  bool MarkIdle(uint64_t id) {
    std::lock_guard lk(mu);
    if (shutdown) return false;
    conns[id].idle = true;
    return true;
  }
  void MarkActive(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.idle = false;
  }
  // The handler took the connection over: Shutdown and Close no longer count it.
  void Forget(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    hijacked.emplace(id, it->second.raw);
    conns.erase(it);
    cv.notify_all();
  }
  // The connection's task has ended. Notified under the lock: a waiter that sees the set
  // empty may destroy the state at once.
  void Ended(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    hijacked.erase(id);
    cv.notify_all();
  }
};

namespace {

constexpr size_t kWriteBuffer = 4096;
// Unread request body beyond this is not drained for keep-alive; the connection closes.
constexpr int64_t kMaxDrain = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool TemporaryAcceptError(const Error& err) {
  const auto* s = base::As<base::SyscallError>(err);
  if (!s) return false;
  switch (s->code()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

// One connection's transport, shared by its response writer and its request body.
struct ConnCtx {
  net::ConnPtr raw;   // what Shutdown closes
  net::ConnPtr conn;  // raw, or the TLS layer over it
  std::unique_ptr<base::BufferedReader> br;
  std::mutex writeMu;       // the handler and a task reading the body may both write
  bool headerSent = false;  // under writeMu
  bool hijacked = false;

  Error Send(std::string_view bytes) {
    std::lock_guard lk(writeMu);
    return base::WriteString(*conn, bytes).err;
  }
};

// The request body as a handler sees it: announces "100 Continue" on the first read when
// the client asked for it, and stops working once the handler has returned.
class ServerBody : public base::Reader {
 public:
  ServerBody(std::shared_ptr<base::Reader> inner, ConnCtx& c, bool expect100)
      : inner_(std::move(inner)), c_(c), expect100_(expect100) {}

  base::IOResult Read(base::Bytes p) override {
    std::lock_guard lk(mu_);
    if (detached_) return {0, net::ErrClosed()};
    if (eof_) return {0, base::ErrEOF()};
    if (expect100_ && !sent100_) {
      sent100_ = true;
      std::lock_guard wl(c_.writeMu);
      if (!c_.headerSent) {
        if (Error e = base::WriteString(*c_.conn, "HTTP/1.1 100 Continue\r\n\r\n").err) return {0, e};
      }
    }
    base::IOResult r = inner_->Read(p);
    if (r.err == base::ErrEOF()) eof_ = true;
    return r;
  }

  // Called when the handler is done: later reads fail. Returns whether the body was
  // consumed (or drained now, up to kMaxDrain) so that the connection can be reused.
  bool Finish() {
    std::lock_guard lk(mu_);
    detached_ = true;
    if (eof_) return true;
    if (expect100_ && !sent100_) return false;  // the client may be holding the body back
    uint8_t buf[4096];
    int64_t drained = 0;
    while (drained <= kMaxDrain) {
      base::IOResult r = inner_->Read(buf);
      drained += static_cast<int64_t>(r.n);
      if (r.err) {
        if (r.err == base::ErrEOF()) return true;
        break;
      }
    }
    unread_ = true;
    return false;
  }

  // The client has sent body bytes that nobody read.
  bool Unread() const { return unread_; }

  void Detach() {
    std::lock_guard lk(mu_);
    detached_ = true;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Reader> inner_;
  ConnCtx& c_;
  bool expect100_;
  bool sent100_ = false;
  bool eof_ = false;
  bool detached_ = false;
  bool unread_ = false;
};

class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(Server::State& st, ConnCtx& c, const Request& req, uint64_t id,
                     std::shared_ptr<ServerBody> body)
      : st_(st), c_(c), req_(req), id_(id), body_(std::move(body)), isHead_(req.method == "HEAD") {}

  http::Header& Headers() override { return header_; }

  void WriteHeader(int code) override {
    if (status_ || c_.hijacked) return;
    status_ = (code >= 100 && code <= 999) ? code : 500;
  }

  base::IOResult Write(base::ConstBytes p) override {
    if (c_.hijacked) return {0, ErrHijacked()};
    if (aborted) return {0, ErrAborted()};
    if (!status_) status_ = 200;
    if (!BodyAllowed(status_)) return {0, ErrBodyNotAllowed()};
    if (p.empty()) return {0, {}};
    int64_t declared = committed_ ? declared_ : ParseContentLength(header_.Get("Content-Length"));
    if (declared >= 0 && written_ + static_cast<int64_t>(p.size()) > declared) return {0, ErrContentLength()};
    written_ += static_cast<int64_t>(p.size());
    if (isHead_) return {p.size(), {}};
    if (!committed_ && pending_.size() + p.size() <= kWriteBuffer) {
      pending_.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {p.size(), {}};
    }
    if (!committed_) {
      if (Error e = Commit(false)) return {0, e};
    }
    if (Error e = SendBody(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()))) return {0, e};
    return {p.size(), {}};
  }

  Error Flush() override {
    if (c_.hijacked) return ErrHijacked();
    if (aborted) return ErrAborted();
    if (!status_) status_ = 200;
    if (!committed_) return Commit(false);
    return {};
  }

  void Abort() override { aborted = true; }

  base::Result<Hijacked> Hijack() override {
    if (c_.hijacked) return ErrHijacked();
    if (aborted) return ErrAborted();
    if (committed_ || !pending_.empty()) return base::New("http: Hijack after the response has started");
    c_.hijacked = true;
    body_->Detach();
    st_.Forget(id_);
    c_.conn->SetDeadline({});
    Hijacked h;
    h.conn = c_.conn;
    h.buffered.resize(c_.br->Buffered());
    if (!h.buffered.empty()) c_.br->Read(base::Bytes(reinterpret_cast<uint8_t*>(h.buffered.data()), h.buffered.size()));
    return h;
  }

  // After the handler: sends what is left and settles whether the connection stays open.
  void Finish() {
    if (c_.hijacked) return;
    if (!status_) status_ = 200;
    if (!committed_) {
      // Drain first, so that the header can say whether the connection stays open.
      if (!body_->Finish()) closeAfter = true;
      if (Commit(true)) closeAfter = true;
    } else {
      if (chunked_ && c_.Send("0\r\n\r\n")) closeAfter = true;
      if (!body_->Finish()) closeAfter = true;
    }
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed(status_) && !isHead_) closeAfter = true;
  }

  bool closeAfter = false;
  bool aborted = false;

 private:
  Error Commit(bool final) {
    committed_ = true;
    int code = status_;
    http::Header h = header_;
    h.Del("Transfer-Encoding");
    declared_ = ParseContentLength(h.Get("Content-Length"));
    if (declared_ < 0) h.Del("Content-Length");
    bool allowed = BodyAllowed(code);
    if (!allowed) {
      if (code != 304) h.Del("Content-Length");
      declared_ = -1;
    } else if (declared_ >= 0) {
      // The handler's own length.
    } else if (final) {
      if (!isHead_ || written_ > 0) {
        h.Set("Content-Length", std::to_string(written_));
        declared_ = written_;
      }
    } else if (isHead_) {
      // No body goes out, so no framing is needed.
    } else if (req_.protoMajor == 1 && req_.protoMinor >= 1) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      closeAfter = true;  // an HTTP/1.0 client reads the body to the end of the connection
    }
    if (HeaderHasToken(h, "Connection", "close") || req_.close || st_.ShuttingDown()) closeAfter = true;
    if (closeAfter) {
      if (!HeaderHasToken(h, "Connection", "close")) h.Set("Connection", "close");
    } else if (req_.protoMinor == 0) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", FormatHTTPTime(std::chrono::system_clock::now()));

    std::string reason(StatusText(code));
    if (reason.empty()) reason = "status code " + std::to_string(code);
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& f : h.Fields()) {
      if (!ValidHeaderName(f.name)) continue;
      head += f.name + ": " + Sanitize(f.value) + "\r\n";
    }
    head += "\r\n";
    if (allowed && !isHead_ && !pending_.empty()) {
      if (chunked_) AppendChunk(head, pending_);
      else head += pending_;
    }
    pending_.clear();
    std::lock_guard lk(c_.writeMu);
    c_.headerSent = true;
    return base::WriteString(*c_.conn, head).err;
  }

  Error SendBody(std::string_view data) {
    if (!chunked_) return c_.Send(data);
    std::string frame;
    frame.reserve(data.size() + 24);
    AppendChunk(frame, data);
    return c_.Send(frame);
  }

  Server::State& st_;
  ConnCtx& c_;
  const Request& req_;
  uint64_t id_;
  std::shared_ptr<ServerBody> body_;
  bool isHead_;
  http::Header header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;
};

void ReplyBadRequest(ConnCtx& c, const Error& err) {
  const char* status = "400 Bad Request";
  if (const auto* bad = base::As<BadMessageError>(err)) {
    if (bad->kind() == BadMessageError::Kind::HeaderTooLarge) status = "431 Request Header Fields Too Large";
    else if (bad->kind() == BadMessageError::Kind::UnsupportedEncoding) status = "501 Not Implemented";
  }
  std::string msg = std::string("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  c.Send(msg);
}

// Closing a socket that still holds unread input makes the kernel send a reset, which
// can destroy the answer just written before the client has read it. So read and drop
// what the client is still sending, for a short while, before the close.
void DrainBeforeClose(ConnCtx& c) {
  c.conn->SetReadDeadline(net::After(kLingerTime));
  uint8_t buf[16 * 1024];
  while (!c.br->Read(buf).err) {
  }
}

void ServeConn(const std::shared_ptr<Server::State>& st, uint64_t id, net::ConnPtr raw) {
  ConnCtx c;
  c.raw = raw;
  c.conn = raw;
  struct Done {
    Server::State& st;
    ConnCtx& c;
    uint64_t id;
    ~Done() {
      if (c.hijacked) return;
      c.conn->Close();  // over TLS this also says close_notify, so the peer sees a clean end
      c.raw->Close();
    }
  } done{*st, c, id};

  auto rht = st->opts.readHeaderTimeout;
  auto idle = st->opts.idleTimeout.count() > 0 ? st->opts.idleTimeout : rht;
  std::optional<net::TLSState> tlsState;
  if (st->opts.tls) {
    net::TLSConfig cfg = *st->opts.tls;
    if (!st->opts.http2) std::erase(cfg.nextProtos, std::string("h2"));
    net::TLSConnPtr tc = net::TLSServer(raw, cfg);
    if (rht.count() > 0) tc->SetDeadline(net::After(rht));
    if (Error e = tc->Handshake()) {
      st->Log(base::Sprintf("http: TLS handshake error from %s: %v", raw->RemoteAddr(), e));
      return;
    }
    tc->SetDeadline({});
    tlsState = tc->State();
    c.conn = tc;
    if (st->opts.http2 && tlsState->alpn == "h2") {
      H2ServerOptions ho;
      ho.errorLog = st->opts.errorLog;
      ho.onIdle = [s = st.get(), id, raw](bool idle) {
        if (!idle) s->MarkActive(id);
        else if (!s->MarkIdle(id)) raw->Close();
      };
      ServeH2(c.conn, st->handler, H2ConnInfo{raw->RemoteAddr(), tlsState}, ho);
      return;
    }
  }
  c.br = std::make_unique<base::BufferedReader>(*c.conn, 4096);

  for (bool first = true;; first = false) {
    if (!st->MarkIdle(id)) return;
    // The first request's header must arrive within the limit from the accept; a later
    // one gets the idle limit to start and then the header limit from its first byte.
    auto wait = first ? rht : idle;
    c.conn->SetReadDeadline(wait.count() > 0 ? net::After(wait) : net::Deadline{});
    std::string_view peek;
    if (c.br->Peek(peek).err) return;
    st->MarkActive(id);
    if (!first) c.conn->SetReadDeadline(rht.count() > 0 ? net::After(rht) : net::Deadline{});

    auto parsed = ReadRequest(*c.br, ReadLimits{st->opts.maxHeaderBytes});
    if (parsed.err) {
      if (base::As<BadMessageError>(parsed.err)) {
        ReplyBadRequest(c, parsed.err);
        DrainBeforeClose(c);
      }
      return;
    }
    c.conn->SetReadDeadline({});
    Request& req = parsed.value;
    if (req.protoMinor >= 1 && req.host.empty()) {
      ReplyBadRequest(c, base::New("missing required Host header"));
      DrainBeforeClose(c);
      return;
    }
    req.remoteAddr = raw->RemoteAddr();
    req.tls = tlsState;
    bool expect100 = req.protoMinor >= 1 && req.contentLength != 0 &&
                     HeaderHasToken(req.header, "Expect", "100-continue");
    auto body = std::make_shared<ServerBody>(req.body, c, expect100);
    req.body = body;

    ConnResponseWriter w(*st, c, req, id, body);
    try {
      st->handler(w, req);
    } catch (const std::exception& ex) {
      st->Log(base::Sprintf("http: handler for %s threw: %s", req.remoteAddr, ex.what()));
      return;
    } catch (...) {
      st->Log(base::Sprintf("http: handler for %s threw", req.remoteAddr));
      return;
    }
    if (c.hijacked) return;
    if (w.aborted) return;  // closed unfinished, so the client cannot take it for a whole reply
    w.Finish();
    if (w.closeAfter) {
      if (body->Unread()) DrainBeforeClose(c);
      return;
    }
  }
}

}  // namespace

Server::Server(HandlerFunc handler, ServerOptions opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions opts)
    : Server(HandlerFunc([h = std::move(handler)](ResponseWriter& w, Request& r) { h->ServeHTTP(w, r); }),
             std::move(opts)) {}

Server::~Server() {
  Close();
  {
    // The server's tasks end with it, also those running a hijacked connection's handler.
    std::lock_guard lk(st_->mu);
    for (auto& [id, raw] : st_->hijacked) raw->Close();
  }
  st_->tasks.Wait();
}

Error Server::Serve(std::shared_ptr<net::Listener> ln) {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard lk(st->mu);
    if (st->shutdown) {
      ln->Close();
      return ErrServerClosed();
    }
    st->listeners.push_back(ln);
  }
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [conn, err] = ln->Accept();
    if (err) {
      if (st->ShuttingDown()) return ErrServerClosed();
      if (!TemporaryAcceptError(err)) {
        ln->Close();
        return err;
      }
      // Out of descriptors or similar: wait a little instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      st->Log(base::Sprintf("http: Accept error: %v; retrying in %dms", err, delay.count()));
      std::unique_lock lk(st->mu);
      st->cv.wait_for(lk, delay, [&] { return st->shutdown; });
      continue;
    }
    delay = std::chrono::milliseconds(0);
    uint64_t id;
    {
      std::lock_guard lk(st->mu);
      if (st->shutdown) {
        conn->Close();
        return ErrServerClosed();
      }
      id = st->nextId++;
      st->conns[id] = State::Tracked{conn, true};
    }
    os::TaskOptions to;
    // Weak: a server destroyed from one of its own handlers leaves the state to that task.
    to.onEnd = [weak = std::weak_ptr<State>(st), id] {
      if (auto s = weak.lock()) s->Ended(id);
    };
    st->tasks.Spawn("http-conn", [st, id, c = conn] { ServeConn(st, id, c); }, std::move(to));
  }
}

Error Server::Shutdown(net::Deadline deadline) {
  Error err;
  {
    std::unique_lock lk(st_->mu);
    st_->shutdown = true;
    for (auto& ln : st_->listeners) ln->Close();
    st_->listeners.clear();
    for (auto& [id, t] : st_->conns)
      if (t.idle) t.raw->Close();
    st_->cv.notify_all();
    auto finished = [&] { return st_->conns.empty(); };
    if (deadline == net::Deadline{}) {
      st_->cv.wait(lk, finished);
    } else if (!st_->cv.wait_until(lk, deadline, finished)) {
      size_t left = st_->conns.size();
      for (auto& [id, t] : st_->conns) t.raw->Close();
      // Closed, their handlers return; their tasks still end before Shutdown does.
      st_->cv.wait(lk, finished);
      err = base::Errorf("http: shutdown closed %d connections still in use at the deadline: %w", left,
                        net::ErrDeadlineExceeded());
    }
  }
  // The tasks that ended are past their last step; join them so none is left at all.
  st_->tasks.Reap();
  return err;
}

Error Server::Close() {
  std::lock_guard lk(st_->mu);
  st_->shutdown = true;
  for (auto& ln : st_->listeners) ln->Close();
  st_->listeners.clear();
  for (auto& [id, t] : st_->conns) t.raw->Close();
  st_->cv.notify_all();
  return {};
}

}  // namespace http
