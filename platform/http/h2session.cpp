/*
 * Guards an nghttp2 session with one mutex, mu, and moves its bytes to and from the connection.
 * ReadLoop feeds what it receives to nghttp2, whose callbacks run with mu held, fill in the Stream
 * objects and wake the tasks waiting on them in Read, Write or WaitLocked. Outgoing frames are
 * queued in nghttp2 and KickLocked wakes WriteLoop to send them, though Write may flush on its own
 * task; writing_ keeps the two apart. Once dead_ is set the session stays ended.
 */
#include "platform/http/h2session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "platform/base/format.h"
#include "platform/encoding/text.h"
#include "platform/http/client.h"

namespace http::h2 {

namespace {

// The connection window is returned as data arrives; it only has to stay ahead of the
// stream windows so that it never becomes the bound.
constexpr int32_t kConnWindow = 16 << 20;
// What the writer gathers from nghttp2 before one write to the connection: room for a
// 64 KiB body write with its frame headers, short last frame included, so that such a
// write goes out in one piece rather than two.
constexpr size_t kWriteBatch = 80 * 1024;
// One read takes a whole 64 KiB burst from the peer: the stream's reader wakes once per
// burst rather than twice.
constexpr size_t kReadBuffer = 64 * 1024;

base::Error LibError(std::string_view what, ssize_t code) {
  return base::Errorf("http2: %s: %s", what, nghttp2_strerror(static_cast<int>(code)));
}

base::Error ClientTimeout() {
  return base::MakeError<TimeoutError>("client timeout exceeded", net::ErrDeadlineExceeded());
}

// The entries point into headers, which must therefore outlive the submit call. With no NO_COPY
// flag set, nghttp2 makes its own copies there.
std::vector<nghttp2_nv> NameValues(const HeaderList& headers) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [n, v] : headers) {
    nghttp2_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(n.data()));
    nv.namelen = n.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
    nv.valuelen = v.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  return nva;
}

// Null when nghttp2 does not know the stream or has already closed it, so callers test the result.
Stream* StreamOf(nghttp2_session* ng, int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id));
}

}  // namespace

const base::Error& ErrSessionEnded() {
  static const base::Error& e = base::Sentinel(base::New("http2: connection closed"));
  return e;
}

base::Error AppendFields(const Header& h, HeaderList& out, bool strict) {
  for (const auto& f : h.Fields()) {
    if (!ValidHeaderName(f.name)) {
      // The client asks for strict, so a bad field fails the request; the server leaves the field
      // out and sends the rest of its response.
      if (strict) return base::Errorf("invalid header field name %q", f.name);
      continue;
    }
    if (!ValidHeaderValue(f.value)) {
      if (strict) return base::Errorf("invalid header field value for %q", f.name);
      continue;
    }
    std::string n = encoding::ToLower(f.name);
    // HTTP/2 wants lower-case names and forbids the fields that describe an HTTP/1.1 connection.
    // Host gives way to :authority, and content-length is added by the callers from the length
    // they work with.
    if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
        n == "upgrade" || n == "host" || n == "content-length")
      continue;
    // HTTP/2 allows te with no value other than trailers.
    if (n == "te" && f.value != "trailers") continue;
    out.emplace_back(std::move(n), f.value);
  }
  return {};
}

std::string StreamResetError::Message() const {
  return std::string("http2: stream reset by peer: ") + nghttp2_http2_strerror(code_);
}

