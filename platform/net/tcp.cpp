#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/format.h"
#include "platform/os/task.h"

namespace net {
namespace {

// Each thread that waits on a socket owns one wake-up channel. Close and deadline
// changes write to the channel of every thread waiting on that socket, so the wait ends
// at once and the thread looks at the socket's state again. A wake that arrives after
// the thread stopped waiting only makes its next wait return early once.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    if (fd_ >= 0) (void)!read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

Waker& ThreadWaker() {
  thread_local Waker w;
  return w;
}

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, host, sizeof host);
    else
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  } else {
    return {};
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Milliseconds for poll until d, rounded up so a wait never ends just short of it.
int PollTimeout(Deadline d, bool haveWaker) {
  int cap = haveWaker ? INT_MAX : 50;  // without a wake-up channel, look again often
  if (d == Deadline{}) return haveWaker ? -1 : cap;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, cap));
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

enum class Dir { Read, Write };

// A non-blocking descriptor shared by the calls of one connection or listener. The
// descriptor stays open while any call is inside it, so Close from another task never
// lets a number be reused under a running call: the last call out closes it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Marks a call as inside; false once closed.
  bool Enter() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    inflight_++;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    if (--inflight_ == 0 && closed_ && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // ErrClosed or ErrDeadlineExceeded when the call must stop before trying again.
  Error Check(Dir d) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed();
    Deadline dl = d == Dir::Read ? readDeadline_ : writeDeadline_;
    if (dl != Deadline{} && Clock::now() >= dl) return ErrDeadlineExceeded();
    return {};
  }

  // Waits until the descriptor may be ready for d, the deadline passes, a deadline
  // changes or the socket is closed; the caller then checks and tries again.
  void Wait(Dir d) {
    Waker& w = ThreadWaker();
    Deadline dl;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      dl = d == Dir::Read ? readDeadline_ : writeDeadline_;
      Waiters(d).push_back(&w);
    }
    pollfd fds[2] = {{fd_, static_cast<short>(d == Dir::Read ? POLLIN : POLLOUT), 0}, {w.fd(), POLLIN, 0}};
    const nfds_t nfds = w.fd() >= 0 ? 2 : 1;
    int timeout = PollTimeout(dl, w.fd() >= 0);
    int n;
    constexpr int kIdleMs = static_cast<int>(os::kIdleStackAfter.count());
    if (timeout < 0 || timeout > kIdleMs) {
      // A connection that stays quiet (an idle visitor) holds its thread's stack pages no
      // longer than this.
      n = poll(fds, nfds, kIdleMs);
      if (n == 0) {
        os::ReleaseIdleStack();
        n = poll(fds, nfds, PollTimeout(dl, w.fd() >= 0));
      }
    } else {
      n = poll(fds, nfds, timeout);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& ws = Waiters(d);
      ws.erase(std::find(ws.begin(), ws.end(), &w));
    }
    if (n > 0 && (fds[1].revents & POLLIN)) w.Drain();
  }

  Error SetDeadline(Dir d, Deadline t) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrClosed();
    (d == Dir::Read ? readDeadline_ : writeDeadline_) = t;
    for (const Waker* w : Waiters(d)) w->Wake();
    return {};
  }

  // False when already closed.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    // The shutdown ends the peer's wait and ours; the waits are woken besides, since a
    // listening socket or a socket pair does not always report it.
    shutdown(fd_, SHUT_RDWR);
    for (const Waker* w : readWaiters_) w->Wake();
    for (const Waker* w : writeWaiters_) w->Wake();
    if (inflight_ == 0) {
      close(fd_);
      fd_ = -1;
    }
    return true;
  }

 private:
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int inflight_ = 0;
  Deadline readDeadline_{}, writeDeadline_{};
  // The threads inside Wait, by direction (several may accept at once).
  std::vector<const Waker*> readWaiters_, writeWaiters_;
  std::vector<const Waker*>& Waiters(Dir d) { return d == Dir::Read ? readWaiters_ : writeWaiters_; }
};

// Keeps a call marked as inside its socket until the end of scope.
class Inside {
 public:
  explicit Inside(Socket& s) : s_(s), ok_(s.Enter()) {}
  ~Inside() {
    if (ok_) s_.Leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  Socket& s_;
  bool ok_;
};

class SocketConn : public Conn {
 public:
  SocketConn(int fd, std::string net, std::string local, std::string remote)
      : sock_(fd), net_(std::move(net)), local_(std::move(local)), remote_(std::move(remote)) {
    errAddr_ = local_.empty() && remote_.empty() ? std::string() : local_ + "->" + remote_;
  }

