// Printf-style formatting for messages and errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace base {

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

}  // namespace base
