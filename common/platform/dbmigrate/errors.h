#pragma once
// The runner's error values. Every error that leaves Migrate carries an Error record (code, store,
// version) as the payload of a norva::Error whose text is "<code>: storage=<id> version=<n>" and
// whose cause is the underlying error. Callers find the record with FindError (outermost first).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/error.h"

namespace norva::dbmigrate {

inline constexpr std::string_view kDBMigrationConfigInvalid = "DB_MIGRATION_CONFIG_INVALID";
inline constexpr std::string_view kDBMigrationLockFailed = "DB_MIGRATION_LOCK_FAILED";
inline constexpr std::string_view kDBMigrationLockLost = "DB_MIGRATION_LOCK_LOST";
inline constexpr std::string_view kDBMigrationLockReleaseFailed = "DB_MIGRATION_LOCK_RELEASE_FAILED";
inline constexpr std::string_view kDBMigrationBackupRequired = "DB_MIGRATION_BACKUP_REQUIRED";
inline constexpr std::string_view kDBMigrationBackupFailed = "DB_MIGRATION_BACKUP_FAILED";
inline constexpr std::string_view kDBMigrationSnapshotNotTaken = "DB_MIGRATION_SNAPSHOT_NOT_TAKEN";
inline constexpr std::string_view kDBMigrationFailed = "DB_MIGRATION_FAILED";
inline constexpr std::string_view kDBMigrationAdoptionFailed = "DB_MIGRATION_ADOPTION_FAILED";
inline constexpr std::string_view kDBMigrationMetadataInvalid = "DB_MIGRATION_METADATA_INVALID";
inline constexpr std::string_view kDBMigrationDowngrade = "DB_MIGRATION_DOWNGRADE";
inline constexpr std::string_view kDBMigrationDirtyState = "DB_MIGRATION_DIRTY_STATE";
inline constexpr std::string_view kDBMigrationChecksumMismatch = "DB_MIGRATION_CHECKSUM_MISMATCH";
inline constexpr std::string_view kDBSchemaVerificationFailed = "DB_SCHEMA_VERIFICATION_FAILED";
inline constexpr std::string_view kDevDatabaseIncompatible = "DEV_DATABASE_INCOMPATIBLE";
inline constexpr std::string_view kDBMigrationCatalogInvalid = "DB_MIGRATION_CATALOG_INVALID";

// The runner's error record, carried as a payload.
struct Error {
  std::string Code;
  std::string StorageID;
  std::int64_t Version = 0;
};

// The detail of one missing schema object.
struct SchemaVerificationError {
  std::string ObjectType;
  std::string Table;
  std::string Column;
  std::string Index;
  std::string Trigger;
  std::string Constraint;
  std::string RequiredBy;
  std::string MigrationFile;
  std::string RecoveryAction;
};

// The detail of a checksum mismatch.
struct MigrationChecksumMismatchError {
  std::string File;
  std::string Database;
  std::string OnDisk;
};

// A runner error: "<code>: storage=<id> version=<n>", wrapping the cause when there is one.
norva::Error NewError(std::string_view code, std::string_view storage_id, std::int64_t version,
                      std::optional<norva::Error> cause = std::nullopt);
// The wrapping rule: like NewError, except that a cause whose first runner error is
// DB_MIGRATION_LOCK_LOST keeps that code.
norva::Error failure(std::string_view code, std::string_view storage_id, std::int64_t version,
                     std::optional<norva::Error> cause);

norva::Error NewSchemaVerificationError(SchemaVerificationError detail);
norva::Error NewChecksumMismatchError(MigrationChecksumMismatchError detail);

// The first (outermost) runner error in the chain, or null.
const Error* FindError(const norva::Error& err);
// The code of the first runner error in the chain, or "".
std::string_view CodeOf(const norva::Error& err);

}  // namespace norva::dbmigrate
