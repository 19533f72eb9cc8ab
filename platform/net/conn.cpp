/*
 * Supplies the shared parts of the connection layer: the two sentinel errors, the text and
 * wrapping of failed operations, a joining write for connections without their own, and the
 * splitting and joining of host and port.
 */
#include "platform/net/conn.h"

#include <cerrno>
#include <memory>
#include <vector>

namespace net {

namespace {

class TimeoutError : public ErrorValue {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

}  // namespace

const Error& ErrClosed() {
  static const Error& e = Sentinel(New("use of closed network connection"));
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = Sentinel(Error(std::make_shared<const TimeoutError>()));
  return e;
}

IOResult Conn::WriteJoined(ConstBytes a, ConstBytes b) {
  // With one side empty the other goes straight to Write, without a copy.
  if (b.empty()) return Write(a);
  if (a.empty()) return Write(b);
  std::vector<uint8_t> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return Write(joined);
}

std::string OpError::Message() const {
  std::string m = op_;
  if (!net_.empty()) m += " " + net_;
  if (!addr_.empty()) m += " " + addr_;
  m += ": " + cause_.Message();
  return m;
}

Error CallFailed(std::string op, Error err) {
  if (!err) return err;
  return MakeError<CallError>(std::move(op), std::move(err));
}

bool IsConnRefused(const Error& err) {
  auto* s = As<SyscallError>(err);
  return s && s->code() == ECONNREFUSED;
}


bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    // For "[::1]:443" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    // In "[::1]" the host is already stored when the missing port returns false, so use the
    // outputs only on true.
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(addr.substr(1, close - 1));
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // In "::1" the first colon is at 0 and the last at 1.
  if (addr.find(':') != colon) return false;  // bare IPv6 without brackets
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks IPv6; pass the host without brackets, or they are doubled.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace net
