#pragma once

#include "platform/base/error.h"

namespace base {

// A value or the error that prevented it: auto [conn, err] = DialTCP(...).
template <class T>
struct Result {
  T value{};
  Error err;
  Result() = default;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : err(std::move(e)) {}
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
};

}  // namespace base
