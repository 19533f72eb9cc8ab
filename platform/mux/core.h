// The shared state of one session, used by its tasks and its streams.
//
// Locks: mu_ (streams, backlog, ping and close timers, shutdown), each stream's own
// mutex, and sendMu_ (the send queues and the writer role). Order: mu_ before a
// stream's mutex before sendMu_; sendMu_ is a leaf. A stream never takes mu_ while
// holding its own mutex. Nobody writes the connection while holding any of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mux/config.h"
#include "platform/mux/frame.h"
#include "platform/mux/stream.h"
#include "platform/net/conn.h"
#include "platform/base/result.h"

namespace mux::detail {

// Larger writes are split so one stream's data does not hold the others' frames back
// for long.
inline constexpr size_t kMaxFramePayload = 64 * 1024;
// The connection is read through a buffer of this size.
inline constexpr size_t kReadBufferSize = 4096;

struct OutFrame {
  HeaderBytes header{};
  std::vector<uint8_t> body;
  bool last = false;  // the go away that ends the session: close the connection after it
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(net::ConnPtr conn, Config cfg, bool client);

  void RecvLoop();
  void SendLoop();
  void TimerLoop();

  base::Result<StreamPtr> AcceptStream();
  base::Result<StreamPtr> OpenStream();
  // Ends the session once; later calls do nothing. With goAway the connection is closed
  // only after that frame has been written (bounded by the write time-out).
  void Shutdown(base::Error why, std::optional<GoAwayReason> goAway = std::nullopt);
  bool IsClosed() const;
  int NumStreams() const;
  base::Error Wait() const;

  // Queues a frame for the sender; false once the session has ended. Urgent frames go
  // before queued data, so pings and window updates are not held up behind a backlog.
  bool Send(OutFrame f, bool urgent = false);
  // A frame without payload. Urgent unless it carries FIN, which must follow the
  // stream's data.
  bool SendControl(FrameType type, uint16_t flags, uint32_t id, uint32_t value);

  // For streams' own tasks, which may write their frames themselves: a hand-off to the
  // sender costs a wake-up per frame. When mayOwn, nobody is writing and nothing is
  // queued (and, with largeFramesViaSender, the payload fits one record), the caller
  // takes the writer role (Owned) and, after releasing its stream's lock, writes the
  // frame with WriteOwned; otherwise a copy is queued as Send would (Queued). Called
  // under the stream's lock, so a frame queued later for that stream stays behind. The
  // session's own tasks never write themselves: a receiver blocked in a write could
  // stall both peers.
  Claim Offer(const HeaderBytes& header, base::ConstBytes body, bool urgent, bool mayOwn = true);
  // With the writer role: writes the frame, then what others queued meanwhile (a few
  // frames; the sender takes the rest), and gives the role up. False when the write
  // failed, which ends the session.
  bool WriteOwned(const HeaderBytes& header, base::ConstBytes body);
  void RemoveStream(uint32_t id);
  // Starts the close time-out of a stream that sent its FIN.
  void ScheduleCloseTimeout(uint32_t id);

  const net::ConnPtr& conn() const { return conn_; }
  // What a SYN or ACK adds to the protocol's initial window.
  uint32_t WindowBonus() const { return cfg_.maxStreamWindowSize - kInitialWindow; }

 private:
  enum class Incoming { Accepted, Refused, Invalid };
  bool HandleStreamFrame(base::Reader& in, const Header& h);
  Incoming AcceptIncoming(uint32_t id, StreamPtr& out, std::string& why);
  void HandlePing(const Header& h);
  void HandleGoAway(const Header& h);
  bool Discard(base::Reader& in, uint32_t n);
  void ReadFailed(const base::Error& err);
  void ProtocolViolation(const std::string& what);
  void CloseConn();
  void AbandonWrites();
  // Writes one frame: the header joined to the start of the payload, then the rest of the
  // payload if any; on failure ends the session. Writer role only.
  bool WriteFrame(const HeaderBytes& header, base::ConstBytes body);
  // With the writer role: writes queued frames, at most limit of them, then gives the role
  // up and wakes the sender if frames remain. False once the session's writing is over.
  bool DrainOwned(size_t limit);
  // coalesceWrites: writes the given frame (if any) and the queued frames behind it, up
  // to kCoalesceBytes, in one write; a frame with nothing queued goes as one WriteJoined
  // of its header and payload. last: a final frame was among them.
  bool WriteCoalesced(const HeaderBytes* header, base::ConstBytes body, bool& wrote, bool& last);
  bool QueuedLocked() const { return !urgentQueue_.empty() || !sendQueue_.empty(); }

  const net::ConnPtr conn_;
  const Config cfg_;
  const bool client_;

  mutable std::mutex mu_;
  std::condition_variable acceptCv_;
  std::condition_variable timerCv_;
  mutable std::condition_variable doneCv_;
  bool shutdown_ = false;
  base::Error shutdownErr_;
  bool remoteGoAway_ = false;
  uint64_t nextID_;
  std::map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> backlog_;
  std::map<uint32_t, net::Deadline> closeAt_;
  std::set<std::pair<net::Deadline, uint32_t>> closeQueue_;
  bool pingOutstanding_ = false;
  uint32_t pingValue_ = 0;  // value of the outstanding ping, or of the next one

  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::deque<OutFrame> urgentQueue_;
  std::deque<OutFrame> sendQueue_;
  bool sendClosed_ = false;
  bool writing_ = false;  // a task holds the writer role: it alone writes the connection
  std::vector<uint8_t> joined_;  // WriteFrame's header and first payload bytes; writer role only

  std::atomic<bool> connClosed_{false};
};

}  // namespace mux::detail
