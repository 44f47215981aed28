#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"
#include "common/platform/sqldb/sqlite_open.h"

namespace norva::dbmigrate {

namespace snapshot_impl {

namespace fs = std::filesystem;

constexpr std::uint64_t kSnapshotMargin = 16ull * 1024 * 1024;
constexpr std::int64_t kMaxSnapshotBytes = std::int64_t{1} << 62;
constexpr std::size_t kKeptOthers = 4;

Result<std::string> RandomPart() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(norva::Error::New("secure random source failed"));
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 32]);
  return out;
}

// The side files SQLite may leave beside a database file.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};
// A snapshot is copied and checked under its final name followed by this, and takes its final name
// only once it has passed every check: a run that dies on the way leaves no file that rotation or a
// technician could take for a snapshot.
constexpr std::string_view kPendingSuffix = ".tmp";

void RemoveWithCompanions(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (std::string_view suffix : kCompanions) fs::remove(path + std::string(suffix), ec);
}

// Removes a file and its side files; a file already gone is no error.
Status RemoveSnapshotFiles(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(Errorf("remove {}: {}", path, ec.message()));
  for (std::string_view suffix : kCompanions) {
    fs::remove(path + std::string(suffix), ec);
    if (ec) return Fail(Errorf("remove {}{}: {}", path, suffix, ec.message()));
  }
  return Ok();
}

// Whether a file under a snapshot's name holds what a verified snapshot holds: an SQLite database
// header with a valid page size, a whole number of pages, and no unfinished write (a non-empty
// rollback journal beside it). An empty file, another file's bytes or a copy cut short are not
// snapshots, so they never take the place of one in the rotation.
bool LooksVerified(const std::string& path, std::uintmax_t size) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (size < 100) return false;
  std::ifstream in(path, std::ios::binary);
  char header[18] = {};
  if (!in.read(header, sizeof header)) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  std::uintmax_t page = (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0 || size % page != 0) return false;
  std::error_code ec;
  auto journal = fs::file_size(path + "-journal", ec);
  return ec || journal == 0;
}

// Gives the checked copy its final name, never replacing a file that took that name meanwhile.
Status Publish(const std::string& pending, const std::string& path) {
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
  if (err == EEXIST) return Fail(norva::Error::New("snapshot destination exists"));
  return Fail(Errorf("rename {}: {}", pending, std::strerror(err)));
}

Status CheckSnapshotFile(const Context& ctx, sqldb::Db& snap, const std::string& path, const MigrationOptions& opts,
                         const Plan& plan) {
  NORVA_TRY_VOID(snap.ExecContext(ctx, "PRAGMA query_only=ON; PRAGMA foreign_keys=ON"));
  {
    auto rows = snap.QueryContext(ctx, "PRAGMA quick_check");
    if (!rows) return Fail(Wrap("snapshot integrity verification failed", rows.error()));
    std::vector<std::string> lines;
    bool read_ok = true;
    while (rows->Next()) {
      std::string line;
      if (!rows->Scan(line)) read_ok = false;
      lines.push_back(line);
    }
    read_ok = read_ok && rows->Err().has_value();
    rows->Close();
    if (!read_ok || lines.size() != 1 || lines.front() != "ok") {
      return Fail(norva::Error::New("snapshot integrity verification failed"));
    }
  }
  NORVA_TRY(inspection state, inspect(ctx, snap, opts));
  if (state.CurrentVersion != plan.CurrentVersion || state.Adoption != plan.Adoption ||
      appliedVersions(state.Applied) != plan.AppliedVersions) {
    return Fail(norva::Error::New("snapshot marker differs from migration source"));
  }
  (void)path;
  return verifyBusinessApplied(ctx, snap, state.Applied, opts);
}

}  // namespace snapshot_impl

std::string safeToken(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (ascii_ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t len = DecodeRune(text, i, &rune);
    out.push_back('_');
    i += len == 0 ? 1 : len;  // an invalid byte is one character of its own
  }
  return out;
}

std::string snapshotPrefix(std::string_view storage_id, std::string_view db_path) {
  return "migration-" + safeToken(storage_id) + "-" + SHA256Hex(db_path).substr(0, 16) + "-";
}

