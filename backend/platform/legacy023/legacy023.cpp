/*
 * Moves a legacy SQLite database to the current baseline schema, provided its files have exactly
 * the expected digests. Run decodes the embedded profile, turns its source files into migration
 * options, checks which node the database belongs to and hands Rewrite to
 * dbmigrate::TransitionSQLiteBaseline as the apply step. Rewrite checks files and schema again,
 * digests the tables, executes the historical steps and the bridge, then demands the baseline's
 * schema and unchanged digests. Files with other digests are opened read-only, and Run goes on
 * with them just when a goose_db_version table is present.
 */
#include "backend/platform/legacy023/legacy023.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "backend/migrations/catalog.h"
#include "backend/platform/legacy023/digest_line.h"
#include "backend/platform/updatereadiness/update_readiness.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/embed/embed.h"
#include "common/platform/json/codec.h"
#include "common/platform/sqldb/sqlite_open.h"

namespace norva::legacy023 {

const embed::FileTree& Legacy023ProfileTree();

namespace legacy023_impl {

// Run refuses a profile with other list sizes. This also catches a missing list, which
// decodeProfile reads as an empty one.
constexpr std::size_t kSourceFiles = 23;
constexpr std::size_t kHistoricalSteps = 34;
// SHA-256 of empty input: the WAL digest that stands for "no WAL file".
constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives refusals one code whatever their reason. Errors passed on by NORVA_TRY, such as a failing
// SQL step, keep their own.
Error Refuse(std::string_view why) {
  return dbmigrate::NewError(dbmigrate::kDevDatabaseIncompatible, kStorageID, 0, Error::New(std::string(why)));
}
Error Refuse(std::string_view why, const Error& cause) {
  return dbmigrate::NewError(dbmigrate::kDevDatabaseIncompatible, kStorageID, 0, Wrap(why, cause));
}

// Upper case is refused because the digests computed here are lower-case hex and are compared as
// text.
bool IsHex64(std::string_view s) { return cryptotext::IsLowerHex(s, 64); }

// The file at the path is a regular file, looked at without following a link; false when absent.
Result<bool> RegularFile(const std::string& path, bool* absent) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A caller that passes absent takes a missing file as an answer; with a null pointer it is an
    // error. The flag is set to true here but not cleared, so the caller must start it at false.
    if (errno == ENOENT && absent != nullptr) {
      *absent = true;
      return false;
    }
    return Fail(Errorf("lstat {}: {}", path, std::strerror(errno)));
  }
  return S_ISREG(st.st_mode);
}

// The pointer refers into object and is usable just as long as that object lives unchanged.
const json::Json* Member(const json::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// An absent member and a JSON null both read as empty text, so a required member has to be caught
// where it is used: an empty sha256 matches no digest, and an empty node_device_id fails the
// length check in verifyScope.
Result<std::string> Text(const json::Json& object, std::string_view key) {
  const json::Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Errorf("profile member {} is not a text", key));
  return v->get<std::string>();
}

