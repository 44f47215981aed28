#include "backend/platform/sqlite/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::sqlite {

namespace backup {

bool IsBackupTokenChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// UTC stamp of the second: 20250131T235959Z.
std::string BackupStamp(Time now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(now - day)};
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

void RemoveBackupFiles(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  for (const char* suffix : kCompanions) std::filesystem::remove(path + suffix, ec);
}

Error SystemError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Creates the file for the copy, owner-only from its first byte (SQLite gives its side files the
// main file's bits); anything already at the path, a link included, is refused and left alone.
Status CreatePrivateFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Errorf("sqlite backup failed: target already exists: {}", path));
    return Fail(SystemError("create", path, errno));
  }
  ::close(fd);
  return Ok();
}

// Gives the complete copy its final name, never replacing a file that took that name meanwhile.
Status PublishCopy(const std::string& pending, const std::string& path) {
  if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace rename: a new link refuses an existing name just as well.
    if (::link(pending.c_str(), path.c_str()) == 0) {
      ::unlink(pending.c_str());
      return Ok();
    }
    err = errno;
  }
  if (err == EEXIST) return Fail(Errorf("sqlite backup failed: target already exists: {}", path));
  return Fail(SystemError("rename", pending, err));
}

// The copy under its temporary name, or a side file of it: "<name>.db.tmp[-wal|-shm|-journal]". The
// pre-migration snapshots ("migration-...") share the suffix and are their own runner's to clear.
bool IsUnfinishedBackupName(std::string_view name) {
  if (name.starts_with("migration-")) return false;
  for (const char* suffix : kCompanions) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(std::strlen(suffix));
      break;
    }
  }
  return name.size() > std::string_view(kUnfinishedBackupSuffix).size() + 3 &&
         name.ends_with(std::string(".db") + kUnfinishedBackupSuffix);
}

std::string FolderOf(const std::string& db_path, const std::string& backup_dir) {
  return !TrimSpace(backup_dir).empty() ? backup_dir
                                        : (std::filesystem::path(db_path).parent_path() / "backups").string();
}

const logging::Logger& LoggerOf(const BackupEnv& env, std::shared_ptr<logging::Logger>& default_logger) {
  if (env.logger != nullptr) return *env.logger;
  default_logger = logging::Default();
  return *default_logger;
}

}  // namespace backup

std::string sanitizeFilenameToken(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "unknown";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = DecodeRune(text, i, &c);
    if (n == 0) {  // an invalid byte counts as one character
      out.push_back('_');
      ++i;
      continue;
    }
    out.push_back(backup::IsBackupTokenChar(c) ? static_cast<char>(c) : '_');
    i += n;
  }
  return out;
}

namespace backup {

const clock::Clock& ClockOf(const BackupEnv& env) {
  static const clock::SystemClock system_clock;
  return env.clock != nullptr ? *env.clock : system_clock;
}

// The copy itself; BackupDatabase tells its outcome.
Result<std::string> Write(const Context& ctx, sqldb::Db& db, const std::string& db_path, const std::string& backup_dir,
                          const std::string& label, const std::string& module_name,
                          const std::string& current_version, const std::string& target_version,
                          const std::string& reason, const sqlitedriver::Driver* driver, const BackupEnv& env) {
  const clock::Clock& clk = ClockOf(env);
  privatefs::PrivateFS& pfs = env.fs != nullptr ? *env.fs : privatefs::Default();
  const sqlitedriver::Driver& drv = driver != nullptr ? *driver : sqlitedriver::Default();

  const Time started = clk.Now();
  const std::string action(TrimSpace(label));
  if (TrimSpace(db_path).empty()) return Fail(Error::New("sqlite backup failed: db path is required"));

  const std::string folder = backup::FolderOf(db_path, backup_dir);
  // The copy holds everything the database holds: the folder is owner-only, made so again every time.
  NORVA_TRY_VOID(pfs.CreateDirs(folder));
  NORVA_TRY_VOID(pfs.Protect(folder, true));

  std::vector<std::string> parts{sanitizeFilenameToken(module_name),
                                 sanitizeFilenameToken(action.empty() ? "backup" : action)};
  if (!TrimSpace(current_version).empty() || !TrimSpace(target_version).empty()) {
    parts.push_back(sanitizeFilenameToken(current_version) + "_to_" + sanitizeFilenameToken(target_version));
  }
  parts.push_back(backup::BackupStamp(clk.Now()));
  std::string name;
  for (const std::string& part : parts) name += (name.empty() ? "" : "_") + part;
  const std::string path = (std::filesystem::path(folder) / (name + ".db")).string();

  // Examined without following a link: a dangling link is something too.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return Fail(Errorf("sqlite backup failed: target already exists: {}", path));
  }
  if (errno != ENOENT) return Fail(Errorf("lstat {}: {}", path, std::strerror(errno)));

