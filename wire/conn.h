// Small connection utilities: an unbounded in-memory pipe for the HTTP carriers' receive
// side, a connection that keeps what a buffered reader already took from it, and a
// two-way copier.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/wrappedconn.h"
#include "platform/os/task.h"

namespace wire {

// Writers never wait; the buffer grows without bound. Bytes written before Close are
// still delivered, then readers get end of stream. Safe for a writer, a reader and a
// closer on three tasks at once.
class ByteQueue : public base::Reader, public base::Writer {
 public:
  // The closed-pipe error once closed, storing nothing.
  base::IOResult Write(base::ConstBytes p) override;
  // Waits while the queue is empty and open, even for an empty p.
  base::IOResult Read(base::Bytes p) override;
  // Wakes every reader; a second Close does nothing.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // buf_[start_, end) is unread
  bool closed_ = false;
};

std::shared_ptr<ByteQueue> NewByteQueue();

// Reads through r, a buffered reader over conn itself, so bytes r has already taken (the
// first tunnel bytes behind an upgrade reply) are not lost; everything else goes to conn.
// r reads from *conn, which this object keeps alive for as long as r.
class BufferedConn : public net::WrappedConn {
 public:
  BufferedConn(net::ConnPtr conn, std::unique_ptr<base::BufferedReader> r);

  base::IOResult Read(base::Bytes p) override { return r_->Read(p); }

 private:
  std::unique_ptr<base::BufferedReader> r_;
};

std::shared_ptr<BufferedConn> NewBufferedConn(net::ConnPtr conn, std::unique_ptr<base::BufferedReader> r);

// Lets writes queue behind one being sent, for a task of its own that writes the carrier:
// while writes pile up, the tasks that produce the bytes (sealing the next frames) and the
// one that sends them (the TLS record layer and the system call) work on two cores at
// once. A write of up to kSendHere bytes that finds nothing queued or being sent is sent
// by the task that made it; any other Write queues its bytes and returns, waiting only
// while kMaxPending bytes wait already, and then no longer than the write deadline. What
// queued meanwhile goes out in one carrier write. The carrier's failure is the answer of
// every later Write. Close lets what is queued go out first, for no longer than the write
// deadline, unless the carrier has failed. Reads go to the carrier directly. Writes must
// not overlap (the encrypted connection above serialises them).
class WriteBehindConn : public net::WrappedConn {
 public:
  static constexpr size_t kMaxPending = 256 * 1024;
  // A write up to this size (a full sealed data frame and a few small ones), finding
  // nothing queued or being sent, is sent by the task that made it. Handing it over costs
  // a wake-up and moves the sealed bytes to another core: a fifth more CPU per MB of a
  // download for a few percent more speed on loopback, and none where the round trip
  // bounds it.
  static constexpr size_t kSendHere = 80 * 1024;

  explicit WriteBehindConn(net::ConnPtr carrier);
  ~WriteBehindConn() override;

  base::IOResult Write(base::ConstBytes p) override;
  base::Error Close() override;
  base::Error SetWriteDeadline(net::Deadline t) override;

  // For a producer that makes its bytes in place, sparing a copy: waits as Write does,
  // then lends n bytes at the end of the queue. Commit(used) queues the first used of
  // them (0 to give them all back); nothing is sent past a reservation until then.
  base::Result<uint8_t*> Reserve(size_t n);
  void Commit(size_t used);

 private:
  // Storage that grows without zeroing what it adds.
  struct buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0, cap = 0;
    uint8_t* grow(size_t n);
  };

  // Under mu_: waits for room for n bytes; the reason to write nothing otherwise.
  base::Error awaitRoom(std::unique_lock<std::mutex>& lk, size_t n);
  // Under mu_, after bytes were queued: sends them here or wakes the sending task; may
  // release the lock.
  void queued(std::unique_lock<std::mutex>& lk);
  void writeLoop();
  // Under mu_: takes the queue into out and writes it to the carrier without the lock,
  // as the one sender; a failure becomes err_.
  void send(std::unique_lock<std::mutex>& lk, buffer& out);

  std::mutex mu_;
  std::condition_variable space_;    // a writer waits for room
  std::condition_variable pending_;  // the sending task waits for bytes
  buffer queue_;                     // what was written and is not being sent yet
  buffer here_;                      // a small write being sent by its own task
  size_t reserved_ = 0;              // lent at the end of queue_
  bool sending_ = false;
  bool closing_ = false;
  bool closed_ = false;
  base::Error err_;
  net::Deadline writeDeadline_{};
  os::Task sender_;
};

std::shared_ptr<WriteBehindConn> NewWriteBehindConn(net::ConnPtr carrier);

// Copies a to b and b to a on two tasks until both directions are done. Each direction
// closes its destination when its source ends or either side fails, which in turn ends
// the copy that reads from it. Copy errors are not reported.
void Proxy(net::Conn& a, net::Conn& b);

}  // namespace wire
