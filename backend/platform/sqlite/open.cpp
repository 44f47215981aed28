#include "backend/platform/sqlite/open.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/wal_vfs.h"
#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqlite_open.h"

namespace norva::sqlite {

namespace open {

// Library versions that carry the WAL fixes of the production baseline as pinned backports.
const std::set<std::string, std::less<>>& PinnedBackports() {
  static const std::set<std::string, std::less<>> backports{"3.50.7", "3.44.6"};
  return backports;
}

// The folders the database lives in: the missing ones are made owner-only (0700), since the names of
// the files in them (database, journal, backups) are nobody else's business; one that exists is left
// as it is here (the back-end narrows its own folders at start).
Status CreateFolderOf(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty() || dir == ".") return Ok();
  return privatefs::CreateMissingDirs(dir.string(), 0700);
}

Status RegisterOnIdleConnection(const Context& ctx, sqldb::Db& db) {
  NORVA_TRY(sqldb::Conn conn, db.GetConn(ctx));
  Status registered = RegisterStoreFunctions(conn);
  if (!registered) conn.MarkBad();
  // The registration's outcome is the answer; closing only hands the connection back.
  (void)conn.Close();
  return registered;
}


// The runtime settings, the busy timeout before any other statement: every later statement, this
// start's included, then waits out a lock that another process (a backup copy, a database tool, a
// monitoring read) holds for a moment. The error names the database file when path is given.
Status Configure(const Context& ctx, sqldb::Runner& db, std::string_view path) {
  auto failed = [path](const Error& cause) {
    return Fail(Wrap(path.empty() ? std::string("configure sqlite runtime")
                                  : fmt::format("configure sqlite runtime: {}", path),
                     cause));
  };
  if (auto r = db.ExecContext(ctx, "PRAGMA busy_timeout = 5000"); !r) return failed(r.error());
  std::string mode;
  if (auto s = db.QueryRowContext(ctx, "PRAGMA journal_mode = WAL").Scan(mode); !s) return failed(s.error());
  if (auto r = db.ExecContext(ctx, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"); !r) {
    return failed(r.error());
  }
  return Ok();
}

}  // namespace open

Status ConfigureRuntime(const Context& ctx, sqldb::Runner& db) { return open::Configure(ctx, db, {}); }

Result<RuntimeReport> InspectRuntime(const Context& ctx, sqldb::Runner& db) {
  RuntimeReport report;
  if (auto s = db.QueryRowContext(ctx, "SELECT sqlite_version()").Scan(report.SQLiteVersion); !s) {
    return Fail(Wrap("sqlite runtime gate: sqlite_version() is unavailable", s.error()));
  }
  if (auto s = db.QueryRowContext(ctx, "PRAGMA journal_mode").Scan(report.JournalMode); !s) {
    return Fail(Wrap("sqlite runtime gate: PRAGMA journal_mode failed", s.error()));
  }
  if (auto s = db.QueryRowContext(ctx, "PRAGMA synchronous").Scan(report.Synchronous); !s) {
    return Fail(Wrap("sqlite runtime gate: PRAGMA synchronous failed", s.error()));
  }
  if (auto s = db.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(report.ForeignKeys); !s) {
    return Fail(Wrap("sqlite runtime gate: PRAGMA foreign_keys failed", s.error()));
  }
  if (auto s = db.QueryRowContext(ctx, "PRAGMA busy_timeout").Scan(report.BusyTimeoutMS); !s) {
    return Fail(Wrap("sqlite runtime gate: PRAGMA busy_timeout failed", s.error()));
  }
  return report;
}

Result<std::array<std::int64_t, 3>> ParseSQLiteVersion(std::string_view version) {
  auto parts = Split(version, '.');
  if (parts.size() != 3) return Fail(Error::New("expected major.minor.patch"));
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = parts[i];
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      return Fail(Errorf("invalid version number {}", Quote(part)));
    }
    out[i] = value;
  }
  return out;
}

Result<int> CompareSQLiteVersions(std::string_view left, std::string_view right) {
  NORVA_TRY(auto l, ParseSQLiteVersion(left));
  NORVA_TRY(auto r, ParseSQLiteVersion(right));
  for (std::size_t i = 0; i < 3; ++i) {
    if (l[i] < r[i]) return -1;
    if (l[i] > r[i]) return 1;
  }
  return 0;
}

bool MeetsWALPilotBaseline(std::string_view version) {
  if (open::PinnedBackports().contains(version)) return true;
  auto cmp = CompareSQLiteVersions(version, kProductionWALPilotBaseline);
  return cmp.has_value() && *cmp >= 0;
}

std::string PinnedBackportsLabel() {
  std::vector<std::string> sorted(open::PinnedBackports().begin(), open::PinnedBackports().end());
  std::sort(sorted.begin(), sorted.end());
  std::string label;
  for (const auto& v : sorted) {
    if (!label.empty()) label += '/';
    label += v;
  }
  return label;
}

