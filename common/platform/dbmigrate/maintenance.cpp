#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/platform/dbmigrate/internal.h"

namespace norva::dbmigrate {

namespace maintenance_impl {

// Cleanup runs on contexts that ignore the caller's cancellation, so this limit is what keeps it
// from waiting without end.
constexpr auto kCleanupLimit = std::chrono::seconds(5);
// 1 << 20 is 1,048,576 bytes: a file of 3 MiB takes three full reads, if none comes back short,
// and a last one that returns 0.
constexpr std::size_t kHashChunk = 1 << 20;

norva::Error ConfigInvalid(const MigrationOptions& opts) { return NewError(kDBMigrationConfigInvalid, opts.StorageID, 0); }

// Adds an error behind the result so far.
void JoinInto(std::optional<norva::Error>& result, norva::Error err) {
  // With no earlier error the cleanup failure becomes the result by itself, so a read that had
  // succeeded still ends as a failure.
  result = result ? Join(*result, std::move(err)) : std::move(err);
}

Plan RunnerPlan(const StoragePlan& p) {
  Plan out;
  out.StorageID = p.StorageID;
  out.CurrentVersion = p.CurrentVersion;
  out.TargetVersion = p.TargetVersion;
  out.Adoption = p.Adoption;
  if (p.Pending) out.Pending = *p.Pending;
  out.AppliedVersions = p.AppliedVersions;
  return out;
}

// A file opened for reading, closed on every way out.
class readFile {
 public:
  explicit readFile(int fd) : fd_(fd) {}
  ~readFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  readFile(const readFile&) = delete;
  readFile& operator=(const readFile&) = delete;
  int fd() const { return fd_; }
  // Closes early so that the error can be reported, which the destructor cannot do. fd_ becomes -1
  // before the call, so the destructor does not close the same number again even if this close
  // fails.
  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Errorf("close: {}", std::strerror(errno)));
    return Ok();
  }

 private:
  int fd_;
};

// Reads from a descriptor until its context ends: every read asks the context first and reads
// nothing once it has ended.
class contextReader {
 public:
  contextReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  // Returns the bytes read, which may be fewer than n, and 0 at the end of the file. A read
  // interrupted by a signal (EINTR) is tried again without asking the context a second time.
  Result<std::size_t> Read(char* buf, std::size_t n) {
    if (auto err = ctx_.Err()) return Fail(*err);
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Fail(Errorf("read: {}", std::strerror(errno)));
    }
  }

 private:
  Context ctx_;
  int fd_;
};

