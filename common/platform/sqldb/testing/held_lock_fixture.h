#pragma once
// For tests: a database's lock held by a connection of its own, as a backup copy, a database tool or
// a monitoring read of another process holds it for a moment. The connection is in exclusive locking
// mode, so no other connection reads or writes the file, nor even sets its journal mode, until it
// lets go. Take it while no other connection has the file open (an open WAL connection keeps a shared
// lock that the exclusive one waits for).

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace norva::sqldb::testsupport {

class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      return;
    }
    held_ = sqlite3_exec(db_, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  }
  ~HeldLock() {
    if (releaser_.joinable()) releaser_.join();
    Release();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }
  // Lets go after the time, from a thread of its own.
  void ReleaseAfter(std::chrono::milliseconds after) {
    releaser_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      Release();
    });
  }
  // Ends the transaction and closes the connection, which gives up the exclusive lock.
  void Release() {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool held_ = false;
  std::thread releaser_;
};

}  // namespace norva::sqldb::testsupport
