#include "backend/platform/sqlite/wal_vfs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include <sqlite3.h>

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
  // A write of the buffer that failed, reported until the write lock is given up.
  int failed;
};
// SQLite allocates the file (and the one underneath, placed right after it) aligned to 8 bytes.
static_assert(alignof(GatherFile) <= 8 && sizeof(GatherFile) % 8 == 0);

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f)->real; }
GatherFile* Gather(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }

// Hands the buffer to the file underneath.
int Flush(GatherFile* f) {
  if (f == nullptr || f->len == 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (int done = 0; done < f->len && rc == SQLITE_OK; done += kMostPerWrite) {
    rc = f->real->pMethods->xWrite(f->real, f->buffer + done, std::min(kMostPerWrite, f->len - done), f->at + done);
  }
  f->len = 0;
  if (rc != SQLITE_OK && f->failed == SQLITE_OK) f->failed = rc;
  return rc;
}

// Flushes and answers what a read, sync, size or truncation of the log must answer first.
int Settle(GatherFile* f) {
  const int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->failed;
}

bool Gathers(const GatherFile* f) { return f->main != nullptr && f->buffer != nullptr; }

int WriteLog(GatherFile* f, const void* data, int n, sqlite3_int64 offset) {
  if (f->failed != SQLITE_OK) return f->failed;
  if (f->write_through) return f->real->pMethods->xWrite(f->real, data, n, offset);
  if (f->len > 0 && offset == f->at + f->len && f->len + n <= kBufferBytes) {
    std::memcpy(f->buffer + f->len, data, static_cast<std::size_t>(n));
    f->len += n;
  } else {
    if (const int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (n > kMostPerWrite) return f->real->pMethods->xWrite(f->real, data, n, offset);
    std::memcpy(f->buffer, data, static_cast<std::size_t>(n));
    f->at = offset;
    f->len = n;
  }
  if (f->commit_header && offset == f->commit_page_at) {
    // The commit frame is complete: the commit's frames go to the file now, and a failure fails it.
    f->write_through = true;
    return Flush(f);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  f->commit_header = n == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  f->commit_page_at = offset + n;
  return SQLITE_OK;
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
    (void)Flush(f->log);
    const int flushed = Flush(f);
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
  // A lock is always taken or given up as asked (an error answered instead would leave it held); a
  // failed write of the buffer is kept for the log's next write, read or sync.
  m.xLock = [](sqlite3_file* file, int level) {
    (void)Flush(Gather(file));
    return Real(file)->pMethods->xLock(Real(file), level);
  };
  m.xUnlock = [](sqlite3_file* file, int level) {
    (void)Flush(Gather(file));
    return Real(file)->pMethods->xUnlock(Real(file), level);
  };
  m.xCheckReservedLock = [](sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
  };
  m.xFileControl = [](sqlite3_file* file, int op, void* arg) {
    if (const int rc = Flush(Gather(file)); rc != SQLITE_OK) return rc;
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); };
  m.xDeviceCharacteristics = [](sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
  };
  if (version < 2) return m;
  m.xShmMap = [](sqlite3_file* file, int region, int size, int extend, void volatile** p) {
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, p);
  };
  m.xShmLock = [](sqlite3_file* file, int offset, int n, int flags) {
    GatherFile* f = Gather(file);
    // Another connection may take the lock next and read or write the log: it finds what was written.
    (void)Flush(f->log);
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
    // The log index's header is published after the barrier: the frames it counts are in the file (a
    // failure is kept for the log's next write, read or sync).
    (void)Flush(f->log);
    if (f->log != nullptr) f->log->write_through = false;
    f->real->pMethods->xShmBarrier(f->real);
  };
  m.xShmUnmap = [](sqlite3_file* file, int del) {
    (void)Flush(Gather(file)->log);
    return Real(file)->pMethods->xShmUnmap(Real(file), del);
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

void RegisterWalVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (under == nullptr) return;
    sqlite3_vfs_register(wal_vfs::Keep(under, "norva-wal"), 1);
  });
}

const char* RegisterWalVfsOver(sqlite3_vfs* under, const char* name) {
  sqlite3_vfs* vfs = wal_vfs::Keep(under, name);
  sqlite3_vfs_register(vfs, 0);
  return vfs->zName;
}

}  // namespace norva::sqlite
