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

#include "platform/net/conn.h"
#include "platform/net/wrappedconn.h"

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

// Copies a to b and b to a on two tasks until both directions are done. Each direction
// closes its destination when its source ends or either side fails, which in turn ends
// the copy that reads from it. Copy errors are not reported.
void Proxy(net::Conn& a, net::Conn& b);

}  // namespace wire