struct Session::Callbacks {
  static int BeginHeaders(nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
    auto* S = static_cast<Session*>(ud);
    // A client's streams are made in SubmitRequestLocked, so just the header of a new request
    // creates one here.
    if (S->opts_.role != Role::Server || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    auto s = std::make_shared<Stream>();
    s->id = f->hd.stream_id;
    // streams_ owns the stream; nghttp2 gets a raw pointer, used until StreamClose erases the
    // entry.
    S->streams_[s->id] = s;
    nghttp2_session_set_stream_user_data(ng, s->id, s.get());
    return 0;
  }

  static int Header(nghttp2_session* ng, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* S = static_cast<Session*>(ud);
    Stream* s = StreamOf(ng, f->hd.stream_id);
    if (!s || s->headersDone) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n.empty() || n[0] != ':') {
      s->header.Add(n, v);
      return 0;
    }
    if (S->opts_.role == Role::Client) {
      if (n == ":status") {
        int code = 0;
        for (char c : v) code = code * 10 + (c - '0');  // nghttp2 has checked it: three digits
        s->status = code;
      }
    } else if (n == ":method") {
      s->method = v;
    } else if (n == ":scheme") {
      s->scheme = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (n == ":path") {
      s->path = v;
    }
    return 0;
  }

  static int FrameRecv(nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
    auto* S = static_cast<Session*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = StreamOf(ng, f->hd.stream_id);
    if (!s) return 0;
    // Comes before onRequest below, so a request without a body already counts as ended when its
    // handler starts.
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->recvEnd = true;
    if (f->hd.type == NGHTTP2_HEADERS && !s->headersDone) {
      if (S->opts_.role == Role::Client && s->status >= 100 && s->status < 200) {
        // An interim response: the final one follows.
        s->status = 0;
        s->header = {};
      } else {
        s->headersDone = true;
        if (S->opts_.role == Role::Server && S->onRequest) {
          // The user data is a raw pointer, while the handler's task needs one that keeps the
          // stream alive.
          auto it = S->streams_.find(s->id);
          if (it != S->streams_.end()) S->onRequest(it->second);
        }
      }
    }
    s->cv.notify_all();
    return 0;
  }

  static int DataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    // The connection's share goes back at once, the stream's as Read takes the bytes, so a slow
    // reader stalls its own stream and not the others.
    nghttp2_session_consume_connection(ng, len);
    Stream* s = StreamOf(ng, id);
    if (!s || s->readerClosed) {
      // Nobody will read these bytes, so they are given back now; otherwise the stream's window
      // would stay smaller by len.
      nghttp2_session_consume_stream(ng, id, len);
      return 0;
    }
    s->recv.append(reinterpret_cast<const char*>(data), len);
    s->cv.notify_all();
    return 0;
  }

  static int FrameSend(nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
    auto* S = static_cast<Session*>(ud);
    if (S->opts_.role != Role::Server) return 0;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Stream* s = StreamOf(ng, f->hd.stream_id);
    // The response is complete and nobody will read the rest of the request: tell the
    // client to stop sending it.
    if (s && s->handlerDone && !s->recvEnd && !s->closed)
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int FrameNotSend(nghttp2_session* ng, const nghttp2_frame* f, int libErr, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = StreamOf(ng, f->hd.stream_id);
    if (s && !s->err) {
      // Stored so that whoever waits on the stream wakes with this cause; StreamClose keeps an
      // error that is already there.
      s->err = LibError("send header", libErr);
      s->cv.notify_all();
    }
    return 0;
  }

  static int StreamClose(nghttp2_session* ng, int32_t id, uint32_t code, void* ud) {
    auto* S = static_cast<Session*>(ud);
    Stream* s = StreamOf(ng, id);
    if (!s) return 0;
    s->closed = true;
    // NO_ERROR after the peer's own end is a clean finish. Before that end it means that the data
    // was cut short, so it counts as a reset too.
    if (!s->err && (code != NGHTTP2_NO_ERROR || !s->recvEnd)) s->err = base::MakeError<StreamResetError>(code);
    s->cv.notify_all();
    S->streams_.erase(id);  // may drop the last reference: s is not used after this
    return 0;
  }

  // nghttp2 calls this when the windows allow a DATA frame of up to length bytes. DEFERRED parks
  // the stream's body until nghttp2_session_resume_data, which Write and CloseWrite call. With a
  // length of 16 KiB, a write of 64 KiB is taken in four calls, and the fourth wakes the writer.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    if (s->err) return NGHTTP2_ERR_DEFERRED;  // its RST_STREAM is on the way
    if (s->pendLen > 0) {
      size_t n = std::min(length, s->pendLen);
      std::memcpy(buf, s->pend, n);
      s->pend += n;
      s->pendLen -= n;
      if (s->pendLen == 0) {
        s->pend = nullptr;
        // The end travels in the same frame as the last bytes, which spares an empty frame after
        // them.
        if (s->sendEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
        s->cv.notify_all();
      }
      return static_cast<ssize_t>(n);
    }
    if (s->sendEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
};

Session::Session(net::ConnPtr conn, Options opts) : conn_(std::move(conn)), opts_(opts) {}

Session::~Session() {
  if (ng_) nghttp2_session_del(ng_);
}

base::Error Session::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::FrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, Callbacks::FrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::StreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return base::New("http2: out of memory");
  }
  // Windows go back only as readers take the data: that is the flow control.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = opts_.role == Role::Client ? nghttp2_session_client_new2(&ng_, cbs, this, opt)
                                      : nghttp2_session_server_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return LibError("new session", rv);

  std::vector<nghttp2_settings_entry> settings;
  // 2^31 - 1 is the largest window HTTP/2 permits; a peer must treat a bigger setting as an error.
  uint32_t window = std::min<uint32_t>(opts_.streamWindow, (1u << 31) - 1);
  settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window});
  if (opts_.role == Role::Client) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  else settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.maxConcurrentStreams});
  std::lock_guard lk(mu);
  if ((rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size())) != 0)
    return LibError("settings", rv);
  // Stream 0 stands for the connection. Its window is 16 MiB unless the streams' is larger: stream
  // windows of 32 MiB raise it to 32 MiB.
  if ((rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, std::max<int32_t>(kConnWindow, window))) != 0)
    return LibError("window", rv);
  // No task may be waiting yet; kick_ stays set, so the settings go out when WriteLoop starts.
  KickLocked();
  return {};
}

