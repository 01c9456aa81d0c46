// Error values that cross module boundaries.
//
// Every fallible operation returns `base::Result<T>` (a std::expected) or
// `base::Status` (Result<void>). The error carries the exact text that callers
// pass on unchanged, and a coarse code so that callers can tell "not found" or
// "unavailable" from other failures without comparing texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorCode {
  kUnknown,
  kNotFound,         // a lookup matched nothing
  kInvalidArgument,  // the input was refused
  kUnavailable,      // a peer (database, Redis, SMTP) could not be reached
  kTimeout,
  kRateLimited,  // a limit refused the call; retry_after_seconds() says when it would pass
  kBusy,         // refused at once: the server has too much of this work queued
  kInternal,     // a fault inside the server (a database statement failed); the text is for the log only
  kTooLarge,     // the input holds more than a bound allows
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  static Error NotFound(std::string message) { return Error(std::move(message), ErrorCode::kNotFound); }
  static Error Invalid(std::string message) { return Error(std::move(message), ErrorCode::kInvalidArgument); }
  static Error Unavailable(std::string message) { return Error(std::move(message), ErrorCode::kUnavailable); }
  static Error Timeout(std::string message) { return Error(std::move(message), ErrorCode::kTimeout); }
  static Error RateLimited(std::string message, long long retry_after_seconds) {
    Error e(std::move(message), ErrorCode::kRateLimited);
    e.retry_after_seconds_ = retry_after_seconds;
    return e;
  }
  static Error Busy(std::string message) { return Error(std::move(message), ErrorCode::kBusy); }
  static Error Internal(std::string message) { return Error(std::move(message), ErrorCode::kInternal); }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool IsNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool IsRateLimited() const { return code_ == ErrorCode::kRateLimited; }
  bool IsInternal() const { return code_ == ErrorCode::kInternal; }
  long long retry_after_seconds() const { return retry_after_seconds_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  long long retry_after_seconds_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return base::Fail("text");` in functions returning Result<T>
// or Status. The text may be a literal, a std::string_view (a message
// constant) or a std::string, which a temporary hands over without a copy.
inline std::unexpected<Error> Fail(std::string&& message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(std::string_view message, ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected<Error>(Error(std::string(message), code));
}
inline std::unexpected<Error> Fail(const char* message, ErrorCode code = ErrorCode::kUnknown) {
  return Fail(std::string_view(message), code);
}
// Passes an error on as it is (text, code and retry time). To pass on the
// error of a failed call, see KV_RETURN_IF_ERROR in base/status_macros.h.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
