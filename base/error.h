#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A sentinel that identifies a class of failure. Kinds are compared by address, so each one is
// defined once (`inline const ErrorKind kFoo{"foo"};`) and matched through any wrapping.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An error value: a text, an optional kind and an optional cause. Wrapping keeps the cause, so
// `is()` finds a kind anywhere in the chain while `message()` reads as one sentence.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself: its text is the kind's text.
  Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text()) {}  // NOLINT
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool is(const ErrorKind& kind) const;

  // A new error whose text is `message` and whose cause is `cause`.
  static Error wrapping(std::string message, Error cause);

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error errorf(const ErrorKind& kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause" with the cause kept for matching.
Error wrap(Error cause, std::string_view context);

// Formats with the cause's text as the last argument, so `wrapf(err, "lane {}: {}", id)` reads
// "lane x: <cause>" and keeps the cause for matching.
template <typename... Args>
Error wrapf(Error cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)..., cause.message());
  return Error::wrapping(std::move(text), std::move(cause));
}

// Kinds shared across the code base.
inline const ErrorKind kNotExist{"file does not exist"};
inline const ErrorKind kExist{"file already exists"};
inline const ErrorKind kPermission{"permission denied"};
inline const ErrorKind kCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kTimeout{"timeout"};
inline const ErrorKind kClosed{"closed"};
inline const ErrorKind kEOF{"EOF"};
// Input the caller must correct (the local API answers it 400 "bad_request"), and something the
// caller named that does not exist (404 "not_found").
inline const ErrorKind kInputErr{"input error"};
inline const ErrorKind kNotFoundErr{"not found"};

// An error that is nothing but its text, of kind kInputErr or kNotFoundErr.
Error inputErr(std::string text);
Error notFoundErr(std::string text);
// True when the error or any error it wraps is of that kind.
bool isInputErr(const Error& err);
bool isNotFoundErr(const Error& err);

// An error from a failed system call: "<op>: <strerror>", with kNotExist, kExist or kPermission
// as the kind where errno says so.
Error sysError(std::string_view op, int err);

// The string in double quotes with backslash escapes: `"`, `\`, \a \b \f \n \r \t \v, other
// ASCII controls and invalid UTF-8 as \xNN, other non-printing code points as \uNNNN or
// \UNNNNNNNN. Printable means a letter, mark, number, punctuation or symbol by Unicode general
// category, or U+0020; those are written as they are.
std::string quote(std::string_view s);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
