#include "backend/platform/sqlite/wal_vfs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "backend/platform/logging/logging.h"

namespace norva::sqlite {

namespace wal_vfs {

// A frame's header: page number, then the database size in pages after the commit (0 unless the frame
// commits), then salts and checksums.
constexpr int kFrameHeaderBytes = 24;
// The frames a commit of the back-end writes fit many times over (a closing check writes under 100).
constexpr int kBufferBytes = 1 << 20;
// The most one write hands the file underneath (the unix VFS writes at most 128 KiB less a byte a call).
constexpr int kMostPerWrite = 31 * 4096;
// The log index's write lock (the first of its locks): held by the connection whose transaction writes.
constexpr int kWriteLock = 0;
// The log index's header: two copies of 48 bytes at the start of its first region. SQLite writes the
// second copy, then (after a barrier) the first; a reader uses the header only when both copies are
// equal, and otherwise takes the write lock and, finding them still unequal, rebuilds the index from
// the log file, where only frames whose checksums hold count.
constexpr int kIndexHeaderBytes = 48;

struct GatherFile {
  sqlite3_file base;
  sqlite3_file* real;
  // On a database file: its log, while that one is open and gathered. On a log: its database file.
  GatherFile* log;
  GatherFile* main;
  // The gathered writes: len bytes from offset at in the file.
  unsigned char* buffer;
  int len;
  sqlite3_int64 at;
  // The last write was the header of a commit frame, whose page follows at commit_page_at.
  bool commit_header;
  sqlite3_int64 commit_page_at;
  // Set once a commit frame is in the file: what the commit writes after it (checksums rewritten in
  // place) goes straight to the file until the commit is published.
  bool write_through;
  // A write of the buffer that failed in a write call, reported until the write lock is given up.
  int failed;
  // A write of the buffer that failed anywhere else: the connection's failure for good, set on both
  // its database file and its log.
  int broken;
  // On a database file: the first region of its log index, while mapped.
  void volatile* index;
};
// SQLite allocates the file (and the one underneath, placed right after it) aligned to 8 bytes.
static_assert(alignof(GatherFile) <= 8 && sizeof(GatherFile) % 8 == 0);

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f)->real; }
GatherFile* Gather(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }

