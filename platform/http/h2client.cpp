/*
 * Maps calls onto the streams of one HTTP/2 session. Start checks the call, submits its header
 * under the session's lock and wraps the stream in a shared StreamRef. Open hands the resulting
 * exchange to the caller, while Do pumps the request body through it and then waits for the
 * response header itself. The exchange and the response body both hold the StreamRef, so the
 * connection, whose destructor joins the session's two tasks, outlives them both.
 */
#include "platform/http/h2client.h"

#include <mutex>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/h2session.h"

namespace http {

using base::Error;

const Error& ErrH2ConnUnusable() {
  static const Error& e = Sentinel(base::New("http2: connection cannot take more requests"));
  return e;
}

namespace {

Error HeaderTimeout() {
  return base::MakeError<TimeoutError>("timeout awaiting response headers", net::ErrDeadlineExceeded());
}

// A default-constructed deadline means none, so it has not passed at any time.
bool Passed(net::Deadline d) { return d != net::Deadline{} && net::Clock::now() >= d; }

// What an exchange's handles share: the stream, and the connection kept alive for it.
struct StreamRef {
  // Keeps the reader and writer tasks running: dropping the last reference to the connection runs
  // its destructor, which stops and joins them.
  std::shared_ptr<H2ClientConn> conn;
  std::shared_ptr<h2::Session> session;
  h2::StreamPtr s;
  std::shared_ptr<Canceller> cancel;
  uint64_t hook = 0;
  std::string what;  // "METHOD URL" for errors

  ~StreamRef() {
    // A canceller may be shared by many calls; without this, finished calls would leave their
    // hooks in its map.
    if (cancel) cancel->Remove(hook);
  }
};

class ResponseBody final : public Body {
 public:
  explicit ResponseBody(std::shared_ptr<StreamRef> ref) : ref_(std::move(ref)) {}
  // A body dropped half read gives up its stream here. After an explicit Close this one does
  // nothing, since CloseRead returns at once the second time.
  ~ResponseBody() override { Close(); }
  base::IOResult Read(base::Bytes p) override { return ref_->session->Read(*ref_->s, p); }
  Error Close() override {
    ref_->session->CloseRead(*ref_->s, true);
    return {};
  }

 private:
  std::shared_ptr<StreamRef> ref_;
};

class StreamWriter final : public BodyWriter {
 public:
  explicit StreamWriter(StreamRef& ref) : ref_(ref) {}
  base::IOResult Write(base::ConstBytes p) override { return Write(p, false); }
  // The body's last bytes: they and its end go to the writer at once.
  base::IOResult Write(base::ConstBytes p, bool end) {
    std::lock_guard lk(mu_);  // one write at a time, so bytes stay in order
    return ref_.session->Write(*ref_.s, p, end);
  }
  // Does not wait for mu_: a Write still held by the peer's window keeps its bytes, and ReadBody
  // puts the end of the stream after them.
  Error Close() override { return ref_.session->CloseWrite(*ref_.s); }

 private:
  // Borrowed from the exchange, which declares ref_ ahead of writer_ so that it is built first and
  // destroyed last.
  StreamRef& ref_;
  std::mutex mu_;
};

}  // namespace

class H2ClientConn::StreamExchange final : public Exchange {
 public:
  StreamExchange(std::shared_ptr<StreamRef> ref, std::optional<net::TLSState> tls)
      : ref_(std::move(ref)), writer_(*ref_), tls_(std::move(tls)) {}
  ~StreamExchange() override {
    writer_.Close();
    // Once Await has run, the stream is the response body's to close; before that nobody else
    // would read it, so it is reset.
    if (!taken_) Cancel();
  }

  BodyWriter& Body() override { return writer_; }
  // Body().Write, and with end the body's close too, in one hand-over to the writer.
  base::IOResult WriteBody(base::ConstBytes p, bool end) { return writer_.Write(p, end); }

  base::Result<Response> AwaitResponse() override {
    auto r = Await();
    if (r.err) return base::Errorf("%s: %w", ref_->what, r.err);
    return r;
  }

  void Cancel() override { ref_->session->Reset(*ref_->s, ErrCanceled(), h2::kCancel); }

  // Starts the response-header limit now.
  void StartHeaderClock(std::chrono::milliseconds limit) {
    headerLimit_ = limit.count() > 0 ? net::After(limit) : net::Deadline{};
  }

