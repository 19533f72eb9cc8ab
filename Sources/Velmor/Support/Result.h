/*
 * Lets a function return either a value or a Failure, both converting implicitly. Callers test
 * ok() before reading either side. The void form has no value to hold, so an empty optional stands
 * for success.
 */
#pragma once

#include "Support/Failure.h"

#include <optional>
#include <utility>
#include <variant>

// The outcome of an operation that may fail: a value or a Failure.
template <class T>
class Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Throws std::bad_variant_access when the Result holds a Failure.
    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const Failure &failure() const { return std::get<1>(m_state); }

private:
    std::variant<T, Failure> m_state;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Failure failure) : m_failure(std::move(failure)) {}

    bool ok() const { return !m_failure.has_value(); }
    explicit operator bool() const { return ok(); }
    // Dereferences the optional without a check, so it may be called only when ok() is false.
    const Failure &failure() const { return *m_failure; }

private:
    std::optional<Failure> m_failure;
};