// Streams the file through SHA-256 one chunk at a time, so memory use does not grow with the file.
// hex is written after the digest is final, so a failed hash leaves it as it was.
Status Hash(contextReader& reader, std::string& hex) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(norva::Error::New("sha256 init failed"));
  std::vector<char> buf(kHashChunk);
  for (;;) {
    NORVA_TRY(std::size_t got, reader.Read(buf.data(), buf.size()));
    if (got == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), got) != 1) return Fail(norva::Error::New("sha256 update failed"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail(norva::Error::New("sha256 final failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  hex.clear();
  // Two characters per byte, high half first: 0xa7 gives kHex[10] and kHex[7], so "a7". The 32
  // bytes of SHA-256 become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return Ok();
}

// Inspection on the dedicated connection, inside the read transaction.
Result<StorageState> InspectOn(const Context& ctx, sqldb::Conn& conn, const MigrationOptions& opts) {
  auto state = inspect(ctx, conn, opts);
  if (!state) return Fail(*maintenanceError(0, state.error(), opts));
  if (auto s = verifyBusinessApplied(ctx, conn, state->Applied, opts); !s) {
    return Fail(NewError(kDBSchemaVerificationFailed, opts.StorageID, state->CurrentVersion, s.error()));
  }
  return maintenanceState(*state, opts);
}

// A snapshot once the lease is held: inspection, the online backup, its check, hash and rotation, under
// the lease guard's context.
Result<SnapshotEvidence> SnapshotUnderLease(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts,
                                            lifecycleLease* lease, std::int64_t& version) {
  const std::string& sid = opts.StorageID;
  auto state = inspect(ctx, *db, opts);
  if (!state) return Fail(*maintenanceError(0, state.error(), opts));
  // Handed out as soon as it is known, so that the caller can name the version in its own errors
  // even if a later step fails.
  version = state->CurrentVersion;
  if (auto s = verifyBusinessApplied(ctx, *db, state->Applied, opts); !s) {
    return Fail(NewError(kDBSchemaVerificationFailed, sid, version, s.error()));
  }
  SnapshotEvidence evidence;
  evidence.State = maintenanceState(*state, opts);
  auto path = sqliteSnapshot(ctx, db, opts, RunnerPlan(evidence.State.Plan));
  if (!path) return Fail(failure(kDBMigrationBackupFailed, sid, version, path.error()));
  auto digest = maintenanceHashFile(ctx, *path);
  if (!digest) return Fail(failure(kDBMigrationBackupFailed, sid, version, digest.error()));
  // Backup and hash can take long. A context that has ended since, or a lease that no longer
  // passes leaseValid, turns the finished file into a failure before evidence is returned.
  if (auto err = ctx.Err()) return Fail(failure(kDBMigrationBackupFailed, sid, version, *err));
  NORVA_TRY_VOID(leaseValid(ctx, lease, sid, version));
  evidence.Path = *path;
  evidence.SizeBytes = digest->size;
  evidence.SHA256 = digest->sha256;
  return evidence;
}

}  // namespace maintenance_impl

// Walks the catalogue in its own order and sorts the entries into applied and pending. A version
// that is in the applied set but maps to false counts as pending. With entries 1 and 2 and the set
// {1: true}, entry 1 is applied, entry 2 pending and the target version 2.
StorageState maintenanceState(const inspection& state, const MigrationOptions& opts) {
  StorageState out;
  out.Plan.StorageID = opts.StorageID;
  out.Plan.CurrentVersion = state.CurrentVersion;
  out.Plan.TargetVersion = static_cast<std::int64_t>(opts.Catalog->entries().size());
  out.Plan.Adoption = state.Adoption;
  out.Plan.AppliedVersions = appliedVersions(state.Applied);
  out.Nonempty = state.Nonempty;
  for (const entry& e : opts.Catalog->entries()) {
    auto it = state.Applied.find(e.Version);
    const MigrationInfoEntry& info = e;
    if (it != state.Applied.end() && it->second) {
      out.Applied.push_back(info);
    } else {
      // Created at the first pending entry, so a fully applied catalogue leaves the optional
      // unset.
      if (!out.Plan.Pending) out.Plan.Pending.emplace();
      out.Plan.Pending->push_back(info);
    }
  }
  // Adoption is tested ahead of Managed, so a store with both set gets a legacy name. At least one
  // lineage in the policy selects the checksum chain; no policy or no lineage selects the baseline
  // fingerprint.
  if (state.Adoption) {
    const bool lineages = opts.Legacy && !opts.Legacy->Lineages.empty();
    out.MigrationEngine = std::string(lineages ? kEngineLegacyChain : kEngineBaselineFingerprint);
    out.MarkerFormat = std::string(lineages ? kMarkerLegacyChain : kMarkerBaselineFingerprint);
  } else if (state.Managed) {
    out.MigrationEngine = std::string(kMigrationEngine);
    out.MarkerFormat = std::string(kMarkerFormat);
  } else {
    out.MigrationEngine = std::string(kUnmarked);
    out.MarkerFormat = std::string(kUnmarked);
  }
  return out;
}

// Gives a migration code to an error that has none. If FindError already finds a coded error, the
// error passes unchanged and keeps its own version; otherwise it is wrapped as kDBMigrationFailed
// with the version given here.
std::optional<norva::Error> maintenanceError(std::int64_t version, std::optional<norva::Error> err, const MigrationOptions& opts) {
  if (!err) return std::nullopt;
  if (FindError(*err) != nullptr) return err;
  return NewError(kDBMigrationFailed, opts.StorageID, version, *err);
}

// After a failed stat or hash it still goes on to close the file, then returns a single error as
// it is and several joined. Size and digest come from the same descriptor, so they belong to one
// file even if the path is replaced meanwhile.
Result<fileDigest> maintenanceHashFile(const Context& ctx, const std::string& path) {
  using namespace maintenance_impl;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  readFile file(fd);
  std::vector<norva::Error> errors;
  fileDigest out;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    errors.push_back(Errorf("stat {}: {}", path, std::strerror(errno)));
  } else {
    out.size = static_cast<std::int64_t>(st.st_size);
  }
  contextReader reader(ctx, file.fd());
  if (auto s = Hash(reader, out.sha256); !s) errors.push_back(s.error());
  if (auto s = file.Close(); !s) errors.push_back(s.error());
  if (!errors.empty()) return Fail(errors.size() == 1 ? errors.front() : Join(std::move(errors)));
  return out;
}

Result<StorageState> Inspect(const Context& ctx, sqldb::Db* db, const MigrationOptions& options) {
  using namespace maintenance_impl;
  // maintenanceState uses the catalogue without a check, so a null one has to be stopped here.
  if (db == nullptr || options.Catalog == nullptr || options.StorageID.empty() ||
      (options.Dialect != "sqlite3" && options.Dialect != "postgres")) {
    return Fail(ConfigInvalid(options));
  }
  auto frozen = freezeLegacyPolicy(options);
  if (!frozen) return Fail(*maintenanceError(0, frozen.error(), options));
  MigrationOptions opts = options;
  opts.Legacy = std::move(*frozen);
  const std::string& sid = opts.StorageID;
  const bool sqlite = opts.Dialect == "sqlite3";

  auto conn = db->GetConn(ctx);
  if (!conn) return Fail(NewError(kDBMigrationFailed, sid, 0, conn.error()));
  std::optional<norva::Error> result;
  std::optional<StorageState> state;
  std::int64_t foreign_keys = 0, query_only = 0;
  bool saved = false, begun = false;

  // Done before BEGIN, because SQLite ignores a change of foreign_keys inside an open transaction.
  if (sqlite) {
    Status read = conn->QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(foreign_keys);
    if (read) read = conn->QueryRowContext(ctx, "PRAGMA query_only").Scan(query_only);
    if (read) {
      saved = true;
      if (auto set = conn->ExecContext(ctx, "PRAGMA foreign_keys=ON; PRAGMA query_only=ON"); !set) read = Fail(set.error());
    }
    if (!read) result = NewError(kDBMigrationFailed, sid, 0, read.error());
  }
  if (!result) {
    auto b = conn->ExecContext(ctx, sqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!b) {
      result = NewError(kDBMigrationFailed, sid, 0, b.error());
    } else {
      begun = true;
      auto inspected = InspectOn(ctx, *conn, opts);
      if (inspected) {
        state = std::move(*inspected);
      } else {
        result = inspected.error();
      }
    }
  }

  bool bad = false;
  if (begun) {
    auto [limited, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
    auto rolled = conn->ExecContext(limited, "ROLLBACK");
    cancel();
    if (!rolled) {
      bad = true;
      JoinInto(result, rolled.error());
    }
  }
  if (saved) {
    auto [limited, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
    auto restored = conn->ExecContext(limited, fmt::format("PRAGMA query_only={}; PRAGMA foreign_keys={}", query_only, foreign_keys));
    cancel();
    if (!restored) {
      bad = true;
      JoinInto(result, restored.error());
    }
  }
  if (bad) {
    discard(*conn);
  } else {
    (void)conn->Close();  // handing a healthy connection back cannot lose anything read
  }
  if (result) return Fail(*maintenanceError(state ? state->Plan.CurrentVersion : 0, result, opts));
  // No error means that InspectOn succeeded and filled state, so the optional holds a value here.
  return std::move(*state);
}

Result<SnapshotEvidence> SQLiteSnapshot(const Context& ctx, sqldb::Db* db, const MigrationOptions& options) {
  using namespace maintenance_impl;
  if (db == nullptr || options.Catalog == nullptr || options.StorageID.empty() || options.Dialect != "sqlite3") {
    return Fail(ConfigInvalid(options));
  }
  auto frozen = freezeLegacyPolicy(options);
  if (!frozen) return Fail(*maintenanceError(0, frozen.error(), options));
  MigrationOptions opts = options;
  opts.Legacy = std::move(*frozen);
  const std::string& sid = opts.StorageID;

  auto lease = acquireLifecycle(ctx, db, opts);
  if (!lease) return Fail(failure(kDBMigrationLockFailed, sid, 0, lease.error()));
  std::int64_t version = 0;
  std::optional<norva::Error> result;
  std::optional<SnapshotEvidence> evidence;
  {
    leaseGuard guard = guardLease(ctx, lease->get(), sid);
    auto taken = SnapshotUnderLease(guard.ctx, db, opts, lease->get(), version);
    if (taken) {
      evidence = std::move(*taken);
    } else {
      result = taken.error();
    }
    // A lost lease goes in front of the work's own error, which may be just a consequence of it.
    // JoinInto would put it behind.
    if (auto lost = guard.stop()) result = result ? Join(*lost, *result) : *lost;
  }
  auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
  Status released = (*lease)->release(release_ctx);
  cancel();
  // A failed release fails the whole call, even when the snapshot itself was taken and hashed.
  if (!released) JoinInto(result, failure(kDBMigrationLockReleaseFailed, sid, version, released.error()));
  if (result) return Fail(*maintenanceError(version, result, opts));
  return std::move(*evidence);
}

}  // namespace norva::dbmigrate