// As in Text, absent or null is not an error and gives an empty list; one element of another type
// fails the whole list.
Result<std::vector<std::string>> Texts(const json::Json& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(Errorf("profile member {} is not a list", key));
  for (const json::Json& e : *v) {
    if (!e.is_string()) return Fail(Errorf("profile member {} holds a non-text", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// List order matters and is kept: sourceOptions numbers the source files by position, and Rewrite
// executes the historical steps in this order.
Result<std::vector<migration>> Migrations(const json::Json& root, std::string_view key) {
  std::vector<migration> out;
  const json::Json* v = Member(root, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(Errorf("profile member {} is not a list", key));
  for (const json::Json& e : *v) {
    if (!e.is_object()) return Fail(Errorf("profile member {} holds a non-object", key));
    migration m;
    NORVA_TRY(m.Name, Text(e, "name"));
    NORVA_TRY(m.SHA256, Text(e, "sha256"));
    NORVA_TRY(m.SQL, Text(e, "sql"));
    out.push_back(std::move(m));
  }
  return out;
}

// Reads one row's values, each with its storage class from typeof() (column 2c the class, 2c + 1 the
// value).
Status ReadRow(const sqldb::RowReader& row, std::size_t columns, std::vector<DigestValue>& values) {
  // SQLite types values, not columns, so the class is read for each value of each row; fixing one
  // type per column could convert values and hide a change. For c = 3 the class is at index 6 and
  // the value at 7. The vector is reused between rows, and each slot is overwritten.
  values.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    std::string type;
    const int at = 2 * static_cast<int>(c);
    NORVA_TRY_VOID(row.Read(at, type));
    const int col = at + 1;
    if (type == "null") {
      values[c] = std::monostate{};
    } else if (type == "integer") {
      std::int64_t v = 0;
      NORVA_TRY_VOID(row.Read(col, v));
      values[c] = v;
    } else if (type == "real") {
      double v = 0;
      NORVA_TRY_VOID(row.Read(col, v));
      values[c] = v;
    } else if (type == "text") {
      std::string v;
      NORVA_TRY_VOID(row.Read(col, v));
      values[c] = std::move(v);
    } else if (type == "blob") {
      sqldb::Blob v;
      NORVA_TRY_VOID(row.Read(col, v));
      values[c] = std::move(v);
    } else {
      return Fail(Errorf("unknown storage class {}", type));
    }
  }
  return Ok();
}

// Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// The update readiness inside the transition's transaction; a refusal names the first count that is
// not 0 by its statement.
Status Quiet(const Context& ctx, sqldb::Runner& tx) {
  auto readiness = updatereadiness::InspectUpdateReadiness(ctx, tx);
  if (!readiness) return Fail(Refuse("quiet point unreadable", readiness.error()));
  for (const updatereadiness::QuietPointCount& count : updatereadiness::QuietPointCounts()) {
    // Member is a pointer to a data member, so each list entry selects the readiness field that
    // belongs to its own statement.
    const std::int64_t n = (*readiness).*(count.Member);
    if (n != 0) return Fail(Refuse(fmt::format("not at a quiet point: {} gives {}", count.Statement, n)));
  }
  return Ok();
}

// The table read after the bridge for a legacy table.
std::string_view ReadAfterBridge(std::string_view table) {
  // The result is read with the legacy table's column list, so what stands behind these names must
  // offer the same column names. The two orin_compare names are temporary views that have to exist
  // once the bridge has run; Rewrite drops them at its end.
  if (table == "halls") return "floor_plans";
  if (table == "tables") return "orin_compare_tables";
  if (table == "restaurant_sections") return "orin_compare_sections";
  return table;
}

// The apply function of the transition: the rewrite inside its transaction.
Status Rewrite(const Context& ctx, sqldb::Runner& tx, const profile& p, const std::vector<object>& targets,
               const std::string& db_path, const std::string& db_sha, const std::string& wal_sha) {
  // Repeats the check made in Run, as the files may have changed before the transaction began. It
  // has to precede the first write, because frames this transaction adds to the WAL would change
  // the WAL's digest.
  NORVA_TRY_VOID(verifyFiles(db_path, db_sha, wal_sha));
  // Passes false, so the legacy bookkeeping tables count as part of the source schema and must
  // match the profile too.
  NORVA_TRY_VOID(verifyObjects(ctx, tx, p.SourceSchema, false));
  NORVA_TRY_VOID(Quiet(ctx, tx));
  std::map<std::string, digest> before;
  // Digests are taken before the first step alters anything. They are keyed by table name: a table
  // listed twice with different column lists would keep just the later digest, and the comparison
  // below would fail for the earlier list.
  for (const dbmigrate::SchemaRequirement& r : p.SourceRequirements) {
    NORVA_TRY(digest d, tableDigest(ctx, tx, r.Table, r.Columns));
    before[r.Table] = std::move(d);
  }
  for (const migration& step : p.HistoricalSteps) {
    // Checked just before execution, so a step whose text differs from its digest is not run, and
    // the steps after it are not reached.
    if (cryptotext::SHA256Hex(step.SQL) != step.SHA256) return Fail(Refuse("historical step differs from its digest: " + step.Name));
    NORVA_TRY_VOID(tx.ExecContext(ctx, step.SQL));
  }
  NORVA_TRY_VOID(tx.ExecContext(ctx, p.BridgeSQL));
  // The bridge is judged by its outcome: the schema must now equal the baseline's. Passing true
  // leaves schema_migrations and db_runtime_versions out of the live side, so they may still exist
  // at this point.
  NORVA_TRY_VOID(verifyObjects(ctx, tx, targets, true));
  for (const dbmigrate::SchemaRequirement& r : p.SourceRequirements) {
    // Uses the source's column list on the new table, so columns added by the steps or the bridge
    // do not affect the digest; halls, for example, is read from floor_plans with the columns of
    // halls.
    auto after = tableDigest(ctx, tx, ReadAfterBridge(r.Table), r.Columns);
    if (!after) return Fail(Refuse("table digest after the bridge failed: " + r.Table, after.error()));
    if (!(*after == before[r.Table])) return Fail(Refuse("table data changed: " + r.Table));
  }
  // The loop above reads through these views, so they go last. Temporary views belong to the
  // connection and would otherwise outlive the transaction.
  NORVA_TRY_VOID(tx.ExecContext(ctx, "DROP VIEW temp.orin_compare_sections; DROP VIEW temp.orin_compare_tables;"));
  return Ok();
}

// Keeps the database's WAL as it is when the last connection closes: a run that is refused must
// leave both files byte for byte as they were.
Status KeepWALOnClose(const Context&, sqldb::Conn& conn) {
  sqlite3* raw = conn.Driver() != nullptr ? conn.Driver()->raw() : nullptr;
  if (raw == nullptr) return Fail(Error::New("not a SQLite connection"));
  // By default SQLite checkpoints the WAL and deletes it when the last connection closes, which
  // would change both files that verifyFiles digests. The setting is per connection, hence a hook
  // given to OpenSQLite.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return Fail(Error::New("cannot keep the WAL on close"));
  }
  return Ok();
}

// Neither mode creates a missing database file. The mode is appended with an ampersand, so the
// text from SQLiteDSN must already contain a query part.
Result<std::shared_ptr<sqldb::Db>> Open(const std::string& path, bool read_only) {
  // One connection, which waits out a lock held elsewhere from its very first statement.
  NORVA_TRY(std::shared_ptr<sqldb::Db> db,
            sqldb::OpenSQLite("sqlite", dbmigrate::SQLiteDSN(path) + (read_only ? "&mode=ro" : "&mode=rw"),
                              sqldb::kSQLiteBusyTimeout, KeepWALOnClose));
  if (auto s = db->ExecContext(Context::Background(), "PRAGMA foreign_keys=ON"); !s) {
    (void)db->Close();  // the pragma's failure is the answer
    return Fail(s.error());
  }
  return db;
}

// Owns what the source options point at.
struct sourceCatalog {
  // The entries hold raw pointers into these strings, so the list must not change once the entries
  // are filled.
  std::vector<std::string> names;
  std::vector<embed::FileEntry> entries;
  std::unique_ptr<embed::FileTree> tree;
  std::optional<dbmigrate::Catalog> catalog;
};

}  // namespace legacy023_impl

// An absent profile gives an empty view; that is not valid JSON, so decodeProfile fails and Run
// refuses.
const std::string_view embeddedProfile() {
  auto text = Legacy023ProfileTree().Read(NORVA_LEGACY023_PROFILE_NAME);
  return text ? *text : std::string_view();
}

// Checks the shape of the JSON but not its content: list sizes are tested in Run, digests in
// sourceOptions and Rewrite. Keys are matched exactly, and those inside source_requirements are
// capitalised unlike the others. A misspelt key therefore reads as empty or keeps its default
// instead of failing.
Result<profile> decodeProfile(std::string_view text) {
  using namespace legacy023_impl;
  NORVA_TRY(json::Json root, json::ParseWhole(text));
  if (!root.is_object()) return Fail(Error::New("profile is not an object"));
  profile p;
  NORVA_TRY(p.SourceFiles, Migrations(root, "source_files"));
  NORVA_TRY(p.HistoricalSteps, Migrations(root, "historical_steps"));
  NORVA_TRY(p.BridgeSQL, Text(root, "bridge_sql"));
  NORVA_TRY(p.NodeDeviceID, Text(root, "node_device_id"));
  NORVA_TRY(p.CloudURL, Text(root, "cloud_url"));
  if (const json::Json* reqs = Member(root, "source_requirements"); reqs != nullptr && !reqs->is_null()) {
    if (!reqs->is_array()) return Fail(Error::New("source_requirements is not a list"));
    for (const json::Json& e : *reqs) {
      if (!e.is_object()) return Fail(Error::New("source_requirements holds a non-object"));
      dbmigrate::SchemaRequirement r;
      if (const json::Json* v = Member(e, "MinimumVersion"); v != nullptr && !v->is_null()) {
        if (!v->is_number_integer()) return Fail(Error::New("MinimumVersion is not an integer"));
        r.MinimumVersion = v->get<std::int64_t>();
      }
      NORVA_TRY(r.Table, Text(e, "Table"));
      NORVA_TRY(r.Columns, Texts(e, "Columns"));
      NORVA_TRY(r.Indexes, Texts(e, "Indexes"));
      NORVA_TRY(r.UniqueIndexes, Texts(e, "UniqueIndexes"));
      NORVA_TRY(r.Constraints, Texts(e, "Constraints"));
      NORVA_TRY(r.Triggers, Texts(e, "Triggers"));
      NORVA_TRY(r.RequiredBy, Text(e, "RequiredBy"));
      NORVA_TRY(r.MigrationFile, Text(e, "MigrationFile"));
      NORVA_TRY(r.RecoveryAction, Text(e, "RecoveryAction"));
      p.SourceRequirements.push_back(std::move(r));
    }
  }
  // These objects are what verifyObjects compares the live schema with before the rewrite; a
  // missing list decodes as an empty schema.
  if (const json::Json* objs = Member(root, "source_schema"); objs != nullptr && !objs->is_null()) {
    if (!objs->is_array()) return Fail(Error::New("source_schema is not a list"));
    for (const json::Json& e : *objs) {
      if (!e.is_object()) return Fail(Error::New("source_schema holds a non-object"));
      object o;
      NORVA_TRY(o.Type, Text(e, "type"));
      NORVA_TRY(o.Name, Text(e, "name"));
      NORVA_TRY(o.Table, Text(e, "table"));
      NORVA_TRY(o.SQL, Text(e, "sql"));
      p.SourceSchema.push_back(std::move(o));
    }
  }
  return p;
}

// Reads in blocks of 1 MiB, so memory use does not grow with the database.
Result<std::string> fileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  cryptotext::SHA256Stream sha;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal may interrupt the read before any byte arrives; that is not a failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, std::strerror(errno)));
  return cryptotext::LowerHex(sha.Finish());
}

