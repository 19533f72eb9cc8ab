// A stream multiplexer session over one ordered byte stream (in the tunnel, the
// encrypted connection). The session owns the connection from then on and reads it
// through a 4096-byte buffer of its own, so it is given the connection itself.
//
// Stream ids: the "client" side of the protocol opens odd ids, the "server" side even
// ones, so both may open without colliding. In the tunnel only the conduit (server)
// opens streams: the tunnel client makes its session with Client() and takes the
// even-numbered streams with AcceptStream; the conduit, or a test standing in for it,
// uses Server() and OpenStream.
//
// Each session runs three tasks: the receiver, the sender and a timer for keep-alive
// pings and stream close time-outs. One task at a time writes the connection, each frame
// as two writes, the 12-byte header then the payload: the sender, or a stream's own task
// whose frame finds the connection idle and nothing queued (it saves a wake-up). The
// session ends when the connection fails or ends, on a protocol violation (after a go
// away), when a keep-alive ping goes unanswered, or on Close; it then closes the
// connection and every stream.
#pragma once

#include <memory>

#include "platform/mux/config.h"
#include "platform/mux/errors.h"
#include "platform/mux/stream.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"
#include "platform/os/task.h"

namespace mux {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// The accepting side of the tunnel. Fails only for an unusable cfg.
base::Result<SessionPtr> Client(net::ConnPtr conn, Config cfg = {});
// The opening side (the conduit's role).
base::Result<SessionPtr> Server(net::ConnPtr conn, Config cfg = {});

class Session {
 public:
  class Key {
    Key() = default;
    friend class Session;
  };
  Session(Key, std::shared_ptr<detail::SessionCore> core);
  // Closes the session and joins its tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream the peer opened. Once the session has ended: the reason it ended.
  // After the peer's go away and an empty backlog: ErrRemoteGoAway.
  base::Result<StreamPtr> AcceptStream();
  // Opens a stream and waits for the peer's ACK (up to the open time-out). A stream the
  // peer refuses (backlog full) fails with ErrStreamReset.
  base::Result<StreamPtr> OpenStream();
  // Ends the session: closes the connection and every stream, wakes every waiter.
  base::Error Close();
  bool IsClosed() const;
  // Streams open in either direction, including those waiting for AcceptStream.
  int NumStreams() const;
  // Blocks until the session has ended; the reason (ErrSessionShutdown after Close).
  base::Error Wait() const;

 private:
  friend base::Result<SessionPtr> Client(net::ConnPtr, Config);
  friend base::Result<SessionPtr> Server(net::ConnPtr, Config);
  static base::Result<SessionPtr> Start(net::ConnPtr conn, Config cfg, bool client);

  std::shared_ptr<detail::SessionCore> core_;
  os::Task recv_, send_, timer_;
};

}  // namespace mux
