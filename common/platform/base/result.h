#pragma once
// Result<T>: a value or an Error. Status: success or an Error. NORVA_TRY keeps error paths one line.

#include <expected>
#include <optional>
#include <utility>

#include "common/platform/base/error.h"

namespace norva {

// std::expected<T, Error> whose value must not be dropped: a call whose result is ignored is a compile
// warning. A result dropped on purpose is discarded with (void) and a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }

// std::unexpected of an error, of a kind, or of a kind with a detail.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string_view detail) {
  return std::unexpected<Error>(Wrap(kind, detail));
}

// The error of a Status as an optional, for code that accumulates failures.
inline std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace norva

#define NORVA_CONCAT_INNER_(a, b) a##b
#define NORVA_CONCAT_(a, b) NORVA_CONCAT_INNER_(a, b)

// NORVA_TRY(auto x, Expr()) : declares x from a Result's value, or returns its error.
#define NORVA_TRY(decl, expr) NORVA_TRY_IMPL_(decl, expr, NORVA_CONCAT_(norva_try_, __LINE__))
#define NORVA_TRY_IMPL_(decl, expr, tmp)                                   \
  auto tmp = (expr);                                                       \
  if (!tmp.has_value()) return std::unexpected<::norva::Error>(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// NORVA_TRY_VOID(Expr()) : returns the error of a Status or Result, else goes on.
#define NORVA_TRY_VOID(expr)                                                               \
  do {                                                                                     \
    auto norva_try_void_ = (expr);                                                         \
    if (!norva_try_void_.has_value())                                                      \
      return std::unexpected<::norva::Error>(std::move(norva_try_void_).error());          \
  } while (0)