// The kinds of the files are tested with lstat before anything is opened, so a symbolic link is
// refused and not followed, and the costly hashing comes last.
Status verifyFiles(const std::string& db_path, const std::string& expected_db_sha, const std::string& expected_wal_sha) {
  using namespace legacy023_impl;
  auto db_regular = RegularFile(db_path, nullptr);
  if (!db_regular) return Fail(Refuse("database file", db_regular.error()));
  if (!*db_regular) return Fail(Refuse("database file is not a regular file"));
  bool wal_absent = false;
  auto wal_regular = RegularFile(db_path + "-wal", &wal_absent);
  if (!wal_regular) return Fail(Refuse("WAL file", wal_regular.error()));
  if (wal_absent) {
    // A missing WAL matches just the digest of empty input. A WAL file of zero bytes hashes to the
    // same value, so both states satisfy that digest.
    if (expected_wal_sha != kEmptySHA256) return Fail(Refuse("WAL file is absent"));
  } else if (!*wal_regular) {
    return Fail(Refuse("WAL file is not a regular file"));
  }
  struct stat st {};
  // A rollback journal with content may be played back by SQLite when the database is opened,
  // changing the file just digested. An absent or empty one has nothing to play back.
  if (::lstat((db_path + "-journal").c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return Fail(Refuse("rollback journal is not empty"));
  } else if (errno != ENOENT) {
    return Fail(Refuse("rollback journal", Errorf("lstat: {}", std::strerror(errno))));
  }
  auto db_hash = fileHash(db_path);
  if (!db_hash) return Fail(Refuse("database file", db_hash.error()));
  if (*db_hash != expected_db_sha) return Fail(Refuse("database file differs from the expected digest"));
  if (!wal_absent) {
    auto wal_hash = fileHash(db_path + "-wal");
    if (!wal_hash) return Fail(Refuse("WAL file", wal_hash.error()));
    if (*wal_hash != expected_wal_sha) return Fail(Refuse("WAL file differs from the expected digest"));
  }
  return Ok();
}

// Ties the profile to one installation: the database must carry the profile's node id, be paired,
// and point at the profile's cloud. A missing row makes Scan fail and is refused as well.
Status verifyScope(const Context& ctx, sqldb::Runner& db, const profile& p) {
  using legacy023_impl::Refuse;
  std::optional<std::string> node, status;
  if (auto s = db.QueryRowContext(ctx, "SELECT node_device_id,status FROM edge_node_identity WHERE id='local'").Scan(node, status); !s) {
    return Fail(Refuse("node identity", s.error()));
  }
  // NULL columns are compared as empty text. The length test keeps an empty id in the profile from
  // matching a NULL id in the database.
  if (p.NodeDeviceID.size() != 36 || node.value_or("") != p.NodeDeviceID || status.value_or("") != "paired") {
    return Fail(Refuse("the database belongs to another node"));
  }
  std::optional<std::string> url;
  if (auto s = db.QueryRowContext(ctx, "SELECT cloud_url FROM edge_provisioning_state WHERE id='local' AND node_device_id=?", {p.NodeDeviceID})
                   .Scan(url);
      !s) {
    return Fail(Refuse("node provisioning", s.error()));
  }
  if (!url) return Fail(Refuse("the node has no cloud address"));
  // Just the stored address is trimmed, so the profile's address must be written without a
  // trailing slash.
  std::string trimmed = *url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Without the test for empty, a stored address made of slashes alone would trim to nothing and
  // match a profile that names no cloud.
  if (p.CloudURL.empty() || trimmed != p.CloudURL) return Fail(Refuse("the node is paired with another cloud"));
  return Ok();
}

// Describes the legacy database to dbmigrate. Versions come from list position, so 23 files become
// versions 1 to 23, and the single lineage lists them all as applied. Catalogue, legacy policy and
// requirements are replaced; the other options are the owner's.
Result<dbmigrate::MigrationOptions> sourceOptions(const dbmigrate::MigrationOptions& owner, const profile& p) {
  using namespace legacy023_impl;
  // The catalogue lives as long as the process: a one-shot tool builds it once per run.
  static std::vector<std::unique_ptr<sourceCatalog>> kept;
  auto owned = std::make_unique<sourceCatalog>();
  std::vector<dbmigrate::RawMigration> raw;
  dbmigrate::LegacyPolicy policy;
  policy.StorageID = owner.StorageID;
  dbmigrate::LegacyLineage lineage;
  lineage.ID = std::string(kLineageID);
  owned->names.reserve(p.SourceFiles.size());
  for (std::size_t i = 0; i < p.SourceFiles.size(); ++i) {
    const migration& m = p.SourceFiles[i];
    const auto n = static_cast<std::int64_t>(i) + 1;
    // The policy below repeats the profile's digest, so the text is first proved to have it.
    if (cryptotext::SHA256Hex(m.SQL) != m.SHA256) return Fail(Refuse("source file differs from its digest: " + m.Name));
    owned->names.push_back(m.Name);
    raw.push_back({n, m.Name, std::string(dbmigrate::kPolicyForwardOnly)});
    policy.Migrations.push_back({n, m.Name, m.Name, m.SHA256, std::string(dbmigrate::kPolicyForwardOnly)});
    lineage.AppliedVersions.push_back(n);
  }
  // Filled in a second loop, after names has reached its final size: a growing vector moves its
  // strings, and pointers to short names would dangle. The SQL is not copied, so the profile must
  // outlive each use of the options.
  for (std::size_t i = 0; i < p.SourceFiles.size(); ++i) {
    owned->entries.push_back({owned->names[i].c_str(), p.SourceFiles[i].SQL.data(), p.SourceFiles[i].SQL.size()});
  }
  owned->tree = std::make_unique<embed::FileTree>(owned->entries.data(), owned->entries.size());
  NORVA_TRY(dbmigrate::Catalog catalog, dbmigrate::LoadCatalog(owned->tree.get(), raw));
  owned->catalog.emplace(std::move(catalog));
  policy.Lineages.push_back(std::move(lineage));
  dbmigrate::MigrationOptions out = owner;
  out.Catalog = &*owned->catalog;
  out.Legacy = std::move(policy);
  out.Requirements = p.SourceRequirements;
  // Moving the unique_ptr leaves the sourceCatalog at its address, so the Catalog pointer set
  // above stays valid after the return.
  kept.push_back(std::move(owned));
  return out;
}

// Indexes that SQLite creates by itself for constraints have a NULL sql and are left out. Reading
// main.sqlite_schema also keeps temporary views out, so the bridge's comparison views do not count
// as unexpected objects.
Result<std::vector<object>> schemaObjects(const Context& ctx, sqldb::Runner& q, bool without_legacy_bookkeeping) {
  NORVA_TRY(sqldb::Rows rows,
            q.QueryContext(ctx, "SELECT type,name,tbl_name,sql FROM main.sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE "
                                "'sqlite_%' ORDER BY type,name"));
  std::vector<object> out;
  Status status = Ok();
  while (rows.Next()) {
    object o;
    status = rows.Scan(o.Type, o.Name, o.Table, o.SQL);
    if (!status) break;
    if (without_legacy_bookkeeping && (o.Name == "schema_migrations" || o.Name == "db_runtime_versions")) continue;
    out.push_back(std::move(o));
  }
  // Next returns false at the end and on an error alike, so Err tells which. It is asked just when
  // no scan failed, to keep the first error, and the rows are closed before either is returned.
  if (status) status = rows.Err();
  rows.Close();
  NORVA_TRY_VOID(status);
  return out;
}

// Objects match by type, name and table, and their SQL by tokens, so spacing, comments and letter
// case outside string literals do not matter.
Status verifyObjects(const Context& ctx, sqldb::Runner& q, const std::vector<object>& expected, bool without_legacy_bookkeeping) {
  NORVA_TRY(std::vector<object> live, schemaObjects(ctx, q, without_legacy_bookkeeping));
  auto keyed = [](const std::vector<object>& objects) {
    std::map<std::string, std::vector<std::string>> out;
    for (const object& o : objects) {
      // The live list already lacks these names; the test matters for expected lists, which may
      // come from a profile that includes them.
      if (o.Name.starts_with("sqlite_")) continue;
      out[o.Type + ":" + o.Name + ":" + o.Table] = sqlTokens(o.SQL);
    }
    return out;
  };
  auto have = keyed(live);
  auto want = keyed(expected);
  if (have == want) return Ok();
  // The maps are known to differ here, and the loops just find what to report: missing or
  // different objects first, in key order, then unexpected ones.
  for (const auto& [key, tokens] : want) {
    auto it = have.find(key);
    if (it == have.end()) return Fail(legacy023_impl::Refuse("schema object is missing: " + key));
    if (it->second != tokens) return Fail(legacy023_impl::Refuse("schema object differs: " + key));
  }
  for (const auto& [key, tokens] : have) {
    if (!want.contains(key)) return Fail(legacy023_impl::Refuse("schema object is unexpected: " + key));
  }
  return Fail(legacy023_impl::Refuse("schema differs"));
}

// Derives the wanted schema by executing the baseline migration in a scratch database, so no
// second copy of that schema has to be maintained.
Result<std::vector<object>> targetObjects(const Context& ctx) {
  auto file = migrations::Tree().Read("sqlite/00001_init.sql");
  if (!file) return Fail(Error::New("baseline migration file is absent"));
  NORVA_TRY(std::shared_ptr<sqldb::Db> mem, sqldb::Db::Open("sqlite", ":memory:"));
  // Each connection to :memory: has a database of its own; a second one would list an empty
  // schema.
  mem->SetMaxOpenConns(1);
  // Wrapped in a lambda so that a failing migration still reaches the Close below.
  auto listed = [&]() -> Result<std::vector<object>> {
    NORVA_TRY_VOID(mem->ExecContext(ctx, *file));
    return schemaObjects(ctx, *mem, false);
  }();
  (void)mem->Close();  // a private in-memory database: nothing is lost with it
  return listed;
}

// Reduces SQL to a form in which equivalent spellings compare equal. Both CREATE TABLE "T" (a) and
// create table t(a) give create, table, t, (, a, ).
std::vector<std::string> sqlTokens(std::string_view sql) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
  };
  auto word = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if (space(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i + 2);
      // A line comment may end the text without a line feed; the tokens found so far stand. An
      // unclosed block comment or quote gives an empty list instead.
      if (end == std::string_view::npos) return out;
      i = end + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (sql[j] == close) {
          // A doubled quote is an escaped one and does not end the token, so 'it''s' stays whole.
          // Brackets have no such escape: the first ] closes.
          if (close != ']' && j + 1 < n && sql[j + 1] == close) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return {};
      // A literal is data, so it keeps its quotes and letter case. Quoted names lose their quotes
      // and are lower-cased like bare words, since SQLite compares names without regard to ASCII
      // case.
      if (c == '\'') {
        out.emplace_back(sql.substr(i, j + 1 - i));
      } else {
        out.push_back(lower(std::string(sql.substr(i + 1, j - i - 1))));
      }
      i = j + 1;
      continue;
    }
    if (word(c)) {
      std::size_t j = i;
      while (j < n && word(static_cast<unsigned char>(sql[j]))) ++j;
      out.push_back(lower(std::string(sql.substr(i, j - i))));
      i = j;
      continue;
    }
    // Other characters stand alone, so <= becomes two tokens and 1.5 becomes 1, . and 5.
    out.emplace_back(1, static_cast<char>(c));
    ++i;
  }
  return out;
}

