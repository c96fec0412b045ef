// Kernel results: a value or the message a binding raises as ValueError.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace trakelo {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

// Success or one message; the first failing check decides.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : failed_(true), message_(std::move(error.message)) {}
  static Status success() { return {}; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// A broken internal invariant: surfaces in Python as the internal-error
// exception (a BaseException), never as ValueError.
struct InternalError {
  std::string message;
};

[[noreturn]] inline void internal_failure(std::string message) { throw InternalError{std::move(message)}; }

// A column that another thread changed while a kernel read it in place, found
// where the kernel reads it again: surfaces in Python as ValueError.
struct ChangedInput {
  std::string message;
};

[[noreturn]] inline void input_changed(std::string message) { throw ChangedInput{std::move(message)}; }

}  // namespace trakelo