Status ValidateRuntimeReport(const RuntimeReport& report) {
  auto cmp = CompareSQLiteVersions(report.SQLiteVersion, kFunctionalMinimum);
  if (!cmp) {
    return Fail(Error::Wrapping(fmt::format("sqlite runtime gate failed: invalid sqlite_version {}: {}",
                                            Quote(report.SQLiteVersion), cmp.error().message()),
                                {cmp.error()}));
  }
  if (*cmp < 0) {
    return Fail(Errorf(
        "sqlite runtime gate failed: sqlite_version {} is below functional minimum {}; required production WAL "
        "pilot baseline is {} or pinned backport {}",
        report.SQLiteVersion, kFunctionalMinimum, kProductionWALPilotBaseline, PinnedBackportsLabel()));
  }
  if (!MeetsWALPilotBaseline(report.SQLiteVersion)) {
    return Fail(Errorf(
        "sqlite runtime gate failed: sqlite_version {} does not satisfy required production WAL pilot baseline {} "
        "or pinned backport {}; functional minimum is {}",
        report.SQLiteVersion, kProductionWALPilotBaseline, PinnedBackportsLabel(), kFunctionalMinimum));
  }
  if (ToLowerASCII(report.JournalMode) != "wal") {
    return Fail(Errorf("sqlite runtime gate failed: PRAGMA journal_mode = {}, want WAL", Quote(report.JournalMode)));
  }
  if (report.Synchronous != 1) {
    return Fail(Errorf("sqlite runtime gate failed: PRAGMA synchronous = {}, want {} (NORMAL)", report.Synchronous, 1));
  }
  if (report.ForeignKeys != 1) {
    return Fail(Errorf("sqlite runtime gate failed: PRAGMA foreign_keys = {}, want {} (ON)", report.ForeignKeys, 1));
  }
  if (report.BusyTimeoutMS < kRequiredBusyTimeoutMS) {
    return Fail(Errorf("sqlite runtime gate failed: PRAGMA busy_timeout = {}, want at least {}", report.BusyTimeoutMS,
                       kRequiredBusyTimeoutMS));
  }
  return Ok();
}

Result<RuntimeReport> EnsureRuntimeGate(const Context& ctx, sqldb::Runner& db) {
  NORVA_TRY(RuntimeReport report, InspectRuntime(ctx, db));
  if (auto s = ValidateRuntimeReport(report); !s) return Fail(s.error().WithPayload(report));
  return report;
}

Result<std::shared_ptr<sqldb::Db>> OpenWithDriver(const std::string& path, const sqlitedriver::Driver* driver) {
  NORVA_TRY_VOID(open::CreateFolderOf(path));
  const sqlitedriver::Driver& chosen = driver ? *driver : sqlitedriver::Default();
  // The pool's connections open with no VFS name: the default one, which gathers each commit's log writes.
  RegisterWalVfs();
  // One pooled connection, which waits out a lock held elsewhere from its very first statement.
  NORVA_TRY(std::shared_ptr<sqldb::Db> db,
            sqldb::OpenSQLite(chosen.Name(), dbmigrate::SQLiteDSN(path), sqldb::kSQLiteBusyTimeout));
  // The database holds PIN hashes, session ids and the cloud credential: a new file is made readable
  // by the owner only before SQLite first opens it (the handle opens no connection until its first
  // use), and SQLite gives the -wal and -shm files it makes beside it the same bits.
  if (!path.empty() && path != ":memory:") {
    if (auto made = privatefs::CreateFileIfMissing(path, 0600); !made) {
      // Each refusal of the open closes the handle on the way out and reports its own error, not the close's.
      (void)db->Close();
      return Fail(made.error());
    }
  }

  const Context background = Context::Background();
  if (auto s = open::Configure(background, *db, path); !s) {
    (void)db->Close();
    return Fail(s.error());
  }
  if (auto gate = EnsureRuntimeGate(background, *db); !gate) {
    (void)db->Close();
    return Fail(gate.error());
  }
  // The stores' SQL functions, on the connection the gate just checked (the pool's only one, idle now).
  if (auto s = open::RegisterOnIdleConnection(background, *db); !s) {
    (void)db->Close();
    return Fail(s.error());
  }
  // A connection opened later (after a failed ROLLBACK discarded the first) gets the same settings,
  // passes the same gate and gets the same functions, so no statement ever runs with foreign keys off,
  // without the busy timeout or without the functions the stores' statements call.
  db->SetConnInitializer([path](const Context& ctx, sqldb::Conn& conn) -> Status {
    NORVA_TRY_VOID(open::Configure(ctx.WithoutCancel(), conn, path));
    NORVA_TRY_VOID(EnsureRuntimeGate(ctx.WithoutCancel(), conn));
    NORVA_TRY_VOID(RegisterStoreFunctions(conn));
    return Ok();
  });
  return db;
}

}  // namespace norva::sqlite