  // The wait for the header, its error without the "METHOD URL: " prefix.
  base::Result<Response> Await() {
    if (taken_) return base::New("response already taken");
    taken_ = true;
    h2::Session& S = *ref_->session;
    h2::Stream& s = *ref_->s;
    Response resp;
    {
      std::unique_lock lk(S.mu);
      // The earlier bound decides the error: if the call's deadline comes before headerLimit_, the
      // wait fails with the client time-out and not with HeaderTimeout.
      S.WaitLocked(lk, s, [&] { return s.headersDone || s.closed; }, headerLimit_, HeaderTimeout());
      // A header that arrived counts even if the stream has failed since; what went wrong later is
      // left to the body's Read.
      if (!s.headersDone) {
        Error e = s.err ? s.err : base::MakeError<h2::StreamResetError>(h2::kNoError);
        return base::Errorf("read response: %w", e);
      }
      resp.statusCode = s.status;
      resp.header = s.header;
      bool emptyBody = s.recvEnd && s.recv.empty();
      int64_t n = ParseContentLength(resp.header.Get("Content-Length"));
      // Without a usable Content-Length, a stream that has ended with nothing buffered is known to
      // be empty and gives 0; otherwise the length is unknown, -1.
      resp.contentLength = n >= 0 ? n : (emptyBody ? 0 : -1);
    }
    std::string_view text = StatusText(resp.statusCode);
    resp.status = std::to_string(resp.statusCode);
    if (!text.empty()) resp.status += " " + std::string(text);
    resp.proto = "HTTP/2.0";
    resp.protoMajor = 2;
    resp.protoMinor = 0;
    resp.tls = tls_;
    resp.body = std::make_unique<ResponseBody>(ref_);
    return resp;
  }

