#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>

#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"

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

void RemoveWithCompanions(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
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
  if (!pfs.NothingAt(path)) return Fail(norva::Error::New("snapshot destination exists"));

  auto copy = [&]() -> Status {
    NORVA_TRY(sqldb::Conn conn, db->GetConn(ctx));
    Status copied = opts.Backup(ctx, conn, path);
    Status closed = conn.Close();
    if (!copied && !closed) return Fail(Join(copied.error(), closed.error()));
    if (!copied) return copied;
    if (!closed) return closed;
    NORVA_TRY_VOID(pfs.Protect(path, false));
    return verifySnapshot(ctx, path, opts, plan);
  };
  if (auto s = copy(); !s) {
    RemoveWithCompanions(path);
    return Fail(s.error());
  }
  NORVA_TRY_VOID(rotateSnapshots(folder.string(), prefix, path));
  return path;
}

Status verifySnapshot(const Context& ctx, const std::string& path, const MigrationOptions& opts, const Plan& plan) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return Fail(norva::Error::New("snapshot is empty"));
  NORVA_TRY(std::shared_ptr<sqldb::Db> snap, sqldb::Db::Open(opts.DriverName, SQLiteDSN(path)));
  snap->SetMaxOpenConns(1);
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
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Errorf("open {}: {}", folder, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("readdir {}: {}", folder, ec.message()));
    const fs::directory_entry& de = *it;
    std::string name = de.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".db")) continue;
    auto status = de.symlink_status(ec);
    if (ec) return Fail(Errorf("lstat {}: {}", de.path().string(), ec.message()));
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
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
    if (!fs::remove(s.path, ec) || ec) return Fail(Errorf("remove {}: {}", s.path, ec ? ec.message() : "not removed"));
  }
  return Ok();
}

}  // namespace norva::dbmigrate
