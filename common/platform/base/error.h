#pragma once
// Errors are values. An Error carries a kind (or none), its full message text, the errors it wraps
// (causes) and optionally a typed payload. Is() answers through any chain of wrapping and joining.

#include <any>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace norva {

// A kind is a process-wide sentinel compared by identity, never by text. A kind may refine another
// (its parent): an error of the refined kind is also of the parent kind, and its message is the
// parent's message, ": " and its own text.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text, const ErrorKind* parent = nullptr)
      : text_(text), parent_(parent) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view text() const { return text_; }
  constexpr const ErrorKind* parent() const { return parent_; }
  // The text an error of exactly this kind carries.
  std::string Message() const;

 private:
  std::string_view text_;
  const ErrorKind* parent_;
};

class Error {
 public:
  // An error that is exactly the kind, with the kind's message.
  explicit Error(const ErrorKind& kind);
  // A plain error without a kind.
  static Error New(std::string message);
  // An error with the given message that wraps the causes (each stays testable with Is).
  static Error Wrapping(std::string message, std::vector<Error> causes, const ErrorKind* kind = nullptr);

  const std::string& message() const { return rep_->message; }
  const ErrorKind* kind() const { return rep_->kind; }
  std::span<const Error> causes() const { return rep_->causes; }
  const std::any& payload() const { return rep_->payload; }

  // A copy of this error carrying a typed payload, found again with As<T>.
  template <class T>
  Error WithPayload(T value) const {
    auto rep = std::make_shared<Rep>(*rep_);
    rep->payload = std::move(value);
    return Error(std::move(rep));
  }

  // Identity of the underlying value: copies of one error are the same error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when the error or anything it wraps is of the kind (or of a kind refining it).
bool Is(const Error& err, const ErrorKind& kind);
// True when the error or anything it wraps is that very error value.
bool IsSame(const Error& err, const Error& target);

// The first payload of type T found in the error's chain, or null.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.payload())) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// "<kind>: <detail>"; the chain holds the kind.
Error Wrap(const ErrorKind& kind, std::string_view detail);
// "<kind>: <cause>"; the chain holds the kind and the cause.
Error Wrap(const ErrorKind& kind, const Error& cause);
// "<prefix>: <cause>"; the chain holds the cause. The counterpart of fmt.Errorf("...: %w").
Error Wrap(std::string_view prefix, const Error& cause);

// A plain error from a format.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A combined error: the texts of the causes one per line; Is() holds for any cause.
Error Join(std::vector<Error> errors);
Error Join(const Error& first, const Error& second);

// The kinds every layer shares for context ends and finished transactions.
inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace norva
