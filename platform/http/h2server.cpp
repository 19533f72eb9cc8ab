/*
 * Runs one accepted connection on the calling task. ServeH2 reads frames there, a second task
 * writes them, and the session's onRequest callback spawns a handler task once a request's header
 * is complete. RunHandler turns the stream into a Request and a response writer, calls the
 * handler, and then ends or resets the stream. Handlers counts the requests in progress, both to
 * report idleness and to let ServeH2 wait for them before it returns.
 */
#include "platform/http/h2server.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/base/format.h"
#include "platform/http/h2session.h"
#include "platform/os/task.h"
#include "platform/os/taskgroup.h"

namespace http {

using base::Error;

const Error& ErrH2Hijack() {
  static const Error& e = Sentinel(base::New("http2: Hijack is not supported"));
  return e;
}

namespace {

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// The connection's handler tasks, counted so that ServeH2 can wait for them.
struct Handlers {
  HandlerFunc handler;
  H2ConnInfo info;
  H2ServerOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;

  void Started() {
    std::lock_guard lk(mu);
    // Called under mu so that reports from different tasks keep the order of the changes in
    // active.
    if (active++ == 0 && opts.onIdle) opts.onIdle(false);
  }
  void Ended() {
    std::lock_guard lk(mu);
    if (--active == 0) {
      if (opts.onIdle) opts.onIdle(true);
      cv.notify_all();
    }
  }
  void WaitAll() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active == 0; });
  }
  void Log(const std::string& msg) {
    if (opts.errorLog) opts.errorLog(msg);
  }
};

// Close may come from any task while the handler runs: it resets the stream, which wakes
// a read or a response write waiting on it (a handler that streams both ways on tasks of
// its own ends them so).
class RequestBody final : public Body {
 public:
  RequestBody(h2::Session& S, h2::Stream& s) : S_(S), s_(s) {}
  base::IOResult Read(base::Bytes p) override { return S_.Read(s_, p); }
  Error Close() override {
    S_.CloseRead(s_, true);
    return {};
  }

 private:
  h2::Session& S_;
  h2::Stream& s_;
};

class StreamResponseWriter final : public ResponseWriter {
 public:
  StreamResponseWriter(h2::Session& S, h2::Stream& s, bool isHead) : S_(S), s_(s), isHead_(isHead) {}

  http::Header& Headers() override { return header_; }

  void WriteHeader(int code) override {
    // The first code stays. It is just recorded, so header_ may still change until Start sends it;
    // a code outside 100 to 999 becomes 500.
    if (status_) return;
    status_ = (code >= 100 && code <= 999) ? code : 500;
  }

  base::IOResult Write(base::ConstBytes p) override {
    if (aborted) return {0, ErrAborted()};
    if (!status_) status_ = 200;
    if (!BodyAllowed(status_)) return {0, ErrBodyNotAllowed()};
    if (p.empty()) return {0, {}};
    // Before the header goes out the handler may still change Content-Length, so it is parsed
    // afresh; afterwards the value that was sent counts. With 10 declared and 8 written, a write
    // of 3 is refused whole.
    int64_t declared = started_ ? declared_ : ParseContentLength(header_.Get("Content-Length"));
    if (declared >= 0 && written_ + static_cast<int64_t>(p.size()) > declared) return {0, ErrContentLength()};
    written_ += static_cast<int64_t>(p.size());
    // The bytes of a HEAD answer count against the declared length but are dropped, and the header
    // waits for Flush or Finish.
    if (isHead_) return {p.size(), {}};
    if (Error e = Start(true)) return {0, e};
    return S_.Write(s_, p);
  }

  Error Flush() override {
    if (aborted) return ErrAborted();
    if (!status_) status_ = 200;
    return Start(BodyAllowed(status_) && !isHead_);
  }

  base::Result<Hijacked> Hijack() override { return ErrH2Hijack(); }

  void Abort() override { aborted = true; }
  bool aborted = false;

  // After the handler: the header if it has not gone, then the end of the stream.
  void Finish() {
    if (!status_) status_ = 200;
    if (!started_) {
      // No body was begun, so the header itself carries the end of the stream.
      Start(false);
      return;
    }
    S_.CloseWrite(s_);
  }

 private:
  Error Start(bool withBody) {
    if (started_) return {};
    started_ = true;
    declared_ = ParseContentLength(header_.Get("Content-Length"));
    h2::HeaderList h = {{":status", std::to_string(status_)}};
    h2::AppendFields(header_, h, false);
    // AppendFields drops content-length, so the parsed value is added here. 1xx and 204 go without
    // it, while a 304 may state the length of the body it leaves out.
    if (declared_ >= 0 && (BodyAllowed(status_) || status_ == 304)) h.emplace_back("content-length", std::to_string(declared_));
    std::lock_guard lk(S_.mu);
    return S_.SubmitResponseLocked(h, s_, withBody);
  }

