/*
 * Applies versioned migrations one at a time and records them in a history table. Provider::New
 * merges code functions and .sql files into one list sorted by version; UpByOne compares that list
 * with the store's rows and hands the lowest unapplied migration to RunStep. Lock, history and
 * migration all use one connection, so they share its session and transaction. Files are read in
 * full by New, but the database, store and locker are kept as plain pointers and must outlive the
 * provider.
 */
#include "common/platform/dbmigrate/steplib.h"

#include <algorithm>
#include <set>

#include "common/platform/base/strings.h"

namespace norva::dbmigrate::steplib {

namespace steplib_impl {

// Opens no transaction itself: statements go through the caller's runner and so join whatever
// transaction is open there.
class SQLiteVersionStore final : public VersionStore {
 public:
  // Without IF NOT EXISTS this fails on an existing table, so UpByOne asks VersionTableExists
  // first.
  Status CreateVersionTable(const Context& ctx, sqldb::Runner& db) override {
    NORVA_TRY_VOID(db.ExecContext(ctx,
                                  "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT,version_id "
                                  "INTEGER NOT NULL,is_applied INTEGER NOT NULL,tstamp TIMESTAMP DEFAULT "
                                  "(datetime('now')))"));
    return Ok();
  }
  Status Insert(const Context& ctx, sqldb::Runner& db, std::int64_t version) override {
    NORVA_TRY_VOID(db.ExecContext(ctx, "INSERT INTO goose_db_version (version_id,is_applied) VALUES (?,?)", {version, true}));
    return Ok();
  }
  // Removes all rows of the version, and succeeds when there are none.
  Status Delete(const Context& ctx, sqldb::Runner& db, std::int64_t version) override {
    NORVA_TRY_VOID(db.ExecContext(ctx, "DELETE FROM goose_db_version WHERE version_id=?", {version}));
    return Ok();
  }
  Result<bool> VersionTableExists(const Context& ctx, sqldb::Runner& db) override {
    bool exists = false;
    NORVA_TRY_VOID(db.QueryRowContext(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)",
                                      {std::string(kVersionTable)})
                       .Scan(exists));
    return exists;
  }
  Result<std::vector<VersionRow>> ListVersions(const Context& ctx, sqldb::Runner& db) override {
    NORVA_TRY(sqldb::Rows rows, db.QueryContext(ctx, "SELECT version_id,is_applied FROM goose_db_version ORDER BY id DESC"));
    std::vector<VersionRow> out;
    while (rows.Next()) {
      VersionRow row;
      if (auto s = rows.Scan(row.version_id, row.is_applied); !s) {
        rows.Close();
        return Fail(s.error());
      }
      out.push_back(row);
    }
    // Next() returns false both at the end and on a failure; Err() tells them apart, so a history
    // cut short is not taken for a complete one.
    Status err = rows.Err();
    rows.Close();
    NORVA_TRY_VOID(err);
    return out;
  }
};

// Leading digits of a file name up to the first '_' give its version.
std::optional<std::int64_t> FileVersion(std::string_view name) {
  // "00001_init.sql" gives 1; a name with no underscore, or one that starts with it, has no
  // version, and Provider::New then refuses the file.
  auto underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  return ParseInt64(name.substr(0, underscore));
}

}  // namespace steplib_impl

Result<std::unique_ptr<VersionStore>> NewVersionStore(std::string_view dialect) {
  if (dialect != "sqlite3") return Fail(Errorf("unsupported dialect: {}", Quote(dialect)));
  return std::unique_ptr<VersionStore>(new steplib_impl::SQLiteVersionStore());
}