// For columns id and name it selects typeof("id"),"id",typeof("name"),"name", the pairs ReadRow
// expects. Rows are sorted by the digested columns because a rebuilt table need not keep its
// storage order. An empty table gives the SHA-256 of empty input and 0 rows.
Result<digest> tableDigest(const Context& ctx, sqldb::Runner& q, std::string_view table, const std::vector<std::string>& columns) {
  using namespace legacy023_impl;
  if (columns.empty()) return Fail(Errorf("table digest of {} needs columns", table));
  std::string select, order;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string quoted = QuoteIdent(columns[i]);
    if (i > 0) {
      select += ",";
      order += ",";
    }
    select += "typeof(" + quoted + ")," + quoted;
    order += quoted;
  }
  NORVA_TRY(sqldb::Rows rows, q.QueryContext(ctx, "SELECT " + select + " FROM " + QuoteIdent(table) + " ORDER BY " + order));
  cryptotext::SHA256Stream sha;
  digest out;
  std::string line;
  std::vector<DigestValue> values;
  Status status = Ok();
  while (rows.Next()) {
    // Tested before the row is counted: exactly kMaxDigestRows rows pass, and one more is an
    // error, not a digest cut short.
    if (out.Rows >= kMaxDigestRows) {
      status = Fail(Error::New("ROW_LIMIT"));
      break;
    }
    status = ReadRow(rows.Reader(), columns.size(), values);
    if (!status) break;
    if (Status written = WriteDigestLine(columns, values, line); !written) {
      status = Fail(Wrap(fmt::format("table digest of {}", table), written.error()));
      break;
    }
    sha.Update(line);
    ++out.Rows;
  }
  // Without this check a read that broke off halfway would yield a digest of just the rows seen so
  // far.
  if (status) status = rows.Err();
  rows.Close();
  NORVA_TRY_VOID(status);
  out.SHA256 = cryptotext::LowerHex(sha.Finish());
  return out;
}

