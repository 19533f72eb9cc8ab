// Errors as values: a message plus the causes it wraps, so an outer step can add its
// name ("negotiate encryption: %w") while the display still recognises the inner error
// by identity (Is) or by type (As).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace net {

class Error;

// One node of an error tree. Typed errors derive from it.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, outermost first.
  virtual std::vector<Error> Unwrap() const;
  // True for deadline and time-out failures.
  virtual bool Timeout() const { return false; }
};

// A nullable, cheaply copied handle. A default-constructed Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // The full text; empty for no error.
  std::string Message() const { return v_ ? v_->Message() : std::string(); }
  // Text up to the first line feed: what a user is shown.
  std::string FirstLine() const;
  const ErrorValue* get() const { return v_.get(); }
  // Identity: two handles to the same node.
  bool operator==(const Error& o) const { return v_ == o.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed text.
Error New(std::string message);

// Makes a typed error: MakeError<concurrentLimitError>(portal, detail).
template <class T, class... A>
Error MakeError(A&&... args) {
  static_assert(std::is_base_of_v<ErrorValue, T>);
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// True when err or any error it wraps (depth first) is target.
bool Is(const Error& err, const Error& target);

// The first error in the tree of err (depth first) whose node is a T, or null.
template <class T>
const T* As(const Error& err);

// True when err or anything it wraps reports a time-out.
bool IsTimeout(const Error& err);

// --- formatting ----------------------------------------------------------------------
// Printf-style formatting with the verbs the program's messages use:
//   %s %v  plain text of a string, number or error
//   %d     decimal integer          %x %X  hexadecimal
//   %q     double-quoted, escaped   %f %.Nf  floating point
//   %c     a character              %w     an error, printed like %v and kept as a cause
//   %%     a percent sign           %[N]s  argument N (1-based) again
// Flags '-', '0', '+', ' ' and a width are honoured for every verb.
class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Char };
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  FmtArg(char c) : kind_(Kind::Char), i_(static_cast<unsigned char>(c)) {}
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  FmtArg(const Error& e) : kind_(Kind::Err), e_(e) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, char> && !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return e_; }

 private:
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Error e_;
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Errorf builds an error whose text is the formatted message; every %w argument becomes
// one of its causes (two %w make two causes).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Double-quoted with escapes, as %q prints it.
std::string Quote(std::string_view s);

// --- common errors -----------------------------------------------------------------
// Keeps e for the life of the process, never destroyed: the sentinels below are compared
// by identity, and detached tasks may still return them while the process exits.
inline const Error& Sentinel(Error e) { return *new Error(std::move(e)); }

const Error& ErrEOF();               // "EOF": clean end of stream
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrDeadlineExceeded();  // "i/o timeout" (a time-out)

// A system call failure: its text is strerror's, lower-case as the kernel tools print it.
class SyscallError : public ErrorValue {
 public:
  SyscallError(std::string call, int code) : call_(std::move(call)), code_(code) {}
  std::string Message() const override;
  bool Timeout() const override;
  const std::string& call() const { return call_; }
  int code() const { return code_; }  // errno

 private:
  std::string call_;
  int code_;
};
// errno as an error; the call name is kept for diagnostics but not printed.
Error SysError(std::string call, int code);

// A failed network operation: "dial tcp 127.0.0.1:9: connection refused".
class OpError : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string addr, Error cause)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return IsTimeout(cause_); }
  const std::string& op() const { return op_; }
  const std::string& addr() const { return addr_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_, net_, addr_;
  Error cause_;
};

// True when err wraps the system's connection-refused failure.
bool IsConnRefused(const Error& err);

// --- template bodies ---------------------------------------------------------------
namespace detail {
template <class T>
const T* AsImpl(const Error& err, int depth) {
  if (!err || depth > 64) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& c : err.get()->Unwrap())
    if (auto* t = AsImpl<T>(c, depth + 1)) return t;
  return nullptr;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err, 0);
}

}  // namespace net
