// The HTTP/2 engine under h2client and h2server: one nghttp2 session over a connection,
// a reader task that feeds it what arrives and a writer task that sends what it queues
// (a body's writer sends its own bytes while the writer task is idle).
// A blocking connection cannot wait for input and output at once, hence two tasks;
// nghttp2 sessions are not thread-safe, hence one lock, Session::mu, around every
// nghttp2 call and every Stream field. Internal to platform/http.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/header.h"
#include "platform/net/conn.h"

struct nghttp2_session;

namespace http::h2 {

// RST_STREAM codes we send.
constexpr uint32_t kNoError = 0x0;
constexpr uint32_t kInternalError = 0x2;
constexpr uint32_t kCancel = 0x8;

enum class Role { Client, Server };

// "http2: stream reset by peer: CANCEL": a stream the other side ended with RST_STREAM.
class StreamResetError : public base::ErrorValue {
 public:
  explicit StreamResetError(uint32_t code) : code_(code) {}
  std::string Message() const override;
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// One stream. Every field is guarded by Session::mu.
struct Stream {
  int32_t id = 0;
  std::condition_variable cv;  // the header, body data, write progress, the end

  // The peer's header block: a client's response, a server's request.
  bool headersDone = false;
  int status = 0;
  std::string method, scheme, authority, path;
  Header header;

  // Body bytes received and not read yet. Their stream window goes back to the peer
  // only as the reader takes them, so a slow reader holds up its own stream and no
  // other (the connection window is returned on arrival).
  std::string recv;
  size_t recvOff = 0;
  bool recvEnd = false;       // the peer's END_STREAM
  bool readerClosed = false;  // no reader any more: arriving data is dropped

  // Our body: the bytes of the Write in progress, which the data provider takes.
  const uint8_t* pend = nullptr;
  size_t pendLen = 0;
  bool hasBody = false;  // a data provider is attached
  bool sendEnd = false;  // END_STREAM once pend is taken
  bool handlerDone = false;  // server: the handler has returned

  bool closed = false;  // nghttp2 has closed the stream
  base::Error err;       // why it failed; null while it is healthy or ended cleanly
  net::Deadline deadline{};  // bound on every wait of the exchange; {}: none
};
using StreamPtr = std::shared_ptr<Stream>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Appends h's fields with lower-case names, leaving out the ones HTTP/2 forbids
// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, Host, and TE
// other than "trailers") and Content-Length, which the caller settles. strict: an
// invalid name or value is an error; otherwise it is left out.
base::Error AppendFields(const Header& h, HeaderList& out, bool strict);

// "http2: connection closed": both sides are done with the connection.
const base::Error& ErrSessionEnded();

class Session {
 public:
  struct Options {
    Role role = Role::Client;
    uint32_t streamWindow = 1 << 20;
    uint32_t maxConcurrentStreams = 100;  // server: how many streams the peer may open
  };

  Session(net::ConnPtr conn, Options opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the nghttp2 session and queues our SETTINGS.
  base::Error Start();
  // The two tasks' bodies; each returns once the connection has ended.
  void ReadLoop();
  void WriteLoop();
  // Ends the connection now: every open stream fails with err (the first cause wins),
  // the connection is closed, both loops return.
  void Abort(base::Error err);
  base::Error Err() const;

  // Body operations of either side. Read hands out buffered bytes before reporting an
  // end or a failure.
  base::IOResult Read(Stream& s, base::Bytes p);
  // With end, the body ends with p: END_STREAM rides on its last DATA frame.
  base::IOResult Write(Stream& s, base::ConstBytes p, bool end = false);
  base::Error CloseWrite(Stream& s);
  // The reader is gone: later reads fail with ErrClosed and arriving data is dropped.
  // With reset, a stream that has not ended both ways is reset with CANCEL (a client
  // giving up); a server's handler instead ends the stream after its response.
  void CloseRead(Stream& s, bool reset);
  // Resets the stream with code; err is what its waiters get.
  void Reset(Stream& s, base::Error err, uint32_t code);

  // --- for the role code, with mu held ----------------------------------------------
  mutable std::mutex mu;
  // Queues a request; sets s.id. Without a body the HEADERS carry END_STREAM.
  base::Error SubmitRequestLocked(const HeaderList& headers, const StreamPtr& s, bool withBody);
  // Queues a response header (":status" first in headers).
  base::Error SubmitResponseLocked(const HeaderList& headers, Stream& s, bool withBody);
  void ResetLocked(Stream& s, base::Error err, uint32_t code);
  // Waits on s.cv until done() holds, the stream fails or limit (or s.deadline)
  // passes. A passed limit resets the stream with onLimit, a passed s.deadline with the
  // client's time-out error. Returns done().
  bool WaitLocked(std::unique_lock<std::mutex>& lk, Stream& s, const std::function<bool()>& done,
                  net::Deadline limit = {}, base::Error onLimit = {});
  // False once the connection is ending or no stream id is left.
  bool AcceptsRequestsLocked() const;
  bool DeadLocked() const { return dead_; }
  base::Error ErrLocked() const { return err_; }
  // Server: called under mu once a request's header block is complete.
  std::function<void(StreamPtr)> onRequest;

  // nghttp2 callbacks (h2session.cpp), public only so that they can reach the state.
  struct Callbacks;

 private:
  friend struct Callbacks;
  void KickLocked();
  void AbortLocked(base::Error err);
  // With the writer role: sends what nghttp2 has, up to one batch, in one write. more: a
  // full batch went, so more may be waiting. False once the session is over.
  bool FlushLocked(std::unique_lock<std::mutex>& lk, bool& more);
  // For a body's Write: takes the writer role when it is free and sends s's bytes; else,
  // or for what is left, wakes the writer task.
  void WriteInlineLocked(std::unique_lock<std::mutex>& lk, Stream& s);
  // After a local reset of s: ends the session when s's task holds the writer role.
  void AbortStuckLocked(std::unique_lock<std::mutex>& lk, const Stream& s, base::Error err);

  net::ConnPtr conn_;
  Options opts_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, StreamPtr> streams_;  // open streams
  bool kick_ = false;                     // the writer has something to look at
  bool writing_ = false;                  // a task holds the writer role
  const Stream* inline_ = nullptr;        // the stream whose Write holds it
  std::string out_;                       // what the holder of the writer role sends
  std::condition_variable writeCv_;
  bool dead_ = false;
  base::Error err_;
};

}  // namespace http::h2