  h2::Session& S_;
  h2::Stream& s_;
  bool isHead_;
  http::Header header_;
  int status_ = 0;
  bool started_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
};

void RunHandler(Handlers& hs, h2::Session& S, const h2::StreamPtr& sp) {
  h2::Stream& s = *sp;
  Request req;
  {
    // The reader task may be adding to recv and setting recvEnd meanwhile, and the length below
    // depends on both.
    std::lock_guard lk(S.mu);
    req.method = s.method;
    req.target = s.path;
    req.header = s.header;
    req.host = s.authority;
    int64_t n = ParseContentLength(req.header.Get("Content-Length"));
    req.contentLength = n >= 0 ? n : (s.recvEnd && s.recv.empty() ? 0 : -1);
  }
  if (req.host.empty()) req.host = req.header.Get("Host");
  req.header.Del("Host");
  req.proto = "HTTP/2.0";
  req.protoMajor = 2;
  req.protoMinor = 0;
  req.remoteAddr = hs.info.remoteAddr;
  req.tls = hs.info.tls;
  // Borrows the session and the stream, which the handler task's lambda keeps alive, so the body
  // must not be used after that task has ended.
  req.body = std::make_shared<RequestBody>(S, s);

  StreamResponseWriter w(S, s, req.method == "HEAD");
  bool ok = true;
  auto parsed = ParseRequestURI(req.target);
  if (parsed.err) {
    PlainError(w, "400 Bad Request", 400);
  } else {
    req.url = std::move(parsed.value);
    // An exception leaving this function would skip Ended, and WaitAll would then wait for a
    // handler that is gone.
    try {
      hs.handler(w, req);
    } catch (const std::exception& ex) {
      hs.Log(base::Sprintf("http2: handler for %s threw: %s", req.remoteAddr, ex.what()));
      ok = false;
    } catch (...) {
      hs.Log(base::Sprintf("http2: handler for %s threw", req.remoteAddr));
      ok = false;
    }
  }
  {
    std::lock_guard lk(S.mu);
    // Set before Finish, because FrameSend looks at it when the response's last frame goes out, to
    // decide whether to tell the client to stop sending.
    s.handlerDone = true;
  }
  // Gives the window of the unread bytes back without resetting the stream, on which the response
  // may still have to go out.
  S.CloseRead(s, false);
  if (!ok || w.aborted) {
    // Part of the response may be out already; a reset lets the client tell it from a complete
    // one.
    S.Reset(s, base::New("http2: handler failed"), h2::kInternalError);
    return;
  }
  w.Finish();
}

}  // namespace

Error ServeH2(net::ConnPtr conn, const HandlerFunc& handler, const H2ConnInfo& info, const H2ServerOptions& opts) {
  h2::Session::Options so;
  so.role = h2::Role::Server;
  so.streamWindow = opts.streamWindow;
  so.maxConcurrentStreams = opts.maxConcurrentStreams;
  auto S = std::make_shared<h2::Session>(conn, so);
  auto hs = std::make_shared<Handlers>();
  hs->handler = handler;
  hs->info = info;
  hs->opts = opts;
  if (Error e = S->Start()) {
    conn->Close();
    return e;
  }
  // The session stores the callback, so a shared pointer captured in it would keep the session
  // alive through itself.
  std::weak_ptr<h2::Session> weak = S;
  // Joined before ServeH2 returns, so no handler's tail outlives the connection's task.
  auto handlerTasks = std::make_shared<os::TaskGroup>();
  // Runs inside nghttp2_session_mem_recv with the session's mu held, so it must not block or call
  // a session method that takes mu.
  S->onRequest = [weak, hs, handlerTasks](h2::StreamPtr s) {
    auto session = weak.lock();
    if (!session) return;
    // Counted before the task is spawned, so WaitAll cannot miss a handler that has yet to begin.
    hs->Started();
    handlerTasks->Spawn("h2-handler", [session, hs, s] {
      RunHandler(*hs, *session, s);
      hs->Ended();
    });
  };
  os::Task writer = os::Spawn("h2s-write", [S] { S->WriteLoop(); });
  S->ReadLoop();
  // ReadLoop returns with the session dead, which ends WriteLoop and gives the open streams an
  // error, so the waits from here on can finish.
  writer.Join();
  hs->WaitAll();
  handlerTasks->Wait();
  {
    std::lock_guard lk(S->mu);
    S->onRequest = nullptr;
  }
  Error err = S->Err();
  // ReadLoop wraps the connection's EOF in another error, hence Is; ErrSessionEnded arrives
  // unwrapped.
  if (err == h2::ErrSessionEnded() || base::Is(err, base::ErrEOF())) return {};
  return err;
}

}  // namespace http
