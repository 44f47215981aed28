#include "backend/platform/sqlite/backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

void RemoveBackupFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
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

Result<std::string> BackupDatabase(const Context& ctx, sqldb::Db& db, const std::string& db_path,
                                   const std::string& backup_dir, const std::string& label,
                                   const std::string& module_name, const std::string& current_version,
                                   const std::string& target_version, const std::string& reason,
                                   const sqlitedriver::Driver* driver, const BackupEnv& env) {
  static const clock::SystemClock system_clock;
  const clock::Clock& clk = env.clock != nullptr ? *env.clock : system_clock;
  privatefs::PrivateFS& pfs = env.fs != nullptr ? *env.fs : privatefs::Default();
  const sqlitedriver::Driver& drv = driver != nullptr ? *driver : sqlitedriver::Default();

  const Time started = clk.Now();
  const std::string action(TrimSpace(label));
  if (TrimSpace(db_path).empty()) return Fail(Error::New("sqlite backup failed: db path is required"));

  const std::string folder = !TrimSpace(backup_dir).empty()
                                 ? backup_dir
                                 : (std::filesystem::path(db_path).parent_path() / "backups").string();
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

  Result<sqldb::Conn> conn = db.GetConn(ctx);
  if (!conn) return Fail(Wrap("sqlite backup failed: acquire source connection", conn.error()));

  Status copied = drv.Backup(ctx, *conn, path);
  if (copied) copied = pfs.Protect(path, false);
  if (!copied) {
    backup::RemoveBackupFiles(path);
    // The copy's error is the one reported; closing only hands the connection back.
    (void)conn->Close();
    return Fail(copied.error());
  }

  const logging::Logger* logger = env.logger;
  std::shared_ptr<logging::Logger> default_logger;
  if (logger == nullptr) {
    default_logger = logging::Default();
    logger = default_logger.get();
  }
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
  // The backup is written and logged; handing the connection back cannot change that.
  (void)conn->Close();
  return path;
}

}  // namespace norva::sqlite
