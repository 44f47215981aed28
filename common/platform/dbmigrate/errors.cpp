/*
 * Builds the runner's errors as a readable text plus a typed payload, and finds that payload again
 * in an error chain. Callers can therefore branch on the code without parsing text.
 */
#include "common/platform/dbmigrate/errors.h"

#include <fmt/format.h>

namespace norva::dbmigrate {

norva::Error NewError(std::string_view code, std::string_view storage_id, std::int64_t version,
                      std::optional<norva::Error> cause) {
  std::string text = fmt::format("{}: storage={} version={}", code, storage_id, version);
  std::vector<norva::Error> causes;
  if (cause) causes.push_back(std::move(*cause));
  return norva::Error::Wrapping(std::move(text), std::move(causes))
      .WithPayload(Error{std::string(code), std::string(storage_id), version});
}

// A lost lock often shows up as some other failing step. With code DB_MIGRATION_FAILED and a cause
// coded DB_MIGRATION_LOCK_LOST, the result is coded DB_MIGRATION_LOCK_LOST. Only the outermost
// runner error of the cause is looked at.
norva::Error failure(std::string_view code, std::string_view storage_id, std::int64_t version,
                     std::optional<norva::Error> cause) {
  if (cause) {
    if (const Error* inner = FindError(*cause); inner != nullptr && inner->Code == kDBMigrationLockLost) {
      code = kDBMigrationLockLost;
    }
  }
  return NewError(code, storage_id, version, std::move(cause));
}

norva::Error NewSchemaVerificationError(SchemaVerificationError detail) {
  std::string text = fmt::format("{}: {} table={}", kDBSchemaVerificationFailed, detail.ObjectType, detail.Table);
  return norva::Error::New(std::move(text)).WithPayload(std::move(detail));
}

norva::Error NewChecksumMismatchError(MigrationChecksumMismatchError detail) {
  std::string text = fmt::format("{}: {}", kDBMigrationChecksumMismatch, detail.File);
  return norva::Error::New(std::move(text)).WithPayload(std::move(detail));
}

const Error* FindError(const norva::Error& err) { return As<Error>(err); }

// The view points into the payload held by err, so it must not outlive that error.
std::string_view CodeOf(const norva::Error& err) {
  const Error* found = FindError(err);
  return found ? std::string_view(found->Code) : std::string_view();
}

}  // namespace norva::dbmigrate