// Hands the buffer to the file underneath; the buffer is empty afterwards, written or not.
int Flush(GatherFile* f) {
  if (f == nullptr || f->len == 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (int done = 0; done < f->len && rc == SQLITE_OK; done += kMostPerWrite) {
    rc = f->real->pMethods->xWrite(f->real, f->buffer + done, std::min(kMostPerWrite, f->len - done), f->at + done);
  }
  f->len = 0;
  return rc;
}

// Flushes in a write call, which reports the failure to SQLite: the transaction's later writes, reads
// and syncs of the log report it too.
int FlushInWrite(GatherFile* f) {
  const int rc = Flush(f);
  if (rc != SQLITE_OK && f->failed == SQLITE_OK) f->failed = rc;
  return rc;
}

// Flushes anywhere else, where SQLite may not hear of a failure: it fails the connection for good.
int FlushOrBreak(GatherFile* f) {
  const int rc = Flush(f);
  if (rc != SQLITE_OK) {
    if (f->broken == SQLITE_OK) f->broken = rc;
    if (f->main != nullptr && f->main->broken == SQLITE_OK) f->main->broken = rc;
  }
  return rc;
}

// What a read, sync, size, truncation or file control of the file answers before its own work: the
// connection's failure, the buffer written out, a failed write of the transaction.
int Settle(GatherFile* f) {
  if (f->broken != SQLITE_OK) return f->broken;
  if (const int rc = FlushOrBreak(f); rc != SQLITE_OK) return rc;
  return f->failed;
}

bool Gathers(const GatherFile* f) { return f->main != nullptr && f->buffer != nullptr; }

int WriteLog(GatherFile* f, const void* data, int n, sqlite3_int64 offset) {
  if (f->failed != SQLITE_OK) return f->failed;
  if (f->write_through) return f->real->pMethods->xWrite(f->real, data, n, offset);
  if (f->len > 0 && offset == f->at + f->len && f->len + n <= kBufferBytes) {
    std::memcpy(f->buffer + f->len, data, static_cast<std::size_t>(n));
    f->len += n;
  } else {
    if (const int rc = FlushInWrite(f); rc != SQLITE_OK) return rc;
    if (n > kMostPerWrite) return f->real->pMethods->xWrite(f->real, data, n, offset);
    std::memcpy(f->buffer, data, static_cast<std::size_t>(n));
    f->at = offset;
    f->len = n;
  }
  if (f->commit_header && offset == f->commit_page_at) {
    // The commit frame is complete: the commit's frames go to the file now, and a failure fails it.
    f->write_through = true;
    return FlushInWrite(f);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  f->commit_header = n == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  f->commit_page_at = offset + n;
  return SQLITE_OK;
}

// Leaves the second copy of the log index's header unequal to any header SQLite writes, so that
// whatever header the connection publishes is not used: the next reader rebuilds the index from the
// log file.
void SpoilIndexHeader(GatherFile* f) {
  if (f->index == nullptr) return;
  volatile unsigned char* second = static_cast<volatile unsigned char*>(f->index) + kIndexHeaderBytes;
  for (int i = 0; i < kIndexHeaderBytes; ++i) second[i] = 0;
}

void Unlink(GatherFile* f) {
  if (f->main != nullptr) f->main->log = nullptr;
  if (f->log != nullptr) f->log->main = nullptr;
  f->main = nullptr;
  f->log = nullptr;
}

sqlite3_io_methods MakeMethods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = [](sqlite3_file* file) {
    GatherFile* f = Gather(file);
    // A log outliving its database file writes what it gathered before it passes writes straight on.
    if (f->log != nullptr) (void)FlushOrBreak(f->log);
    const int flushed = FlushOrBreak(f);
    Unlink(f);
    sqlite3_free(f->buffer);
    f->buffer = nullptr;
    const int rc = f->real->pMethods->xClose(f->real);
    return flushed != SQLITE_OK ? flushed : rc;
  };
  m.xRead = [](sqlite3_file* file, void* p, int n, sqlite3_int64 o) {
    if (const int rc = Settle(Gather(file)); rc != SQLITE_OK) return rc;
    return Real(file)->pMethods->xRead(Real(file), p, n, o);
  };
  m.xWrite = [](sqlite3_file* file, const void* p, int n, sqlite3_int64 o) {
    GatherFile* f = Gather(file);
    if (f->broken != SQLITE_OK) return f->broken;
    if (Gathers(f)) return WriteLog(f, p, n, o);
    return f->real->pMethods->xWrite(f->real, p, n, o);
  };
  m.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
    if (const int rc = Settle(Gather(file)); rc != SQLITE_OK) return rc;
    return Real(file)->pMethods->xTruncate(Real(file), size);
  };
  m.xSync = [](sqlite3_file* file, int flags) {
    if (const int rc = Settle(Gather(file)); rc != SQLITE_OK) return rc;
    return Real(file)->pMethods->xSync(Real(file), flags);
  };
  m.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
    if (const int rc = Settle(Gather(file)); rc != SQLITE_OK) return rc;
    return Real(file)->pMethods->xFileSize(Real(file), size);
  };
  // A lock is given up as asked (an error answered instead would leave it held); a connection that
  // failed takes none.
  m.xLock = [](sqlite3_file* file, int level) {
    GatherFile* f = Gather(file);
    (void)FlushOrBreak(f);
    if (f->broken != SQLITE_OK) return f->broken;
    return f->real->pMethods->xLock(f->real, level);
  };
  m.xUnlock = [](sqlite3_file* file, int level) {
    (void)FlushOrBreak(Gather(file));
    return Real(file)->pMethods->xUnlock(Real(file), level);
  };
  m.xCheckReservedLock = [](sqlite3_file* file, int* out) {
    if (const int broken = Gather(file)->broken; broken != SQLITE_OK) return broken;
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
  };
  // On the database file, a commit's last step (SQLITE_FCNTL_COMMIT_PHASETWO) fails the commit of a
  // connection that failed.
  m.xFileControl = [](sqlite3_file* file, int op, void* arg) {
    GatherFile* f = Gather(file);
    if (f->broken != SQLITE_OK) return f->broken;
    if (const int rc = FlushOrBreak(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileControl(f->real, op, arg);
  };
  m.xSectorSize = [](sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); };
  m.xDeviceCharacteristics = [](sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
  };
  if (version < 2) return m;
  m.xShmMap = [](sqlite3_file* file, int region, int size, int extend, void volatile** p) {
    const int rc = Real(file)->pMethods->xShmMap(Real(file), region, size, extend, p);
    if (rc == SQLITE_OK && region == 0 && *p != nullptr) Gather(file)->index = *p;
    return rc;
  };
  m.xShmLock = [](sqlite3_file* file, int offset, int n, int flags) {
    GatherFile* f = Gather(file);
    // Another connection may take the lock next and read or write the log: it finds what was written.
    if (f->log != nullptr) (void)FlushOrBreak(f->log);
    if ((flags & SQLITE_SHM_LOCK) != 0 && f->broken != SQLITE_OK) return f->broken;
    const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
    if (f->log != nullptr && offset == kWriteLock && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
      // The transaction is over; frames past its last commit are never read.
      f->log->failed = SQLITE_OK;
      f->log->write_through = false;
      f->log->commit_header = false;
    }
    return rc;
  };
  m.xShmBarrier = [](sqlite3_file* file) {
    GatherFile* f = Gather(file);
    // The log index's header is published after the barrier: the frames it counts are in the file, or
    // the connection has failed and the header it publishes is spoilt.
    if (f->log != nullptr) {
      (void)FlushOrBreak(f->log);
      f->log->write_through = false;
    }
    if (f->broken != SQLITE_OK) SpoilIndexHeader(f);
    f->real->pMethods->xShmBarrier(f->real);
  };
  m.xShmUnmap = [](sqlite3_file* file, int del) {
    GatherFile* f = Gather(file);
    if (f->log != nullptr) (void)FlushOrBreak(f->log);
    f->index = nullptr;
    return f->real->pMethods->xShmUnmap(f->real, del);
  };
  if (version < 3) return m;
  m.xFetch = [](sqlite3_file* file, sqlite3_int64 o, int n, void** p) {
    return Real(file)->pMethods->xFetch(Real(file), o, n, p);
  };
  m.xUnfetch = [](sqlite3_file* file, sqlite3_int64 o, void* p) {
    return Real(file)->pMethods->xUnfetch(Real(file), o, p);
  };
  return m;
}