Result<dbmigrate::SQLiteBaselineTransitionResult> Run(const Context& ctx, const std::string& expected_source_sha,
                                                      const std::string& expected_wal_sha,
                                                      const dbmigrate::MigrationOptions& owner) {
  using namespace legacy023_impl;
  // Arguments and profile are checked before the database is touched, so a wrong call ends without
  // opening it.
  if (owner.StorageID != kStorageID || owner.BackupDir.empty()) return Fail(Refuse("only pos-backend with a backup folder"));
  if (!IsHex64(expected_source_sha) || !IsHex64(expected_wal_sha)) return Fail(Refuse("digests must be 64 lower-case hex digits"));
  auto decoded = decodeProfile(embeddedProfile());
  if (!decoded) return Fail(Refuse("profile", decoded.error()));
  const profile& p = *decoded;
  if (p.SourceFiles.size() != kSourceFiles || p.HistoricalSteps.size() != kHistoricalSteps) {
    return Fail(Refuse("profile has the wrong number of files"));
  }
  NORVA_TRY(dbmigrate::MigrationOptions source, sourceOptions(owner, p));

  // The reason for a mismatch is dropped on purpose of control flow: a finished transition has
  // changed the files too, so Run looks inside, read-only, before it refuses.
  const bool matches = static_cast<bool>(verifyFiles(owner.DBPath, expected_source_sha, expected_wal_sha));
  NORVA_TRY(std::shared_ptr<sqldb::Db> db, Open(owner.DBPath, !matches));
  auto run = [&]() -> Result<dbmigrate::SQLiteBaselineTransitionResult> {
    if (!matches) {
      std::int64_t transitioned = 0;
      // The goose_db_version table is taken as the mark of a database already moved; without it
      // the mismatch stands and Run refuses.
      auto read = db->QueryRowContext(ctx, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='goose_db_version'")
                      .Scan(transitioned);
      if (!read) return Fail(Refuse("database files differ from the expected digests", read.error()));
      if (transitioned != 1) return Fail(Refuse("database files differ from the expected digests"));
      // Blocks writes on the connection in addition to the read-only open mode. Were Rewrite
      // called on this path, its verifyFiles would refuse while the digests still differ.
      NORVA_TRY_VOID(db->ExecContext(ctx, "PRAGMA query_only=ON"));
    }
    NORVA_TRY_VOID(verifyScope(ctx, *db, p));
    NORVA_TRY(std::vector<object> targets, targetObjects(ctx));
    const std::string db_path = owner.DBPath;
    // Captures by reference, so targets, the profile and the digests must live until
    // TransitionSQLiteBaseline returns; they do, as it is called within their scope.
    auto apply = [&](const Context& c, sqldb::Runner& tx) {
      return Rewrite(c, tx, p, targets, db_path, expected_source_sha, expected_wal_sha);
    };
    return dbmigrate::TransitionSQLiteBaseline(ctx, db.get(), std::string(kTransitionID), apply, source, owner);
  };
  // The work sits in a lambda so that its early returns all pass through the Close below.
  auto out = run();
  (void)db->Close();  // one-shot: the outcome is decided; the close keeps the WAL as it is
  return out;
}

}  // namespace norva::legacy023
