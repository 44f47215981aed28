#pragma once
// For tests and benchmarks: a busy disk. While a SlowDisk lives, the default VFS is one over the
// default before it whose files, chosen by the end of their names, take at least a given time for each
// read and each write. Only the files opened meanwhile are slow; one SlowDisk at a time.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "backend/platform/sqlite/testing/pass_through_vfs_fixture.h"

namespace norva::sqlite::testsupport {

// The files whose names end with name_suffix, and what each read and each write of them costs at least.
struct SlowFiles {
  std::string name_suffix;
  std::chrono::microseconds read{0};
  std::chrono::microseconds write{0};
};

class SlowDisk {
 public:
  explicit SlowDisk(std::vector<SlowFiles> slow) : slow_(std::move(slow)) {
    active_ = this;
    wrapped_ = sqlite3_vfs_find(nullptr);
    vfs_ = *wrapped_;
    vfs_.zName = "norva-slow-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + wrapped_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* slow = reinterpret_cast<File*>(file);
      slow->pass.real = reinterpret_cast<sqlite3_file*>(slow + 1);
      const SlowFiles& cost = active_->CostOf(name);
      slow->read = cost.read;
      slow->write = cost.write;
      const int rc = active_->wrapped_->xOpen(active_->wrapped_, name, slow->pass.real, flags, out_flags);
      slow->pass.base.pMethods = slow->pass.real->pMethods ? &Methods() : nullptr;
      return rc;
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SlowDisk() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(wrapped_, 1);
    active_ = nullptr;
  }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // How many writes the slow files have had.
  long SlowWrites() const { return slow_writes_.load(); }

 private:
  // SQLite allocates it and never runs a constructor or destructor: plain values only.
  struct File {
    PassThroughFile pass;
    std::chrono::microseconds read;
    std::chrono::microseconds write;
  };

  const SlowFiles& CostOf(const char* name) const {
    static const SlowFiles kFast;
    const std::string_view path = name != nullptr ? name : "";
    for (const SlowFiles& s : slow_) {
      if (path.ends_with(s.name_suffix)) return s;
    }
    return kFast;
  }
  static void Pay(std::chrono::microseconds cost) {
    if (cost.count() > 0) std::this_thread::sleep_for(cost);
  }
  static const sqlite3_io_methods& Methods() {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m = PassThroughMethods();
      m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
        Pay(reinterpret_cast<File*>(f)->read);
        return RealFile(f)->pMethods->xRead(RealFile(f), p, n, o);
      };
      m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
        const std::chrono::microseconds cost = reinterpret_cast<File*>(f)->write;
        if (cost.count() > 0) active_->slow_writes_.fetch_add(1);
        Pay(cost);
        return RealFile(f)->pMethods->xWrite(RealFile(f), p, n, o);
      };
      return m;
    }();
    return methods;
  }

  static inline SlowDisk* active_ = nullptr;
  std::vector<SlowFiles> slow_;
  std::atomic<long> slow_writes_{0};
  sqlite3_vfs* wrapped_ = nullptr;
  sqlite3_vfs vfs_{};
};

}  // namespace norva::sqlite::testsupport