void Session::KickLocked() {
  // The flag carries the request, not the notification: a kick given while WriteLoop is busy is
  // found at its next wait.
  kick_ = true;
  writeCv_.notify_one();
}

void Session::AbortLocked(base::Error err) {
  // The first cause stays, and streams that failed earlier keep their own error below.
  if (dead_) return;
  dead_ = true;
  err_ = err;
  for (auto& [id, s] : streams_) {
    if (!s->err) s->err = err;
    s->cv.notify_all();
  }
  writeCv_.notify_all();
}

void Session::Abort(base::Error err) {
  {
    std::lock_guard lk(mu);
    // Marked dead before the connection closes, so that the tasks this wakes report err and not
    // the failure that the close causes in their reads and writes.
    AbortLocked(std::move(err));
  }
  // Outside the lock: over TLS a close may wait to send close_notify.
  conn_->Close();
}

base::Error Session::Err() const {
  std::lock_guard lk(mu);
  return err_;
}

void Session::ReadLoop() {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    // Read without mu, so that other tasks can go on using the session while no data comes.
    base::IOResult r = conn_->Read(buf);
    if (r.n > 0) {
      base::Error fail;
      {
        std::lock_guard lk(mu);
        // Another task may have ended the session while this one was blocked in the read.
        if (dead_) return;
        // Runs the callbacks for all frames completed by these bytes. When nghttp2 afterwards
        // wants neither to read nor to write, the connection has ended in good order.
        ssize_t rv = nghttp2_session_mem_recv(ng_, buf.data(), r.n);
        if (rv < 0) fail = LibError("receive", rv);
        else if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) fail = ErrSessionEnded();
        // Most data wants no answer: the writer wakes for acknowledgements and window
        // updates only.
        else if (nghttp2_session_want_write(ng_)) KickLocked();
      }
      if (fail) {
        Abort(fail);
        return;
      }
    }
    // Looked at after the bytes, since one read can bring both data and an error.
    if (r.err) {
      Abort(base::Errorf("http2: connection lost: %w", r.err));
      return;
    }
  }
}