  // The copy is written under a temporary name and takes its final name only once complete and on the
  // disk: a copy cut short (a kill, a power cut) never sits under a backup's name.
  const std::string pending = path + kUnfinishedBackupSuffix;
  // Outside the caller's lease scope: the copy hands its connection to the pool between its steps.
  Result<sqldb::Conn> conn = db.GetConn(sqldb::WithoutLeaseScope(ctx));
  if (!conn) return Fail(Wrap("sqlite backup failed: acquire source connection", conn.error()));

  Status copied = backup::CreatePrivateFile(pending);
  bool created = static_cast<bool>(copied);
  if (copied) copied = drv.Backup(ctx, *conn, pending);
  // The copy is complete once its last step is done, and syncing its file needs no source connection:
  // the connection goes back before the sync, so no terminal waits for the copy to reach the disk.
  // The copy's error is the one reported; closing only hands the connection back.
  (void)conn->Close();
  const std::function<Status(const std::string&, bool)> sync = env.sync ? env.sync : privatefs::SyncToDisk;
  if (copied) copied = pfs.Protect(pending, false);
  if (copied) copied = sync(pending, false);
  if (copied) copied = backup::PublishCopy(pending, path);
  if (copied) (void)sync(folder, true);  // the copy is complete either way; this keeps its name
  if (!copied) {
    if (created) backup::RemoveBackupFiles(pending);
    return Fail(copied.error());
  }
  // The rollback journal of the finished copy is empty; it goes with the temporary name.
  {
    std::error_code ec;
    for (const char* suffix : backup::kCompanions) std::filesystem::remove(pending + suffix, ec);
  }

  std::shared_ptr<logging::Logger> default_logger;
  const logging::Logger* logger = &backup::LoggerOf(env, default_logger);
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk.Now() - started).count();
  logger->Info(ctx, "sqlite online backup создан",
               {{"operation", "db.backup"},
                {"action", action.empty() ? std::string("backup") : action},
                {"result", "success"},
                {"db_type", "sqlite"},
                {"backup_method", "sqlite_online_backup"},
                {"db_path", db_path},
                {"backup_path", path},
                {"module_name", module_name},
                {"current_version", current_version},
                {"target_version", target_version},
                {"reason", reason},
                {"duration_ms", static_cast<std::int64_t>(duration_ms)}});
  return path;
}

}  // namespace backup

Result<std::string> BackupDatabase(const Context& ctx, sqldb::Db& db, const std::string& db_path,
                                   const std::string& backup_dir, const std::string& label,
                                   const std::string& module_name, const std::string& current_version,
                                   const std::string& target_version, const std::string& reason,
                                   const sqlitedriver::Driver* driver, const BackupEnv& env) {
  Result<std::string> written = backup::Write(ctx, db, db_path, backup_dir, label, module_name, current_version,
                                              target_version, reason, driver, env);
  const std::string action(TrimSpace(label));
  const std::string name = action.empty() ? std::string("backup") : action;
  if (!written) {
    // A missing backup is lost data the next time the disk fails: an error, whoever called.
    std::shared_ptr<logging::Logger> default_logger;
    backup::LoggerOf(env, default_logger)
        .Error(ctx, "sqlite online backup failed",
               {{"operation", "db.backup"},
                {"action", name},
                {"result", "failed"},
                {"error_code", kBackupFailedCode},
                {"db_type", "sqlite"},
                {"backup_method", "sqlite_online_backup"},
                {"db_path", db_path},
                {"module_name", module_name},
                {"reason", reason},
                {"error", written.error().message()}});
  }
  if (env.outcome) {
    env.outcome(ctx, sqlitebackup::NamedBackupOutcome{.Backup = name,
                                                      .Succeeded = static_cast<bool>(written),
                                                      .At = backup::ClockOf(env).Now(),
                                                      .Path = written ? *written : std::string(),
                                                      .Error = written ? std::string() : written.error().message()});
  }
  return written;
}

Status RemoveUnfinishedBackups(const Context& ctx, const std::string& db_path, const std::string& backup_dir,
                               const BackupEnv& env) {
  namespace fs = std::filesystem;
  const std::string folder = backup::FolderOf(db_path, backup_dir);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return Ok();
  if (ec) return Fail(Errorf("open {}: {}", folder, ec.message()));
  std::vector<fs::path> unfinished;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("readdir {}: {}", folder, ec.message()));
    if (!backup::IsUnfinishedBackupName(it->path().filename().string())) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return Fail(Errorf("lstat {}: {}", it->path().string(), ec.message()));
    if (fs::is_regular_file(status)) unfinished.push_back(it->path());
  }
  std::sort(unfinished.begin(), unfinished.end());
  std::shared_ptr<logging::Logger> default_logger;
  const logging::Logger& logger = backup::LoggerOf(env, default_logger);
  for (const fs::path& file : unfinished) {
    if (!fs::remove(file, ec) && ec) return Fail(Errorf("remove {}: {}", file.string(), ec.message()));
    logger.Warn(ctx, "unfinished sqlite backup removed",
                {{"operation", "db.backup"},
                 {"action", "unfinished_backup.remove"},
                 {"result", "success"},
                 {"backup_path", file.string()}});
  }
  return Ok();
}

}  // namespace norva::sqlite