  IOResult Read(Bytes p) override {
    std::lock_guard<std::mutex> serial(readMu_);
    Inside in(sock_);
    if (!in) return {0, OpErr("read", ErrClosed())};
    if (p.empty()) return {0, {}};
    for (;;) {
      if (Error e = sock_.Check(Dir::Read)) return {0, OpErr("read", e)};
      ssize_t n = recv(sock_.fd(), p.data(), p.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) {
        // A shutdown of our own also reads as zero bytes: that is a close, not the peer's.
        if (sock_.Check(Dir::Read) == ErrClosed()) return {0, OpErr("read", ErrClosed())};
        return {0, ErrEOF()};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sock_.Wait(Dir::Read);
        continue;
      }
      int code = errno;
      if (sock_.Check(Dir::Read) == ErrClosed()) return {0, OpErr("read", ErrClosed())};
      return {0, OpErr("read", SysError("read", code))};
    }
  }

  IOResult Write(ConstBytes p) override {
    std::lock_guard<std::mutex> serial(writeMu_);
    Inside in(sock_);
    if (!in) return {0, OpErr("write", ErrClosed())};
    size_t done = 0;
    while (done < p.size()) {
      if (Error e = sock_.Check(Dir::Write)) return {done, OpErr("write", e)};
      ssize_t n = send(sock_.fd(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sock_.Wait(Dir::Write);
        continue;
      }
      int code = errno;
      if (sock_.Check(Dir::Write) == ErrClosed()) return {done, OpErr("write", ErrClosed())};
      return {done, OpErr("write", SysError("write", code))};
    }
    return {done, {}};
  }

  Error Close() override {
    if (!sock_.Close()) return OpErr("close", ErrClosed());
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Error SetReadDeadline(Deadline t) override {
    if (Error e = sock_.SetDeadline(Dir::Read, t)) return OpErr("set", e);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    if (Error e = sock_.SetDeadline(Dir::Write, t)) return OpErr("set", e);
    return {};
  }

 private:
  Error OpErr(const char* op, Error cause) const { return MakeError<OpError>(op, net_, errAddr_, std::move(cause)); }

  Socket sock_;
  std::string net_, local_, remote_, errAddr_;
  // One Read and one Write at a time; a second caller waits for the first.
  std::mutex readMu_, writeMu_;
};

class TCPListener : public Listener {
 public:
  TCPListener(int fd) : sock_(fd), addr_(LocalText(fd)), port_(PortOf(fd)) {}

  Result<ConnPtr> Accept() override {
    Inside in(sock_);
    if (!in) return OpErr(ErrClosed());
    for (;;) {
      if (Error e = sock_.Check(Dir::Read)) return OpErr(e);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        SetNoDelay(fd);
        return ConnPtr(std::make_shared<SocketConn>(fd, "tcp", LocalText(fd),
                                                    SockaddrText(reinterpret_cast<sockaddr*>(&ss))));
      }
      // A connection that was reset while queued is not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sock_.Wait(Dir::Read);
        continue;
      }
      int code = errno;
      if (sock_.Check(Dir::Read) == ErrClosed()) return OpErr(ErrClosed());
      return OpErr(SysError("accept", code));
    }
  }

  Error Close() override {
    if (!sock_.Close()) return MakeError<OpError>("close", "tcp", addr_, ErrClosed());
    return {};
  }
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  Error OpErr(Error cause) const { return MakeError<OpError>("accept", "tcp", addr_, std::move(cause)); }

  Socket sock_;
  std::string addr_;
  int port_;
};

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

Error Resolve(const std::string& host, const std::string& port, bool passive, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  // An address and a port as numbers (every dial of a local service) need no lookup:
  // the library then skips its name services, and their deep stack on the calling task.
  in6_addr scratch;
  if (inet_pton(AF_INET, host.c_str(), &scratch) == 1 || inet_pton(AF_INET6, host.c_str(), &scratch) == 1)
    hints.ai_flags |= AI_NUMERICHOST;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) hints.ai_flags |= AI_NUMERICSERV;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.head);
  if (rc == 0) return {};
  if (rc == EAI_SYSTEM) return Errorf("lookup %s: %w", host, SysError("getaddrinfo", errno));
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Errorf("lookup %s: no such host", host);
  if (rc == EAI_SERVICE) return Errorf("lookup %s: unknown port", port);
  return Errorf("lookup %s: %s", host, gai_strerror(rc));
}

