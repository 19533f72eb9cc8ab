// One multiplexed stream: a full-duplex connection inside a Session.
//
// Close is a half-close: it sends FIN and the stream can still be read until the peer's
// FIN (end of stream). A peer that sends no FIN within the close timeout gets the stream
// reset. Reset aborts both directions at once. Either Close or Reset must be called for
// every stream, or it stays in the session until the session ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mux/frame.h"
#include "platform/net/conn.h"

namespace mux {

namespace detail {
class SessionCore;
// What became of a frame offered to the session; see SessionCore::Offer.
enum class Claim { Owned, Queued, Closed };
}

// Received bytes as they came in one data frame.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

class Stream : public net::Conn {
 public:
  // Only the session makes streams.
  class Key {
    Key() = default;
    friend class detail::SessionCore;
  };
  Stream(Key, std::shared_ptr<detail::SessionCore> core, uint32_t id, bool established,
         uint32_t recvWindow);

  uint32_t ID() const { return id_; }

  // Buffered bytes first, then end of stream after the peer's FIN. ErrStreamReset after a
  // reset by either side, ErrSessionShutdown once the session has ended.
  base::IOResult Read(base::Bytes p) override;
  // Blocks while the peer's window is closed, up to the write deadline.
  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close() override;
  void Reset();

  // The session's connection's addresses.
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  base::Error SetReadDeadline(net::Deadline t) override;
  base::Error SetWriteDeadline(net::Deadline t) override;

 private:
  friend class detail::SessionCore;

  // Called by the session's receive task; none of them waits for the stream's user.
  void OnAck();
  void OnWindowUpdate(uint32_t increment);
  // False when the peer sent more than the window allows.
  bool OnData(Chunk payload);
  // True when both directions are now closed.
  bool OnFin();
  void OnReset();
  // Called by the session.
  void OnSessionClosed();
  bool CloseTimedOut();
  base::Error WaitEstablished(net::Clock::duration timeout);

  base::Error WriteBlocked() const;
  // Under mu_: hands a frame of this stream to the session (SessionCore::Offer), letting
  // the task write it itself while ownWrites_ lasts.
  detail::Claim Offer(const HeaderBytes& header, base::ConstBytes body, bool urgent);

  const std::shared_ptr<detail::SessionCore> core_;
  const uint32_t id_;
  const uint32_t maxWindow_;

  mutable std::mutex mu_;
  std::condition_variable readCv_;   // readers and OpenStream
  std::condition_variable writeCv_;  // writers waiting for window
  bool established_;
  bool finSent_ = false;
  bool finRecv_ = false;
  bool reset_ = false;
  bool sessionClosed_ = false;
  std::deque<Chunk> recvBuf_;  // unread data, never an empty chunk: empty means nothing to read
  size_t recvOff_ = 0;    // read position in recvBuf_.front()
  uint32_t recvWindow_;   // bytes the peer may still send
  uint32_t consumed_ = 0; // bytes read and not yet granted back to the peer
  uint64_t sendWindow_ = 0;
  // Frames this stream's task may still write on the connection itself before the peer is
  // heard from again on this stream; each frame received refills it. A peer that has gone
  // quiet (and may not be reading) gets the stream's frames through the sender's queue,
  // so the task is never left blocked on a connection nobody drains.
  static constexpr uint32_t kOwnWrites = 16;
  uint32_t ownWrites_ = kOwnWrites;
  net::Deadline readDeadline_{};
  net::Deadline writeDeadline_{};
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace mux
