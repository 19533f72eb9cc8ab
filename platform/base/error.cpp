/*
 * Builds the basic error nodes and answers questions about whole trees of wrapped errors. Is and
 * IsTimeout start a depth-first walk at depth 0, testing each node before following Unwrap into
 * its causes. Nodes are immutable and shared through handles.
 */
#include "platform/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::vector<Error> ErrorValue::Unwrap() const { return {}; }

std::string Error::FirstLine() const {
  std::string m = Message();
  auto nl = m.find('\n');
  return nl == std::string::npos ? m : m.substr(0, nl);
}

namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

// A null err matches nothing, not even a null target. The depth limit ends the walk below level
// 64.
bool IsImpl(const Error& err, const Error& target, int depth) {
  if (!err || depth > 64) return false;
  if (err == target) return true;
  for (const Error& c : err.get()->Unwrap())
    if (IsImpl(c, target, depth + 1)) return true;
  return false;
}

bool IsTimeoutImpl(const Error& err, int depth) {
  if (!err || depth > 64) return false;
  if (err.get()->Timeout()) return true;
  for (const Error& c : err.get()->Unwrap())
    if (IsTimeoutImpl(c, depth + 1)) return true;
  return false;
}

}  // namespace

Error New(std::string message) { return Error(std::make_shared<const TextError>(std::move(message))); }

bool Is(const Error& err, const Error& target) { return IsImpl(err, target, 0); }
bool IsTimeout(const Error& err) { return IsTimeoutImpl(err, 0); }

std::string SyscallError::Message() const {
  // This fixed text replaces strerror's wording.
  if (code_ == ETIMEDOUT) return "i/o timeout";
  std::string m = std::strerror(code_);
  // tolower needs a value in unsigned char range, hence the cast.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// EAGAIN counts because a socket with a receive or send time-out reports its expiry that way.
bool SyscallError::Timeout() const { return code_ == ETIMEDOUT || code_ == EAGAIN; }

Error SysError(std::string call, int code) { return MakeError<SyscallError>(std::move(call), code); }

}  // namespace base