ProviderOption WithoutGlobalRegistry() {
  return [](ProviderConfig& c) { c.use_global_registry = false; };
}
// Repeated use adds to the list, as with WithExcludedNames; the store, locker and out-of-order
// options replace the earlier value.
ProviderOption WithFuncMigration(FuncMigration migration) {
  return [migration = std::move(migration)](ProviderConfig& c) { c.functions.push_back(migration); };
}
ProviderOption WithExcludedNames(std::vector<std::string> names) {
  return [names = std::move(names)](ProviderConfig& c) {
    c.excluded_files.insert(c.excluded_files.end(), names.begin(), names.end());
  };
}
// The provider does not take ownership, so the caller keeps the object from NewVersionStore alive.
ProviderOption WithStore(VersionStore* store) {
  return [store](ProviderConfig& c) { c.store = store; };
}
ProviderOption WithSessionLocker(SessionLocker* locker) {
  return [locker](ProviderConfig& c) { c.locker = locker; };
}
ProviderOption WithAllowOutOfOrder(bool allow) {
  return [allow](ProviderConfig& c) { c.allow_out_of_order = allow; };
}

// Keeps only the lines under an Up marker, until a Down marker. Markers must fill the whole line,
// in this exact letter case, though spaces around them are ignored. NO TRANSACTION counts wherever
// it stands.
ParsedFile ParseAnnotatedSQL(std::string_view text) {
  ParsedFile parsed;
  bool in_up = false;
  for (std::string_view line : Split(text, '\n')) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed == "-- +goose NO TRANSACTION") {
      parsed.no_tx = true;
      continue;
    }
    if (trimmed == "-- +goose Up") {
      parsed.has_up = true;
      in_up = true;
      continue;
    }
    if (trimmed == "-- +goose Down") {
      in_up = false;
      continue;
    }
    if (trimmed.starts_with("-- +goose ")) continue;  // statement markers: the batch runs in order anyway
    if (in_up) {
      // The untrimmed line is kept, so that spaces inside a multi-line string literal survive.
      parsed.up_sql.append(line);
      parsed.up_sql.push_back('\n');
    }
  }
  return parsed;
}