// Gathers a batch under mu, writes it with mu released and takes mu again before returning. The
// caller must have set writing_, because nothing else guards out_ during the write. False means
// that the session has been aborted.
bool Session::FlushLocked(std::unique_lock<std::mutex>& lk, bool& more) {
  out_.clear();
  base::Error fail;
  // The size is tested before each piece, so a batch can pass kWriteBatch by the last one added.
  while (out_.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      fail = LibError("send", n);
      break;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  more = out_.size() >= kWriteBatch;
  // Worked out while mu is held but acted on after the write, so that the final frames still reach
  // the peer.
  bool finished = !fail && !nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_);
  lk.unlock();
  if (!out_.empty() && !fail) {
    if (base::IOResult w = base::WriteAll(*conn_, base::ConstBytes(reinterpret_cast<const uint8_t*>(out_.data()), out_.size()));
        w.err)
      fail = base::Errorf("http2: connection lost: %w", w.err);
  }
  if (!fail && finished) fail = ErrSessionEnded();
  // Abort takes mu itself, so it has to run before the lock is taken back.
  if (fail) Abort(fail);
  lk.lock();
  return !fail;
}

void Session::WriteLoop() {
  std::unique_lock lk(mu);
  for (;;) {
    // Write may be flushing on its own task, and two flushes at once would mix up out_ and the
    // order of the frames.
    writeCv_.wait(lk, [&] { return dead_ || (kick_ && !writing_); });
    if (dead_) return;
    // Cleared before the flush, which releases mu: a kick that arrives during the write then
    // survives for the next turn.
    kick_ = false;
    writing_ = true;
    bool more = false;
    bool ok = FlushLocked(lk, more);
    writing_ = false;
    if (!ok) return;
    // The batch was full, so nghttp2 may hold more, and nobody else would ask for it.
    if (more) kick_ = true;
  }
}

void Session::WriteInlineLocked(std::unique_lock<std::mutex>& lk, Stream& s) {
  // A deadline already passed is the stream's own end, which the wait after this deals
  // with, not a reason to give up the connection.
  if (writing_ || dead_ || (s.deadline != net::Deadline{} && net::Clock::now() >= s.deadline)) {
    KickLocked();
    return;
  }
  writing_ = true;
  // Tells AbortStuckLocked whose task may be blocked in the write to the connection.
  inline_ = &s;
  kick_ = false;
  // The exchange's deadline bounds its wait for the connection too; a connection that
  // cannot take the bytes by then is of no use to anyone.
  const bool bounded = s.deadline != net::Deadline{};
  if (bounded) conn_->SetWriteDeadline(s.deadline);
  bool more = false, ok;
  // Until this stream's bytes are out, or its window or the connection's holds them;
  // what is left then is the writer task's.
  while ((ok = FlushLocked(lk, more)) && more && s.pendLen > 0 && !dead_) {
  }
  // The deadline belongs to the shared connection; left in place, it would cut off the writes of
  // other streams.
  if (bounded) conn_->SetWriteDeadline({});
  // FlushLocked has aborted the session with the connection's error by now. The stream whose time
  // ran out reports the time-out in its place.
  if (!ok && bounded && net::Clock::now() >= s.deadline) s.err = ClientTimeout();
  inline_ = nullptr;
  writing_ = false;
  // A kick given while writing_ was set left WriteLoop waiting, so it has to be repeated.
  if (more || kick_) KickLocked();
}

bool Session::WaitLocked(std::unique_lock<std::mutex>& lk, Stream& s, const std::function<bool()>& done,
                         net::Deadline limit, base::Error onLimit) {
  for (;;) {
    // Tested ahead of s.err, so what arrived before a failure still counts as success.
    if (done()) return true;
    if (s.err) return false;
    net::Deadline d = s.deadline;
    bool isLimit = false;
    // The earlier bound wins. With the deadline 30 s away and the limit 10 s away, the wait ends
    // after 10 s with onLimit; with the deadline 5 s away, it ends with the client time-out.
    if (limit != net::Deadline{} && (d == net::Deadline{} || limit < d)) {
      d = limit;
      isLimit = true;
    }
    if (d == net::Deadline{}) {
      s.cv.wait(lk);
      continue;
    }
    // The lock was released during the wait, so the result may have come just as the time ran out.
    // ResetLocked sets s.err, and the next turn returns false.
    if (s.cv.wait_until(lk, d) == std::cv_status::timeout && !done() && !s.err)
      ResetLocked(s, isLimit && onLimit ? onLimit : ClientTimeout(), kCancel);
  }
}

