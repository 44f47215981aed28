/*
 * Builds shared error records and searches the trees they form. Constructors and factories fill a
 * Rep and then hold it as const, so copies of an Error share one record that no longer changes.
 * Message text is put together once, when wrapping, while the causes keep their own kinds for Is
 * and their identity for IsSame.
 */
#include "common/platform/base/error.h"

namespace norva {

std::string ErrorKind::Message() const {
  if (parent_ == nullptr) return std::string(text_);
  return parent_->Message() + ": " + std::string(text_);
}

Error::Error(const ErrorKind& kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = kind.Message();
  // Only the address is kept, so the kind must outlive the error and its copies.
  rep->kind = &kind;
  rep_ = std::move(rep);
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes, const ErrorKind* kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  rep->kind = kind;
  return Error(std::move(rep));
}

bool Is(const Error& err, const ErrorKind& kind) {
  // Climbs from refined kind to parent, so a parent's error does not match the refined kind.
  for (const ErrorKind* k = err.kind(); k != nullptr; k = k->parent()) {
    if (k == &kind) return true;
  }
  for (const Error& cause : err.causes()) {
    if (Is(cause, kind)) return true;
  }
  return false;
}

bool IsSame(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.causes()) {
    if (IsSame(cause, target)) return true;
  }
  return false;
}

Error Wrap(const ErrorKind& kind, std::string_view detail) {
  Error base(kind);
  // The new error has no kind itself; Is finds it in the cause.
  return Error::Wrapping(base.message() + ": " + std::string(detail), {base});
}

Error Wrap(const ErrorKind& kind, const Error& cause) {
  Error base(kind);
  return Error::Wrapping(base.message() + ": " + cause.message(), {base, cause});
}

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::Wrapping(std::string(prefix) + ": " + cause.message(), {cause});
}

Error Join(std::vector<Error> errors) {
  // A single error comes back as it is, keeping its own kind, payload and identity.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error::Wrapping(std::move(text), std::move(errors));
}

Error Join(const Error& first, const Error& second) { return Join(std::vector<Error>{first, second}); }

}  // namespace norva