Result<std::unique_ptr<Provider>> Provider::New(sqldb::Db* db, const Source* source, std::vector<ProviderOption> options) {
  if (db == nullptr) return Fail(norva::Error::New("database handle is required"));
  if (source == nullptr) return Fail(norva::Error::New("migration source is required"));
  std::unique_ptr<Provider> p(new Provider());
  p->db_ = db;
  for (auto& option : options) option(p->config_);
  if (p->config_.store == nullptr) return Fail(norva::Error::New("version store is required"));
  // This library keeps no process-wide registry of code migrations: only explicit ones count.
  std::set<std::int64_t> seen;
  // Functions and files share the seen set: a function with version 3 and a file 00003_x.sql are a
  // duplicate and stop construction.
  for (const FuncMigration& f : p->config_.functions) {
    if (f.version <= 0 || !f.up) return Fail(Errorf("invalid function migration version {}", f.version));
    if (!seen.insert(f.version).second) return Fail(Errorf("duplicate migration version {}", f.version));
    p->migrations_.push_back(Migration{f.version, "func", "", f.up, true});
  }
  for (const std::string& name : source->ReadDir()) {
    if (!name.ends_with(".sql")) continue;
    // Exclusion comes before the name is parsed, so an excluded file needs neither a version nor
    // an Up section.
    if (std::find(p->config_.excluded_files.begin(), p->config_.excluded_files.end(), name) !=
        p->config_.excluded_files.end()) {
      continue;
    }
    auto version = steplib_impl::FileVersion(name);
    if (!version || *version <= 0) return Fail(Errorf("migration file {} has no version", Quote(name)));
    auto body = source->ReadFile(name);
    if (!body) return Fail(Errorf("open {}: file does not exist", name));
    ParsedFile parsed = ParseAnnotatedSQL(*body);
    if (!parsed.has_up) return Fail(Errorf("migration file {} has no Up section", Quote(name)));
    if (!seen.insert(*version).second) return Fail(Errorf("duplicate migration version {}", *version));
    p->migrations_.push_back(Migration{*version, name, std::move(parsed.up_sql), nullptr, !parsed.no_tx});
  }
  // UpByOne takes the first unapplied entry as the lowest, which holds only in this order.
  std::sort(p->migrations_.begin(), p->migrations_.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return p;
}

Status Provider::RunStep(const Context& ctx, sqldb::Conn& conn, const Migration& m) {
  auto run_up = [&](sqldb::Runner& runner) -> Status {
    if (m.up) return m.up(ctx, runner);
    NORVA_TRY_VOID(runner.ExecContext(ctx, m.up_sql));
    return Ok();
  };
  // With no transaction around both, a failed Insert leaves the script's effects in place but no
  // row, and the next UpByOne picks the same migration again.
  if (!m.use_tx) {
    if (auto s = run_up(conn); !s) return Fail(Wrap(fmt::format("migration {} ({})", m.version, m.source_name), s.error()));
    return config_.store->Insert(ctx, conn, m.version);
  }
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
  // through the migration.
  NORVA_TRY_VOID(conn.ExecContext(ctx, "BEGIN IMMEDIATE"));
  Status s = run_up(conn);
  if (!s) s = Fail(Wrap(fmt::format("migration {} ({})", m.version, m.source_name), s.error()));
  // The row commits or rolls back together with the migration's changes; a failed COMMIT also
  // leads to the ROLLBACK below.
  if (s) s = config_.store->Insert(ctx, conn, m.version);
  if (s) {
    if (auto c = conn.ExecContext(ctx, "COMMIT"); !c) s = Fail(c.error());
  }
  // A connection whose ROLLBACK failed may still hold the transaction: it is not handed out again.
  if (!s && !conn.ExecContext(Context::Background(), "ROLLBACK")) conn.MarkBad();
  return s;
}

// Returns the version just applied, or an empty optional when nothing is left to apply.
Result<std::optional<std::int64_t>> Provider::UpByOne(const Context& ctx) {
  NORVA_TRY(sqldb::Conn conn, db_->GetConn(ctx));
  if (config_.locker != nullptr) {
    if (auto s = config_.locker->SessionLock(ctx, conn); !s) return Fail(s.error());
  }
  // An early return inside this lambda ends only the lambda, so the unlock below runs after a
  // failure too.
  auto work = [&]() -> Result<std::optional<std::int64_t>> {
    NORVA_TRY(bool exists, config_.store->VersionTableExists(ctx, conn));
    if (!exists) {
      // The table and its version 0 row are committed together, so a failure between the two
      // leaves neither.
      NORVA_TRY_VOID(conn.ExecContext(ctx, "BEGIN IMMEDIATE"));
      Status s = config_.store->CreateVersionTable(ctx, conn);
      if (s) s = config_.store->Insert(ctx, conn, 0);
      if (s) {
        if (auto c = conn.ExecContext(ctx, "COMMIT"); !c) s = Fail(c.error());
      }
      if (!s) {
        // The background context lets the rollback run even when ctx has been cancelled.
        if (!conn.ExecContext(Context::Background(), "ROLLBACK")) conn.MarkBad();
        return Fail(s.error());
      }
    }
    NORVA_TRY(auto rows, config_.store->ListVersions(ctx, conn));
    std::set<std::int64_t> applied;
    std::int64_t highest = 0;
    for (const VersionRow& r : rows) {
      if (!r.is_applied) continue;
      applied.insert(r.version_id);
      highest = std::max(highest, r.version_id);
    }
    const Migration* next = nullptr;
    for (const Migration& m : migrations_) {
      if (!applied.contains(m.version)) {
        next = &m;
        break;
      }
    }
    if (next == nullptr) return std::optional<std::int64_t>();
    // With 1, 2 and 5 applied and a new 3 in the list, next is 3 and highest is 5: refused unless
    // out-of-order runs are allowed.
    if (!config_.allow_out_of_order && next->version < highest) {
      return Fail(Errorf("missing (out-of-order) migration: version {} is below the applied version {}", next->version, highest));
    }
    NORVA_TRY_VOID(RunStep(ctx, conn, *next));
    return std::optional<std::int64_t>(next->version);
  };
  auto result = work();
  if (config_.locker != nullptr) {
    // A failed unlock turns even a successful step into an error, although its migration is
    // already committed; after a failed step both errors are reported.
    if (auto s = config_.locker->SessionUnlock(ctx, conn); !s) {
      if (result) result = Fail(s.error());
      else result = Fail(Join(result.error(), s.error()));
    }
  }
  // The run's outcome is the answer; closing only hands the connection back.
  if (conn.valid()) (void)conn.Close();
  return result;
}

}  // namespace norva::dbmigrate::steplib