Result<std::string> sqliteSnapshot(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts, const Plan& plan) {
  using namespace snapshot_impl;
  if (!opts.Backup || opts.DriverName.empty() || opts.BackupDir.empty()) {
    return Fail(norva::Error::New("online backup adapter and directory are required"));
  }
  privatefs::PrivateFS& pfs = opts.PrivateFS != nullptr ? *opts.PrivateFS : privatefs::Default();
  std::error_code ec;
  fs::path folder = fs::absolute(opts.BackupDir, ec);
  if (ec) return Fail(Errorf("absolute {}: {}", opts.BackupDir, ec.message()));
  NORVA_TRY_VOID(pfs.CreateDirs(folder.string()));
  if (!pfs.IsRealDir(folder.string())) return Fail(norva::Error::New("backup directory is unsafe"));
  NORVA_TRY_VOID(pfs.Protect(folder.string(), true));

  std::int64_t page_size = 0, page_count = 0;
  NORVA_TRY_VOID(db->QueryRowContext(ctx, "PRAGMA page_size").Scan(page_size));
  NORVA_TRY_VOID(db->QueryRowContext(ctx, "PRAGMA page_count").Scan(page_count));
  NORVA_TRY(std::uint64_t free_bytes, pfs.AvailableBytes(folder.string()));
  bool fits = page_size > 0 && page_count >= 0 && (page_count == 0 || page_size <= kMaxSnapshotBytes / page_count);
  if (fits) {
    auto needed = static_cast<std::uint64_t>(page_size * page_count) + kSnapshotMargin;
    fits = free_bytes >= needed;
  }
  if (!fits) return Fail(norva::Error::New("insufficient disk space for verified snapshot"));

  std::string prefix = snapshotPrefix(opts.StorageID, opts.DBPath);
  NORVA_TRY(std::string random, RandomPart());
  std::string path = (folder / (prefix + random + ".db")).string();
  const std::string pending = path + std::string(kPendingSuffix);
  if (!pfs.NothingAt(path) || !pfs.NothingAt(pending)) return Fail(norva::Error::New("snapshot destination exists"));
  // Private from its first byte: SQLite gives its side files the main file's permissions.
  NORVA_TRY_VOID(privatefs::CreateFileIfMissing(pending, 0600));

  auto copy = [&]() -> Status {
    NORVA_TRY(sqldb::Conn conn, db->GetConn(ctx));
    Status copied = opts.Backup(ctx, conn, pending);
    Status closed = conn.Close();
    if (!copied && !closed) return Fail(Join(copied.error(), closed.error()));
    if (!copied) return copied;
    if (!closed) return closed;
    NORVA_TRY_VOID(pfs.Protect(pending, false));
    NORVA_TRY_VOID(verifySnapshot(ctx, pending, opts, plan));
    // The online backup leaves its copy unsynced: it is flushed here, with the connection given back,
    // before it takes its name.
    NORVA_TRY_VOID(privatefs::SyncToDisk(pending, false));
    NORVA_TRY_VOID(Publish(pending, path));
    (void)privatefs::SyncToDisk(folder.string(), true);  // the copy is complete either way; this keeps its name
    return Ok();
  };
  if (auto s = copy(); !s) {
    RemoveWithCompanions(pending);
    return Fail(s.error());
  }
  NORVA_TRY_VOID(rotateSnapshots(folder.string(), prefix, path));
  return path;
}

Status recordMigrationSnapshot(const MigrationOptions& opts, const Plan& plan, const std::string& snapshot) {
  if (opts.DBPath.empty()) return Ok();
  MigrationRecord record;
  record.StorageID = opts.StorageID;
  record.DBPath = opts.DBPath;
  record.Snapshot = snapshot;
  record.FromVersion = plan.CurrentVersion;
  record.ToVersion = plan.TargetVersion;
  record.ModuleVersion = opts.ModuleVersion;
  record.TakenAt = FormatRFC3339(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  const std::string line = json::EncodeText(record, false) + "\n";
  const std::string path = opts.DBPath + std::string(kMigrationRecordSuffix);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("record migration snapshot in {}: {}", path, std::strerror(errno)));
  std::size_t written = 0;
  int err = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Fail(Errorf("record migration snapshot in {}: {}", path, std::strerror(err)));
  return Ok();
}

Status verifySnapshot(const Context& ctx, const std::string& path, const MigrationOptions& opts, const Plan& plan) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return Fail(norva::Error::New("snapshot is empty"));
  NORVA_TRY(std::shared_ptr<sqldb::Db> snap, sqldb::OpenSQLite(opts.DriverName, SQLiteDSN(path)));
  Status result = snapshot_impl::CheckSnapshotFile(ctx, *snap, path, opts, plan);
  // The check's outcome is the answer; the snapshot handle is only read.
  (void)snap->Close();
  return result;
}

Status rotateSnapshots(const std::string& folder, const std::string& prefix, const std::string& new_path) {
  namespace fs = std::filesystem;
  struct snapshot {
    std::string path;
    std::int64_t time = 0;
  };
  std::vector<snapshot> candidates;
  // Copies of this store at this path that a run left under their pending name when it died; no run
  // of the store can be copying now, since the caller holds the store's lease.
  std::vector<std::string> abandoned;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Errorf("open {}: {}", folder, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("readdir {}: {}", folder, ec.message()));
    const fs::directory_entry& de = *it;
    std::string name = de.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string base = name;  // a side file stands for the file it belongs to
    for (std::string_view suffix : snapshot_impl::kCompanions) {
      if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
    }
    const bool pending = base.ends_with(std::string(".db") + std::string(snapshot_impl::kPendingSuffix));
    if (!pending && (base != name || !name.ends_with(".db"))) continue;
    auto status = de.symlink_status(ec);
    if (ec) return Fail(Errorf("lstat {}: {}", de.path().string(), ec.message()));
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (pending) {
      const std::string path = (fs::path(folder) / base).string();
      if (std::find(abandoned.begin(), abandoned.end(), path) == abandoned.end()) abandoned.push_back(path);
      continue;
    }
    if (fs::path(de.path()) != fs::path(new_path)) {
      auto size = de.file_size(ec);
      if (ec) return Fail(Errorf("stat {}: {}", de.path().string(), ec.message()));
      if (!snapshot_impl::LooksVerified(de.path().string(), size)) continue;
    }
    auto mtime = fs::last_write_time(de.path(), ec);
    if (ec) return Fail(Errorf("stat {}: {}", de.path().string(), ec.message()));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
    candidates.push_back({de.path().string(), ns});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const snapshot& a, const snapshot& b) { return a.time > b.time; });
  std::size_t kept = 0;
  for (const snapshot& s : candidates) {
    if (fs::path(s.path) == fs::path(new_path)) continue;
    if (kept < snapshot_impl::kKeptOthers) {
      ++kept;
      continue;
    }
    NORVA_TRY_VOID(snapshot_impl::RemoveSnapshotFiles(s.path));
  }
  for (const std::string& path : abandoned) NORVA_TRY_VOID(snapshot_impl::RemoveSnapshotFiles(path));
  return Ok();
}

}  // namespace norva::dbmigrate
