#pragma once
// The value of an operation that can fail with a cause: either its value or the error that stood in
// its way, never both and never neither. Functions return it instead of an empty text that means
// failure in one place and success in another, or a struct of flags a caller may forget to look at.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

template <typename E>
struct Failure {
  E error;
};
template <typename E>
Failure(E) -> Failure<E>;

// Wraps an error so that it converts to any Result with that error type.
template <typename E>
[[nodiscard]] Failure<std::decay_t<E>> failure(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename F>
  Result(Failure<F> f) : state_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Reading the state a result is not in is a fault of the caller, caught in debug builds; the
  // accessors never throw, so that code that reads a result needs no handler for it.
  T& value() & { return *held<0>(); }
  const T& value() const& { return *held<0>(); }
  T&& value() && { return std::move(*held<0>()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return *held<1>(); }
  E& error() { return *held<1>(); }

 private:
  template <std::size_t I>
  auto* held() {
    auto* p = std::get_if<I>(&state_);
    assert(p);
    return p;
  }
  template <std::size_t I>
  const auto* held() const {
    const auto* p = std::get_if<I>(&state_);
    assert(p);
    return p;
  }
  std::variant<T, E> state_;
};

// A check that passes, or says why not in words for the player and the log.
template <typename E>
class Result<void, E>;
using Check = Result<void, std::string>;

// An operation that yields nothing but can fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> f) : error_(std::move(f.error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }
  E& error() { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};