const sqlite3_io_methods kMethods[3] = {MakeMethods(1), MakeMethods(2), MakeMethods(3)};

bool IsGatherFile(const sqlite3_file* f) {
  return f != nullptr && f->pMethods >= &kMethods[0] && f->pMethods <= &kMethods[2];
}

sqlite3_vfs* Under(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  GatherFile* f = Gather(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->log = nullptr;
  f->main = nullptr;
  f->buffer = nullptr;
  f->len = 0;
  f->at = 0;
  f->commit_header = false;
  f->commit_page_at = 0;
  f->write_through = false;
  f->failed = SQLITE_OK;
  f->broken = SQLITE_OK;
  f->index = nullptr;
  const int rc = Under(vfs)->xOpen(Under(vfs), name, f->real, flags, out_flags);
  if (f->real->pMethods == nullptr) {
    f->base.pMethods = nullptr;
    return rc;
  }
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
  f->base.pMethods = &kMethods[version - 1];
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_WAL) == 0 || name == nullptr) return rc;
  // The log is gathered only when its database file is one of ours, whose barrier and locks write it
  // out; under a VFS of someone else's it passes straight through.
  sqlite3_file* main = sqlite3_database_file_object(name);
  if (!IsGatherFile(main) || Gather(main)->log != nullptr) return rc;
  f->buffer = static_cast<unsigned char*>(sqlite3_malloc(kBufferBytes));
  if (f->buffer == nullptr) return rc;
  f->main = Gather(main);
  f->main->log = f;
  f->broken = f->main->broken;
  return rc;
}

