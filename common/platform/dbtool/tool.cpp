/*
 * Carries out one maintenance run on a SQLite file, from the command line to the exit status.
 * RunJob looks the file up, opens it read-only for a pure inspection and read-write otherwise,
 * then hands over to the job's replacement, inspects, or takes a snapshot and runs the statements.
 * The record travels up as JSON text and a failure as an Error; Main prints the one on standard
 * output and the other on standard error. NormalizeAndCheck has to come before RunJob, which uses
 * the options as they stand.
 */
#include "common/platform/dbtool/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/json/codec.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqlite_open.h"

namespace norva::dbtool {

namespace tool_impl {

constexpr std::string_view kPrefix = "sqlite maintenance: ";

struct absence {
  std::string StorageID;
  bool Present = false;
};
NORVA_JSON_RECORD(absence, (StorageID, "storage_id"), (Present, "present"));

struct presence {
  std::string StorageID;
  bool Present = true;
  dbmigrate::StorageState State;
};
NORVA_JSON_RECORD(presence, (StorageID, "storage_id"), (Present, "present"), (State, "state"));

// What a run of maintenance statements alone prints: the store and the statements it ran, by the
// flags that asked for them, in the order they ran.
struct statementsDone {
  std::string StorageID;
  std::vector<std::string> Statements;
};
NORVA_JSON_RECORD(statementsDone, (StorageID, "storage_id"), (Statements, "statements"));

Error Own(std::string_view text) { return Error::New(std::string(kPrefix) + std::string(text)); }

// The cause is wrapped as well as quoted, so a caller can still examine it behind the message.
Error Statement(std::string_view what, const Error& cause) {
  return Error::Wrapping(std::string(kPrefix) + "не удалось выполнить " + std::string(what) + ": " + cause.message(), {cause});
}

// The database file is looked up as a path (links followed); only its absence is told apart.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Saved at once, since the calls that build the message may change errno.
  int err = errno;
  Error e = Errorf("stat {}: {}", path, std::strerror(err));
  // Absence is a failure here, not a false result: these two codes travel as an int payload, which
  // Missing looks for, while another failure such as EACCES carries none.
  if (err == ENOENT || err == ENOTDIR) return Fail(e.WithPayload(err));
  return Fail(e);
}

bool Missing(const Error& e) { return As<int>(e) != nullptr; }

}  // namespace tool_impl

// The flags are given pointers into opts, so opts must stay in place until parsing is over.
void AddCommonFlags(FlagSet& flags, MaintenanceOptions& opts, std::string default_module) {
  flags.String("db", &opts.dbPath, "путь к SQLite базе данных");
  flags.Bool("vacuum", &opts.vacuum, "выполнить VACUUM");
  flags.String("vacuum-into", &opts.vacuumInto, "выполнить VACUUM INTO в целевой файл");
  flags.Bool("optimize", &opts.optimize, "выполнить PRAGMA optimize");
  flags.Bool("wal-checkpoint", &opts.checkpoint, "выполнить PRAGMA wal_checkpoint(TRUNCATE)");
  flags.Bool("force", &opts.forceVacuum, "подтвердить тяжелую операцию VACUUM/VACUUM INTO");
  flags.String("backup-dir", &opts.backupDir, "выполнить safe online backup в указанную директорию");
  // Set before the flag is registered, so that the listing can show it as the default.
  opts.backupModule = std::move(default_module);
  flags.String("backup-module", &opts.backupModule, "module name для backup artifact metadata");
  flags.String("backup-reason", &opts.backupReason, "причина backup для structured logs");
}

