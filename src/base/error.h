// Errors are values: every fallible operation returns Result<T>, whose error
// carries a one-line message and, when it wraps another error, that cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vortlin {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The message becomes prefix + cause.message(); the cause stays attached.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vortlin