sqlite3_vfs MakeVfs(sqlite3_vfs* under, const char* name) {
  sqlite3_vfs v{};
  v.iVersion = under->iVersion < 3 ? under->iVersion : 3;
  v.szOsFile = static_cast<int>(sizeof(GatherFile)) + under->szOsFile;
  v.mxPathname = under->mxPathname;
  v.zName = name;
  v.pAppData = under;
  v.xOpen = Open;
  v.xDelete = [](sqlite3_vfs* vfs, const char* path, int sync) { return Under(vfs)->xDelete(Under(vfs), path, sync); };
  v.xAccess = [](sqlite3_vfs* vfs, const char* path, int flags, int* out) {
    return Under(vfs)->xAccess(Under(vfs), path, flags, out);
  };
  v.xFullPathname = [](sqlite3_vfs* vfs, const char* path, int n, char* out) {
    return Under(vfs)->xFullPathname(Under(vfs), path, n, out);
  };
  v.xDlOpen = [](sqlite3_vfs* vfs, const char* path) { return Under(vfs)->xDlOpen(Under(vfs), path); };
  v.xDlError = [](sqlite3_vfs* vfs, int n, char* out) { Under(vfs)->xDlError(Under(vfs), n, out); };
  v.xDlSym = [](sqlite3_vfs* vfs, void* handle, const char* symbol) {
    return Under(vfs)->xDlSym(Under(vfs), handle, symbol);
  };
  v.xDlClose = [](sqlite3_vfs* vfs, void* handle) { Under(vfs)->xDlClose(Under(vfs), handle); };
  v.xRandomness = [](sqlite3_vfs* vfs, int n, char* out) { return Under(vfs)->xRandomness(Under(vfs), n, out); };
  v.xSleep = [](sqlite3_vfs* vfs, int micros) { return Under(vfs)->xSleep(Under(vfs), micros); };
  v.xCurrentTime = [](sqlite3_vfs* vfs, double* out) { return Under(vfs)->xCurrentTime(Under(vfs), out); };
  v.xGetLastError = [](sqlite3_vfs* vfs, int n, char* out) {
    return Under(vfs)->xGetLastError ? Under(vfs)->xGetLastError(Under(vfs), n, out) : 0;
  };
  if (v.iVersion >= 2) {
    v.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* out) {
      return Under(vfs)->xCurrentTimeInt64(Under(vfs), out);
    };
  }
  if (v.iVersion >= 3) {
    v.xSetSystemCall = [](sqlite3_vfs* vfs, const char* call, sqlite3_syscall_ptr fn) {
      return Under(vfs)->xSetSystemCall(Under(vfs), call, fn);
    };
    v.xGetSystemCall = [](sqlite3_vfs* vfs, const char* call) { return Under(vfs)->xGetSystemCall(Under(vfs), call); };
    v.xNextSystemCall = [](sqlite3_vfs* vfs, const char* call) {
      return Under(vfs)->xNextSystemCall(Under(vfs), call);
    };
  }
  return v;
}

// Registered VFSes live as long as the process (SQLite keeps pointers to them).
sqlite3_vfs* Keep(sqlite3_vfs* under, const std::string& name) {
  static std::mutex mu;
  static std::deque<std::string> names;
  static std::deque<sqlite3_vfs> vfses;
  std::lock_guard lock(mu);
  names.push_back(name);
  vfses.push_back(MakeVfs(under, names.back().c_str()));
  return &vfses.back();
}

}  // namespace wal_vfs

void RegisterWalVfs() { (void)RegisterWalVfs(sqlite3_libversion(), *logging::Default()); }

bool RegisterWalVfs(std::string_view library_version, const logging::Logger& log) {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [&] {
    if (library_version != kWalVfsSQLiteVersion) {
      // Another version may write a frame otherwise: a commit frame the VFS does not see would stay
      // gathered past the point where SQLite can be told that its writes failed.
      log.Warn(Context::Background(), "sqlite log-gathering VFS not registered",
               {{"operation", "sqlite.wal_vfs.register"},
                {"result", "skipped"},
                {"sqlite_version", library_version},
                {"required_sqlite_version", kWalVfsSQLiteVersion},
                {"reason", "the VFS finds a commit's last frame by the way this SQLite version writes log frames; "
                           "connections use SQLite's default VFS"}});
      return;
    }
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (under == nullptr) return;
    registered = sqlite3_vfs_register(wal_vfs::Keep(under, "norva-wal"), 1) == SQLITE_OK;
  });
  return registered;
}

const char* RegisterWalVfsOver(sqlite3_vfs* under, const char* name) {
  sqlite3_vfs* vfs = wal_vfs::Keep(under, name);
  sqlite3_vfs_register(vfs, 0);
  return vfs->zName;
}

}  // namespace norva::sqlite
