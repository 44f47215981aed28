#pragma once
// The one-step-up migration library. It keeps the version table "goose_db_version" (an initial row
// for version 0, then one applied row per version, in id order), reads annotated SQL files from a
// source, runs function migrations registered per version, and applies one pending version per call
// on one connection, calling a session locker around each step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::dbmigrate::steplib {

inline constexpr std::string_view kVersionTable = "goose_db_version";

// A read-only folder of migration files.
class Source {
 public:
  virtual ~Source() = default;
  // The file names of the folder, sorted.
  virtual std::vector<std::string> ReadDir() const = 0;
  // A file's bytes, or nothing.
  virtual std::optional<std::string_view> ReadFile(std::string_view name) const = 0;
};

struct VersionRow {
  std::int64_t version_id = 0;
  bool is_applied = false;
};

// The version table of one dialect.
class VersionStore {
 public:
  virtual ~VersionStore() = default;
  virtual Status CreateVersionTable(const Context& ctx, sqldb::Runner& db) = 0;
  virtual Status Insert(const Context& ctx, sqldb::Runner& db, std::int64_t version) = 0;
  virtual Status Delete(const Context& ctx, sqldb::Runner& db, std::int64_t version) = 0;
  virtual Result<bool> VersionTableExists(const Context& ctx, sqldb::Runner& db) = 0;
  // Every row, newest first.
  virtual Result<std::vector<VersionRow>> ListVersions(const Context& ctx, sqldb::Runner& db) = 0;
  // The statement that begins a step's transaction in this dialect.
  virtual std::string_view BeginStatement() const = 0;
};

// The library's own version store for a dialect ("sqlite3" or "postgres").
Result<std::unique_ptr<VersionStore>> NewVersionStore(std::string_view dialect);

// Called on the step's connection right before and right after each step.
class SessionLocker {
 public:
  virtual ~SessionLocker() = default;
  virtual Status SessionLock(const Context& ctx, sqldb::Conn& conn) = 0;
  virtual Status SessionUnlock(const Context& ctx, sqldb::Conn& conn) = 0;
};

using MigrationFunc = std::function<Status(const Context&, sqldb::Runner&)>;

struct FuncMigration {
  std::int64_t version = 0;
  MigrationFunc up;
  MigrationFunc down;
};

struct ProviderConfig {
  bool use_global_registry = true;
  std::vector<FuncMigration> functions;
  std::vector<std::string> excluded_files;
  VersionStore* store = nullptr;
  SessionLocker* locker = nullptr;
  bool allow_out_of_order = false;
};
using ProviderOption = std::function<void(ProviderConfig&)>;

ProviderOption WithoutGlobalRegistry();
ProviderOption WithFuncMigration(FuncMigration migration);
ProviderOption WithExcludedNames(std::vector<std::string> names);
ProviderOption WithStore(VersionStore* store);
ProviderOption WithSessionLocker(SessionLocker* locker);
ProviderOption WithAllowOutOfOrder(bool allow);

class Provider {
 public:
  static Result<std::unique_ptr<Provider>> New(sqldb::Db* db, const Source* source, std::vector<ProviderOption> options);

  // Applies the next pending version and gives it; nothing when no version is pending.
  Result<std::optional<std::int64_t>> UpByOne(const Context& ctx);

 private:
  struct Migration {
    std::int64_t version = 0;
    std::string source_name;
    std::string up_sql;
    MigrationFunc up;
    bool use_tx = true;
  };
  Provider() = default;
  Status RunStep(const Context& ctx, sqldb::Conn& conn, const Migration& m);

  sqldb::Db* db_ = nullptr;
  ProviderConfig config_;
  std::vector<Migration> migrations_;  // ascending by version
};

// The up section of an annotated file and whether it runs outside a transaction.
struct ParsedFile {
  std::string up_sql;
  bool has_up = false;
  bool no_tx = false;
};
ParsedFile ParseAnnotatedSQL(std::string_view text);

}  // namespace norva::dbmigrate::steplib