Status NormalizeAndCheck(MaintenanceOptions& opts, std::string_view default_module) {
  opts.dbPath = std::string(TrimSpace(opts.dbPath));
  opts.vacuumInto = std::string(TrimSpace(opts.vacuumInto));
  opts.backupDir = std::string(TrimSpace(opts.backupDir));
  opts.backupModule = std::string(TrimSpace(opts.backupModule));
  // Covers "-backup-module=" and a value of blanks, either of which replaces the registered
  // default with nothing.
  if (opts.backupModule.empty()) opts.backupModule = std::string(default_module);
  if (opts.dbPath.empty()) return Fail(tool_impl::Own("обязателен параметр -db"));
  // Tests the trimmed target, so a "-vacuum-into" of blanks counts as not asked for and needs no
  // "-force".
  if ((opts.vacuum || !opts.vacuumInto.empty()) && !opts.forceVacuum) {
    return Fail(tool_impl::Own("VACUUM/VACUUM INTO требует явный параметр -force"));
  }
  return Ok();
}

bool AnyStatement(const MaintenanceOptions& opts) {
  return opts.vacuum || !opts.vacuumInto.empty() || opts.optimize || opts.checkpoint;
}

bool InspectionOnly(const MaintenanceOptions& opts) { return !AnyStatement(opts) && opts.backupDir.empty(); }

Error ConfigInvalid(std::string_view storage_id) {
  return dbmigrate::NewError(dbmigrate::kDBMigrationConfigInvalid, storage_id, 0);
}

std::string AbsenceRecord(std::string_view storage_id) {
  return json::EncodeText(tool_impl::absence{std::string(storage_id), false});
}

std::string InspectionRecord(std::string_view storage_id, const dbmigrate::StorageState& state) {
  return json::EncodeText(tool_impl::presence{std::string(storage_id), true, state});
}

std::string StateRecord(const dbmigrate::StorageState& state) { return json::EncodeText(state); }

// Built from the options, not from what ran: it holds for a run only once RunStatements has
// succeeded, and its order must be kept the same as there.
std::string StatementsRecord(std::string_view storage_id, const MaintenanceOptions& opts) {
  tool_impl::statementsDone done{std::string(storage_id), {}};
  if (opts.checkpoint) done.Statements.emplace_back("wal-checkpoint");
  if (opts.optimize) done.Statements.emplace_back("optimize");
  if (opts.vacuum) done.Statements.emplace_back("vacuum");
  if (!opts.vacuumInto.empty()) done.Statements.emplace_back("vacuum-into");
  return json::EncodeText(done);
}

// In SQLite neither mode creates a missing file, so a mistyped path does not leave an empty
// database behind.
Result<std::shared_ptr<sqldb::Db>> OpenDatabase(const std::string& path, bool read_only) {
  // One connection, which waits out a lock the running program holds from its very first statement.
  NORVA_TRY(std::shared_ptr<sqldb::Db> db,
            sqldb::OpenSQLite("sqlite", dbmigrate::SQLiteDSN(path) + (read_only ? "&mode=ro" : "&mode=rw")));
  if (auto s = db->ExecContext(Context::Background(), "PRAGMA foreign_keys=ON"); !s) {
    (void)db->Close();  // the pragma's failure is the answer
    return Fail(s.error());
  }
  return db;
}

Status CreateVacuumTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(path).parent_path();
  // A bare name such as "copy.db" has no parent part; the current folder is checked instead.
  if (folder.empty()) folder = ".";
  struct stat st {};
  // lstat does not follow a link, so a folder that is itself a link fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("target folder {} is not a plain folder", folder.string()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Error::New("output file already exists"));
    return Fail(Errorf("create {}: {}", path, std::strerror(errno)));
  }
  // The umask can clear bits of the mode given to open; setting it again makes it exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  int err = errno;
  // A failed close counts as a failure too, but it does not replace an earlier fchmod error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return Fail(Errorf("create {}: {}", path, std::strerror(err)));
  }
  return Ok();
}