 private:
  std::shared_ptr<StreamRef> ref_;
  StreamWriter writer_;
  std::optional<net::TLSState> tls_;
  net::Deadline headerLimit_{};
  bool taken_ = false;
};

base::Result<std::shared_ptr<H2ClientConn>> H2ClientConn::New(net::ConnPtr conn, std::optional<net::TLSState> tls,
                                                              H2ClientOptions opts) {
  auto c = std::make_shared<H2ClientConn>(Token{}, std::move(tls), opts);
  h2::Session::Options so;
  so.role = h2::Role::Client;
  so.streamWindow = opts.streamWindow;
  c->session_ = std::make_shared<h2::Session>(conn, so);
  if (Error e = c->session_->Start()) {
    conn->Close();
    return e;
  }
  // The tasks hold the session, not the connection. Holding the connection would keep it alive for
  // as long as they run, and its destructor, which stops them, would not come.
  auto s = c->session_;
  c->reader_ = os::Spawn("h2c-read", [s] { s->ReadLoop(); });
  c->writer_ = os::Spawn("h2c-write", [s] { s->WriteLoop(); });
  return c;
}

// make_shared needs a public constructor; the private Token marks New as the way in. Start's
// shared_from_this relies on that shared ownership.
H2ClientConn::H2ClientConn(Token, std::optional<net::TLSState> tls, H2ClientOptions opts)
    : tls_(std::move(tls)), opts_(opts) {}

H2ClientConn::~H2ClientConn() {
  // Must come before the joins: it wakes WriteLoop and closes the connection under ReadLoop, which
  // may be blocked in a read with no end in sight.
  if (session_) session_->Abort(net::ErrClosed());
  reader_.Join();
  writer_.Join();
}

bool H2ClientConn::CanTakeRequest() const {
  std::lock_guard lk(session_->mu);
  return session_->AcceptsRequestsLocked();
}

void H2ClientConn::Close() { session_->Abort(net::ErrClosed()); }

Error H2ClientConn::Err() const { return session_->Err(); }

base::Result<std::unique_ptr<H2ClientConn::StreamExchange>> H2ClientConn::Start(const Request& req,
                                                                                const CallOptions& call,
                                                                                bool withBody,
                                                                                int64_t contentLength) {
  const URL& u = req.url;
  if (call.cancel && call.cancel->Cancelled()) return ErrCanceled();
  if (Passed(call.deadline))
    return base::MakeError<TimeoutError>("client timeout exceeded", net::ErrDeadlineExceeded());
  std::string method = req.method.empty() ? "GET" : req.method;
  // HTTP defines both a method and a header name as tokens, so one check serves for both.
  if (!ValidHeaderName(method)) return base::Errorf("invalid method %q", method);
  std::string authority = req.host.empty() ? u.HostPort() : req.host;
  if (authority.empty() || !ValidHeaderValue(authority)) return base::Errorf("invalid host %q", authority);
  // HTTP/2 requires the pseudo-headers ahead of the ordinary fields, so these four go in before
  // AppendFields adds to the list.
  h2::HeaderList headers = {
      {":method", method},
      {":scheme", u.scheme.empty() ? std::string("https") : u.scheme},
      {":authority", authority},
      {":path", u.RequestURI()},
  };
  if (Error e = h2::AppendFields(req.header, headers, true)) return e;
  // AppendFields leaves out any content-length found in req.header, so this is the one that goes
  // out. Open passes -1 and sends none.
  if (contentLength >= 0) headers.emplace_back("content-length", std::to_string(contentLength));

  auto s = std::make_shared<h2::Stream>();
  s->deadline = call.deadline;
  {
    std::lock_guard lk(session_->mu);
    // Tested and submitted under one hold of the lock, so the connection cannot end between the
    // two.
    if (!session_->AcceptsRequestsLocked()) {
      if (Error why = session_->ErrLocked()) return base::Errorf("%w: %w", ErrH2ConnUnusable(), why);
      return ErrH2ConnUnusable();
    }
    if (Error e = session_->SubmitRequestLocked(headers, s, withBody)) return e;
  }
  auto ref = std::make_shared<StreamRef>();
  ref->conn = shared_from_this();
  ref->session = session_;
  ref->s = s;
  ref->what = method + " " + u.Redacted();
  if (call.cancel) {
    ref->cancel = call.cancel;
    std::weak_ptr<h2::Session> ws = session_;
    std::weak_ptr<h2::Stream> wst = s;
    // Add runs this at once if the cancel came after the check at the top of Start, and then the
    // stream just submitted is reset. Reset takes the session's lock, so Add has to be called
    // after that lock is released.
    ref->hook = call.cancel->Add([ws, wst] {
      auto session = ws.lock();
      auto stream = wst.lock();
      if (session && stream) session->Reset(*stream, ErrCanceled(), h2::kCancel);
    });
  }
  auto ex = std::make_unique<StreamExchange>(std::move(ref), tls_);
  ex->StartHeaderClock(opts_.responseHeaderTimeout);
  return ex;
}

base::Result<ExchangePtr> H2ClientConn::Open(const Request& req, const CallOptions& call) {
  auto ex = Start(req, call, true, -1);
  if (ex.err) return base::Errorf("%s %s: %w", req.method.empty() ? "GET" : req.method, req.url.Redacted(), ex.err);
  return ExchangePtr(std::move(ex.value));
}

base::Result<Response> H2ClientConn::Do(const Request& req, const CallOptions& call) {
  std::string what = (req.method.empty() ? std::string("GET") : req.method) + " " + req.url.Redacted();
  auto fail = [&](Error e) { return base::Result<Response>(base::Errorf("%s: %w", what, e)); };
  bool withBody = req.body && req.contentLength != 0;
  int64_t length = -1;
  if (withBody) length = req.contentLength;
  else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") length = 0;

  auto started = Start(req, call, withBody, length);
  if (started.err) return fail(started.err);
  StreamExchange& ex = *started.value;

  Error writeErr;
  if (withBody) {
    // Each piece is one hand-over to the session's writer and back: a body of known
    // length goes in pieces as large as kBodyPiece, the last one with the body's end.
    constexpr int64_t kBodyPiece = 256 * 1024, kUnknownPiece = 16 * 1024;
    // A body of 600 KiB goes as 256, 256 and 88 KiB, the third with the end; one of 10 KiB gets a
    // buffer of just that size.
    std::vector<uint8_t> buf(
        static_cast<size_t>(req.contentLength > 0 ? std::min(req.contentLength, kBodyPiece) : kUnknownPiece));
    int64_t left = req.contentLength;  // -1: to the end
    int64_t sent = 0;
    bool ended = false;
    while (left != 0) {
      size_t want = buf.size();
      if (left > 0 && static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
      // A body of unknown length goes on as its reader gives it.
      base::IOResult r = left > 0 ? base::ReadFull(*req.body, base::Bytes(buf.data(), want))
                                  : req.body->Read(base::Bytes(buf.data(), want));
      // ReadFull reports a partly filled buffer in its own way; here both errors mean that the
      // body ran out.
      if (r.err == base::ErrUnexpectedEOF()) r.err = base::ErrEOF();
      if (r.n > 0) {
        ended = left > 0 && static_cast<int64_t>(r.n) == left;
        base::IOResult w = ex.WriteBody(base::ConstBytes(buf.data(), r.n), ended);
        // Stops the sending without failing the call yet: a server may answer and reset the stream
        // before it has taken the whole body, and Await still returns that answer.
        if (w.err) {
          writeErr = w.err;
          break;
        }
        sent += static_cast<int64_t>(r.n);
        if (left > 0) left -= static_cast<int64_t>(r.n);
      }
      if (r.err) {
        if (r.err == base::ErrEOF() && left < 0) break;
        // The body ended early. With 100 declared and 60 read, the error says ContentLength=100
        // with Body length 60, and the reset keeps the server from taking the short body for a
        // complete one.
        Error e = r.err == base::ErrEOF()
                      ? base::Errorf("http: ContentLength=%d with Body length %d", req.contentLength, sent)
                      : base::Errorf("read request body: %w", r.err);
        ex.Cancel();
        return fail(base::Errorf("write request: %w", e));
      }
    }
    // A body of unknown length had no piece marked as the last, so its end goes separately.
    if (!writeErr && !ended) ex.Body().Close();
  }
  // Restarts the limit that Start set, so that the time spent sending the body does not count
  // against the server.
  ex.StartHeaderClock(opts_.responseHeaderTimeout);
  auto resp = ex.Await();
  // The write failed first, so its error is the better account of why no header came.
  if (resp.err) return fail(writeErr ? base::Errorf("write request: %w", writeErr) : resp.err);
  return resp;
}

}  // namespace http
