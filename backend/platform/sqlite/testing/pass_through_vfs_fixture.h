#pragma once
// For tests: the methods of a file that hands every call to the file of another VFS it wraps, placed
// right after it. A test copies them and replaces the calls it watches or breaks.

#include <sqlite3.h>

namespace norva::sqlite::testsupport {

// The start of every wrapping file; a test's own file type may add fields after it.
struct PassThroughFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* RealFile(sqlite3_file* f) { return reinterpret_cast<PassThroughFile*>(f)->real; }

inline sqlite3_io_methods PassThroughMethods() {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = [](sqlite3_file* f) { return RealFile(f)->pMethods->xClose(RealFile(f)); };
  m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return RealFile(f)->pMethods->xRead(RealFile(f), p, n, o);
  };
  m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    return RealFile(f)->pMethods->xWrite(RealFile(f), p, n, o);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return RealFile(f)->pMethods->xTruncate(RealFile(f), size); };
  m.xSync = [](sqlite3_file* f, int flags) { return RealFile(f)->pMethods->xSync(RealFile(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    return RealFile(f)->pMethods->xFileSize(RealFile(f), size);
  };
  m.xLock = [](sqlite3_file* f, int level) { return RealFile(f)->pMethods->xLock(RealFile(f), level); };
  m.xUnlock = [](sqlite3_file* f, int level) { return RealFile(f)->pMethods->xUnlock(RealFile(f), level); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return RealFile(f)->pMethods->xCheckReservedLock(RealFile(f), out);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return RealFile(f)->pMethods->xFileControl(RealFile(f), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) { return RealFile(f)->pMethods->xSectorSize(RealFile(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    return RealFile(f)->pMethods->xDeviceCharacteristics(RealFile(f));
  };
  m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return RealFile(f)->pMethods->xShmMap(RealFile(f), region, size, extend, p);
  };
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    return RealFile(f)->pMethods->xShmLock(RealFile(f), offset, n, flags);
  };
  m.xShmBarrier = [](sqlite3_file* f) { RealFile(f)->pMethods->xShmBarrier(RealFile(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int del) { return RealFile(f)->pMethods->xShmUnmap(RealFile(f), del); };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return RealFile(f)->pMethods->xFetch(RealFile(f), o, n, p);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
    return RealFile(f)->pMethods->xUnfetch(RealFile(f), o, p);
  };
  return m;
}

}  // namespace norva::sqlite::testsupport
