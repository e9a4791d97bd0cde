/*
 * Carries either a value or an Error in one return object. Result<T> keeps a variant with the
 * value in slot 0 and the Error in slot 1; Result<void> needs only an optional Error, so an empty
 * one means success. Callers test ok() before they reach for value() or error().
 */
#pragma once
// Errors are values: a function that can fail returns Result<T>.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bf {

struct Error {
  std::string text;
  // Optional machine-readable detail (an HTTP status from an API answer, an exit code).
  int code = 0;
  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
  const std::string& message() const { return text; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On a failed Result std::get throws std::bad_variant_access; no default value is made up.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: ok() is false, since dereferencing an empty optional is undefined.
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace bf
