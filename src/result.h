#pragma once
// A value or the reason it could not be had. Every fallible step returns one;
// only the command handlers turn a reason into an exit status.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace sorrelkin {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<E> fail(E error) {
  return Unexpected<E>{std::move(error)};
}

inline Unexpected<std::string> fail(const char* message) {
  return Unexpected<std::string>{std::string(message)};
}

[[noreturn]] inline void panic(const char* what) {
  // The abort follows whether or not the message got out.
  (void)std::fprintf(stderr, "sorrelkin-helper: internal error: %s\n", what);
  std::abort();
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }

  T& value() & {
    if (!ok()) panic("value() of a failed Result");
    return std::get<0>(state_);
  }
  const T& value() const& {
    if (!ok()) panic("value() of a failed Result");
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!ok()) panic("value() of a failed Result");
    return std::get<0>(std::move(state_));
  }

  E& error() & {
    if (ok()) panic("error() of a successful Result");
    return std::get<1>(state_);
  }
  const E& error() const& {
    if (ok()) panic("error() of a successful Result");
    return std::get<1>(state_);
  }
  E&& error() && {
    if (ok()) panic("error() of a successful Result");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Nothing on success, or the reason.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Unexpected<E> failure) : failed_(true), error_(std::move(failure.error)) {}

  bool ok() const { return !failed_; }

  E& error() & {
    if (ok()) panic("error() of a successful Result");
    return error_;
  }
  const E& error() const& {
    if (ok()) panic("error() of a successful Result");
    return error_;
  }
  E&& error() && {
    if (ok()) panic("error() of a successful Result");
    return std::move(error_);
  }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace sorrelkin
