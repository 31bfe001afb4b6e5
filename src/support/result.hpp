// A value or an error message: how every stage reports failure without exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vantorel {

struct Error {
  std::string message;
};

// Both Result<T> and Result<void> convert implicitly from Error, so `return make_error(...)` works
// in a function returning either.
inline Error make_error(std::string message) { return Error{std::move(message)}; }

// Index 0 of the variant holds the value and index 1 the error; ok() only checks the index.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reached on an error result, std::get throws std::bad_variant_access, so check ok() first.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const std::string& error() const { return std::get<1>(data_).message; }
  // Moves the error out so that it can be returned as another Result type's failure.
  Error take_error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

// For operations that produce nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Failure is the flag, not the message text.
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Unlike Result<T>, this does not throw on success; it returns the empty default message.
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace vantorel