base::IOResult Session::Read(Stream& s, base::Bytes p) {
  std::unique_lock lk(mu);
  if (s.readerClosed) return {0, net::ErrClosed()};
  if (p.empty()) return {0, {}};
  WaitLocked(lk, s, [&] { return s.readerClosed || s.recvOff < s.recv.size() || s.recvEnd || s.closed; });
  if (s.readerClosed) return {0, net::ErrClosed()};
  // Buffered bytes come before any end or error, so data that the peer sent ahead of a reset is
  // still delivered.
  if (s.recvOff < s.recv.size()) {
    size_t n = std::min(p.size(), s.recv.size() - s.recvOff);
    std::memcpy(p.data(), s.recv.data() + s.recvOff, n);
    s.recvOff += n;
    if (s.recvOff == s.recv.size()) {
      s.recv.clear();
      s.recvOff = 0;
    } else if (s.recvOff >= kReadBuffer && s.recvOff * 2 >= s.recv.size()) {
      // Cuts off the part already read once it is at least 64 KiB and half of the buffer, so no
      // more bytes are moved than were read. With 200 KiB buffered and reads of 32 KiB, that
      // happens at offset 128 KiB and moves 72 KiB.
      s.recv.erase(0, s.recvOff);
      s.recvOff = 0;
    }
    if (!s.closed && !dead_) {
      // This is where the peer gets room to send more on the stream.
      nghttp2_session_consume_stream(ng_, s.id, n);
      // A window update is due only once enough was taken.
      if (nghttp2_session_want_write(ng_)) KickLocked();
    }
    return {n, {}};
  }
  if (s.recvEnd) return {0, base::ErrEOF()};
  if (s.err) return {0, s.err};
  return {0, base::MakeError<StreamResetError>(NGHTTP2_NO_ERROR)};
}

base::IOResult Session::Write(Stream& s, base::ConstBytes p, bool end) {
  std::unique_lock lk(mu);
  if (s.sendEnd) return {0, base::ErrClosedPipe()};
  if (s.err) return {0, s.err};
  if (s.closed) return {0, base::MakeError<StreamResetError>(NGHTTP2_NO_ERROR)};
  if (p.empty()) {
    // CloseWrite takes mu itself.
    lk.unlock();
    if (end) return {0, CloseWrite(s)};
    return {0, {}};
  }
  if (!s.hasBody) return {0, base::New("http2: stream has no body")};
  // Lends the caller's buffer to ReadBody without a copy, so this call must not return before pend
  // is cleared. A stream has room for one such loan: Writes on the same stream must not overlap.
  s.pend = p.data();
  s.pendLen = p.size();
  s.sendEnd = end;
  // ReadBody deferred the stream when it had nothing to send; without this nghttp2 would not ask
  // it again.
  nghttp2_session_resume_data(ng_, s.id);
  // The writer task would take the bytes and then wake this one: two hand-overs that the
  // caller spares by writing them itself while nobody else is.
  WriteInlineLocked(lk, s);
  WaitLocked(lk, s, [&] { return s.pendLen == 0 || s.closed; });
  // Counts what ReadBody copied out, not what the peer has received. If 100 KiB meet a window of
  // 64 KiB and then a reset, the result is 64 KiB with the stream's error.
  size_t taken = p.size() - s.pendLen;
  s.pend = nullptr;
  s.pendLen = 0;
  if (taken == p.size()) return {taken, {}};
  if (s.err) return {taken, s.err};
  return {taken, base::MakeError<StreamResetError>(NGHTTP2_NO_ERROR)};
}

base::Error Session::CloseWrite(Stream& s) {
  std::lock_guard lk(mu);
  if (s.sendEnd) return {};
  s.sendEnd = true;
  if (s.hasBody && !s.closed && !dead_) {
    // The resumed ReadBody finds no bytes but sendEnd set, and ends the stream with an empty
    // frame.
    nghttp2_session_resume_data(ng_, s.id);
    KickLocked();
  }
  return {};
}

