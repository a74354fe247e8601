// What a host operation that can fail gives back (loading an image, reading
// an input file or a scenario, parsing the command line, opening and
// closing the outputs): its value, or one line saying why not, ready to
// print after the program's name.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace board {

// The reason an operation failed.
struct Failure {
  std::string why;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}   // NOLINT(google-explicit-constructor)
  Result(Failure f) : error_(std::move(f.why)) {  // NOLINT(google-explicit-constructor)
    if (error_.empty()) error_ = "failed";        // a failure always says something
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Why it failed; empty when it did not.
  const std::string& error() const { return error_; }

  // The value; asked of a failure, throws std::bad_optional_access.
  T& value() { return value_.value(); }
  const T& value() const { return value_.value(); }
  T* operator->() { return &value_.value(); }
  const T* operator->() const { return &value_.value(); }
  T& operator*() { return value_.value(); }
  const T& operator*() const { return value_.value(); }

 private:
  std::optional<T> value_;
  std::string error_;
};

// An operation with nothing to give back but whether it worked.
struct Done {};
using Status = Result<Done>;
inline Status ok() {
  return Done{};
}

}  // namespace board
