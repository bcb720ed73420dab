// Errors as values: every fallible function answers Result<T>, an I/O-style error with
// one line of text. Nothing throws across a module boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelk {

enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  TimedOut,
  InvalidData,
  InvalidInput,
  Interrupted,
  Unsupported,
  ConnectionFailed,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  // "context: cause", the shape most of the program's texts take.
  Error context(std::string_view ctx) const {
    return Error{kind, std::string(ctx) + ": " + text};
  }
};

inline Error make_error(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }
inline Error make_error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

// The system's own text for an errno value, as "No such file or directory (os error 2)".
Error os_error(int errnum);
// Same, with "context: " in front.
Error os_error(int errnum, std::string_view context);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  Error& error() { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace pelk

// Early return of the error of an expression that yields a Result.
#define PELK_TRY(expr)                                   \
  do {                                                   \
    auto pelk_try_result_ = (expr);                      \
    if (!pelk_try_result_.ok()) return pelk_try_result_.error(); \
  } while (0)