void Session::CloseRead(Stream& s, bool reset) {
  std::unique_lock lk(mu);
  if (s.readerClosed) return;
  s.readerClosed = true;
  // What was left unread no longer counts against the peer's window.
  size_t unread = s.recv.size() - s.recvOff;
  s.recv.clear();
  s.recvOff = 0;
  if (!s.closed && !dead_) {
    if (unread > 0) nghttp2_session_consume_stream(ng_, s.id, unread);
    // A stream finished both ways needs no reset. Otherwise the peer is told to stop, and the
    // error also ends a Write still waiting on the stream.
    if (reset && (!s.recvEnd || !s.sendEnd)) ResetLocked(s, net::ErrClosed(), kCancel);
    KickLocked();
  }
  s.cv.notify_all();
  if (reset) AbortStuckLocked(lk, s, net::ErrClosed());
}

void Session::Reset(Stream& s, base::Error err, uint32_t code) {
  std::unique_lock lk(mu);
  ResetLocked(s, err, code);
  AbortStuckLocked(lk, s, std::move(err));
}

void Session::AbortStuckLocked(std::unique_lock<std::mutex>& lk, const Stream& s, base::Error err) {
  // The stream's own task is inside a write to the connection, which only ends once the
  // connection takes the bytes or closes. It gave up: so does the connection.
  if (inline_ != &s || dead_) return;
  // Released because Abort takes mu and closes the connection; the session's state may have
  // changed when the lock is held again.
  lk.unlock();
  Abort(std::move(err));
  lk.lock();
}

void Session::ResetLocked(Stream& s, base::Error err, uint32_t code) {
  // The first error stays and is enough to end the waits at once; closed follows when nghttp2 has
  // dealt with the RST_STREAM and calls StreamClose.
  if (!s.err) s.err = std::move(err);
  if (!s.closed && !dead_ && s.id > 0) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, code);
    KickLocked();
  }
  s.cv.notify_all();
}

base::Error Session::SubmitRequestLocked(const HeaderList& headers, const StreamPtr& s, bool withBody) {
  if (dead_) return err_;
  std::vector<nghttp2_nv> nva = NameValues(headers);
  nghttp2_data_provider prd{};
  prd.source.ptr = s.get();
  prd.read_callback = Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), withBody ? &prd : nullptr, s.get());
  if (id < 0) return LibError("submit request", id);
  s->id = id;
  s->hasBody = withBody;
  // The header already ends the stream, so a later Write gets ErrClosedPipe and CloseWrite has
  // nothing to do.
  if (!withBody) s->sendEnd = true;
  // Keeps the stream alive for the raw pointers nghttp2 was given. ReadBody cannot run before
  // this, since frames are produced under mu, which the caller holds.
  streams_[id] = s;
  KickLocked();
  return {};
}

base::Error Session::SubmitResponseLocked(const HeaderList& headers, Stream& s, bool withBody) {
  // A stream that the client has reset reports that cause ahead of the connection's.
  if (s.err) return s.err;
  if (dead_) return err_;
  std::vector<nghttp2_nv> nva = NameValues(headers);
  nghttp2_data_provider prd{};
  prd.source.ptr = &s;
  prd.read_callback = Callbacks::ReadBody;
  int rv = nghttp2_submit_response(ng_, s.id, nva.data(), nva.size(), withBody ? &prd : nullptr);
  if (rv != 0) return LibError("submit response", rv);
  s.hasBody = withBody;
  if (!withBody) s.sendEnd = true;
  KickLocked();
  return {};
}

bool Session::AcceptsRequestsLocked() const {
  // nghttp2 refuses after a GOAWAY or when the stream ids run out. The peer's limit on concurrent
  // streams is no refusal: a request above it waits in nghttp2 until another stream closes.
  return !dead_ && nghttp2_session_check_request_allowed(ng_) != 0;
}

}  // namespace http::h2
