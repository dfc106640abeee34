// One failure type for the whole program: a text, an optional cause and an optional kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What a caller may test for instead of parsing texts. A wrapper usually has kind kNone and
// inherits the meaning of its cause; `Error::is` looks through the whole chain.
enum class ErrorKind {
  kNone,
  kCancelled,             // the context was cancelled
  kDeadlineExceeded,      // the context's deadline passed
  kUrl,                   // the HTTP client's URL-operation failure ("Post \"url\": cause")
  kCertificateUntrusted,  // TLS peer certificate could not be verified
  kTooManyRedirects,
  kRedirectRefused,  // a redirect the request's policy does not allow
  kUnsupportedScheme,
  kInvalidHeader,
  kNotFound,  // a file or entry that does not exist
  // The identity provider refused a token request: code() is the HTTP status, detail() the
  // provider's error code ("invalid_client"), empty when its answer named none.
  kTokenRefused,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}
  Error(std::string message, ErrorKind kind, int code, std::string detail)
      : message_(std::move(message)), kind_(kind), code_(code), detail_(std::move(detail)) {}

  // Builds a wrapper whose text is `format` with its first "%w" replaced by the cause's text; the
  // cause stays reachable. A format without "%w" gets the cause appended after ": ".
  static Error wrap(std::string_view format, Error cause, ErrorKind kind = ErrorKind::kNone);

  const std::string& message() const { return message_; }
  // The cause's own kind is not inherited here; use `is` to look through the chain.
  ErrorKind kind() const { return kind_; }
  // A detail code of the layer that made the failure (for example a libcurl result code).
  int code() const { return code_; }
  // A word of the far side that the layer read, for its kind (see the kinds above).
  const std::string& detail() const { return detail_; }
  const Error* cause() const { return cause_.get(); }

  // True when this failure or any of its causes has the given kind.
  bool is(ErrorKind kind) const;
  // The first failure in the chain (this one included) with the given kind, or nullptr.
  const Error* find(ErrorKind kind) const;
  // The innermost cause (this failure when it has none).
  const Error& innermost() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  int code_ = 0;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

// A value or a failure, shaped like std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace base
