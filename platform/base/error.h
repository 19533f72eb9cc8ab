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

namespace base {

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

// --- common errors -----------------------------------------------------------------
// Keeps e for the life of the process, never destroyed: the sentinels below are compared
// by identity, and detached tasks may still return them while the process exits.
inline const Error& Sentinel(Error e) { return *new Error(std::move(e)); }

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

}  // namespace base
