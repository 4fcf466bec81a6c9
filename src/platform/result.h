/*
 * A value side and an error side share one variant, and only a Failure, made by fail(), builds the
 * error side, so construction stays unambiguous even when T and E are both std::string.
 */
#pragma once

// One result type for everything that can fail: a value or an error.
// Errors are texts unless a caller needs a structured error (PlatformError).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vostrel {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}
// For a literal, this overload stores a std::string at once instead of the Failure<const char*>
// that the template would deduce.
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Enabled only when E can be built from F, so fail("text") converts into Result<T> but not into
  // a Result whose error type is PlatformError.
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access when value() is called on an error or error() on a
  // value; check ok() first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }
  E&& take_error() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }
  E&& take_error() { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace vostrel