// One attempt on one address, bounded by d.
Result<int> ConnectOne(const addrinfo* ai, Deadline d) {
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return SysError("socket", errno);
  auto fail = [fd](Error e) {
    close(fd);
    return Result<int>(e);
  };
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(SysError("connect", errno));
    for (;;) {
      int timeout = PollTimeout(d, true);
      if (d != Deadline{} && timeout == 0) return fail(ErrDeadlineExceeded());
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(SysError("poll", errno));
      if (n == 0) continue;  // the deadline check above decides
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail(SysError("getsockopt", errno));
    if (soerr != 0) return fail(SysError("connect", soerr));
  }
  return fd;
}

}  // namespace

Result<ConnPtr> DialTCPDeadline(const std::string& addr, Deadline deadline) {
  auto opErr = [&](Error cause) { return Result<ConnPtr>(MakeError<OpError>("dial", "tcp", addr, cause)); };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return opErr(New("missing port in address"));
  AddrInfoList list;
  if (Error e = Resolve(host, port, false, list)) return opErr(e);
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) addrs.push_back(ai);
  Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    // Each remaining address gets an equal share of the time left, but not too little.
    Deadline d = deadline;
    if (deadline != Deadline{}) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return opErr(first ? first : ErrDeadlineExceeded());
      auto share = left / static_cast<long>(addrs.size() - i);
      share = std::max<Clock::duration>(share, std::min<Clock::duration>(left, std::chrono::seconds(2)));
      d = Clock::now() + share;
    }
    auto r = ConnectOne(addrs[i], d);
    if (!r.err) {
      SetNoDelay(r.value);
      return ConnPtr(std::make_shared<SocketConn>(r.value, "tcp", LocalText(r.value), PeerText(r.value)));
    }
    if (!first) first = r.err;
  }
  return opErr(first ? first : New("no addresses"));
}

Result<ConnPtr> DialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  return DialTCPDeadline(addr, timeout.count() > 0 ? After(timeout) : Deadline{});
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& addr) {
  auto opErr = [&](Error cause) {
    return Result<std::unique_ptr<Listener>>(MakeError<OpError>("listen", "tcp", addr, cause));
  };
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return opErr(New("missing port in address"));

  int fd = -1;
  auto bindTo = [&](const sockaddr* sa, socklen_t len, int family, bool dual) -> Error {
    fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return SysError("socket", errno);
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, sa, len) != 0 || listen(fd, SOMAXCONN) != 0) {
      int code = errno;
      close(fd);
      fd = -1;
      return SysError("bind", code);
    }
    return {};
  };

  Error err;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    AddrInfoList list;
    if (Error e = Resolve("", port, true, list)) return opErr(e);
    const addrinfo* v6 = nullptr;
    const addrinfo* v4 = nullptr;
    for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6 && !v6) v6 = ai;
      if (ai->ai_family == AF_INET && !v4) v4 = ai;
    }
    if (v6) err = bindTo(v6->ai_addr, v6->ai_addrlen, AF_INET6, true);
    if (fd < 0 && v4) err = bindTo(v4->ai_addr, v4->ai_addrlen, AF_INET, false);
  } else {
    AddrInfoList list;
    if (Error e = Resolve(host, port, true, list)) return opErr(e);
    // A name listens on its first IPv4 address when it has one, as "localhost" users expect.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = list.head; ai && !pick; ai = ai->ai_next)
      if (ai->ai_family == AF_INET) pick = ai;
    if (!pick) pick = list.head;
    if (pick) err = bindTo(pick->ai_addr, pick->ai_addrlen, pick->ai_family, false);
  }
  if (fd < 0) return opErr(err ? err : New("no addresses"));
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd));
}

std::pair<ConnPtr, ConnPtr> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, nullptr};
  return {std::make_shared<SocketConn>(fds[0], "unix", "", ""), std::make_shared<SocketConn>(fds[1], "unix", "", "")};
}

}  // namespace net