// Stops at the first failure, and what earlier statements did stays done. VACUUM INTO comes last,
// so its copy is taken from the database as the others left it.
Status RunStatements(const Context& ctx, sqldb::Db& db, const MaintenanceOptions& opts) {
  using tool_impl::Statement;
  if (opts.checkpoint) {
    if (auto s = db.ExecContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !s) return Fail(Statement("wal checkpoint", s.error()));
  }
  if (opts.optimize) {
    if (auto s = db.ExecContext(ctx, "PRAGMA optimize"); !s) return Fail(Statement("optimize", s.error()));
  }
  if (opts.vacuum) {
    if (auto s = db.ExecContext(ctx, "VACUUM"); !s) return Fail(Statement("vacuum", s.error()));
  }
  if (!opts.vacuumInto.empty()) {
    // The copy carries everything the database holds: it is made private before SQLite writes into it.
    if (auto s = CreateVacuumTarget(opts.vacuumInto); !s) return Fail(Statement("vacuum into", s.error()));
    // SQLite accepts an existing target as long as it is empty, as the file just created is. After
    // a failure the target is removed, since a leftover would stop the next run with "output file
    // already exists".
    if (auto s = db.ExecContext(ctx, "VACUUM INTO ?", {opts.vacuumInto}); !s) {
      ::unlink(opts.vacuumInto.c_str());
      return Fail(Statement("vacuum into", s.error()));
    }
  }
  return Ok();
}

Result<std::string> RunJob(const Context& ctx, const MaintenanceOptions& opts, const Job& job) {
  using namespace tool_impl;
  // A replacement job is not an inspection even when no flag is set, which gives it a read-write
  // connection and turns a missing file into a backup failure.
  const bool inspection_only = !job.instead && InspectionOnly(opts);
  const std::string& sid = opts.backupModule;
  auto exists = Exists(opts.dbPath);
  if (!exists) {
    // A look-up that failed for another reason says nothing about absence and is passed on
    // unchanged.
    if (!Missing(exists.error())) return Fail(exists.error());
    if (!inspection_only) return Fail(dbmigrate::NewError(dbmigrate::kDBMigrationBackupFailed, sid, 0, exists.error()));
    if (job.missing_is_refused) return Fail(ConfigInvalid(sid));
    return AbsenceRecord(sid);
  }
  NORVA_TRY(std::shared_ptr<sqldb::Db> db, OpenDatabase(opts.dbPath, inspection_only));
  // NORVA_TRY returns from the function around it on failure; inside this lambda it leaves just
  // the lambda, so the close below is still reached.
  auto run = [&]() -> Result<std::string> {
    if (job.instead) {
      NORVA_TRY(dbmigrate::MigrationOptions owner, job.owner(opts));
      return job.instead(ctx, db.get(), owner);
    }
    std::string record;
    // A run of statements alone skips this block and so does not call job.owner.
    if (inspection_only || !opts.backupDir.empty()) {
      NORVA_TRY(dbmigrate::MigrationOptions owner, job.owner(opts));
      if (inspection_only) {
        NORVA_TRY(dbmigrate::StorageState state, dbmigrate::Inspect(ctx, db.get(), owner));
        if (job.after_inspect) return job.after_inspect(ctx, db.get(), state);
        return InspectionRecord(owner.StorageID, state);
      }
      // The snapshot comes before the statements touch the file; if it fails, none of them runs.
      NORVA_TRY(dbmigrate::SnapshotEvidence evidence, dbmigrate::SQLiteSnapshot(ctx, db.get(), owner));
      record = json::EncodeText(evidence);
    }
    NORVA_TRY_VOID(RunStatements(ctx, *db, opts));
    // A snapshot's record says what the run made; statements alone are told by their own record.
    if (record.empty()) record = StatementsRecord(sid, opts);
    return record;
  };
  auto out = run();
  (void)db->Close();  // a one-shot run: what the close could report changes nothing of its outcome
  return out;
}

int Main(FlagSet& flags, const std::vector<std::string>& args, const std::function<Result<std::string>()>& run) {
  // Parsing fills the variables the flags point to, so run may be called only after it.
  FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << flags.Usage();
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    std::cerr << parsed.message << "\n" << flags.Usage();
    return 2;
  }
  auto out = run();
  if (!out) {
    std::cerr << out.error().message() << "\n";
    std::cerr.flush();
    return 1;
  }
  // An empty record prints nothing, not even a line end.
  if (!out->empty()) std::cout << *out << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace norva::dbtool
