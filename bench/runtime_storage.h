#pragma once
// A benchmark's database run as the back-end runs its store: the allocator policy of the process
// (allocator/allocator.h), and the write-ahead log's checkpoints on a thread of their own
// (sqlite/checkpointer.h), so that no measured commit runs a checkpoint and no transaction hands its
// freed memory back to the system.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "backend/platform/allocator/allocator.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "common/platform/base/context.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::bench {

class RuntimeStorage {
 public:
  explicit RuntimeStorage(const std::shared_ptr<sqldb::Db>& db) {
    allocator::Configure();
    std::string path;
    if (auto conn = db->GetConn(Context::Background())) {
      path = sqlite3_db_filename(conn->Driver()->raw(), "main");
      (void)conn->Close();
    }
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    thread_ = std::thread([this, path, db] { (void)sqlite::RunCheckpointer(ctx_, path, *db); });
    // Running once the checkpointer's hook has replaced the handle's automatic checkpoint (the pragma
    // reads 0 for a hook of one's own).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::int64_t pages = -1;
    while (pages != 0 && std::chrono::steady_clock::now() < give_up) {
      (void)db->QueryRowContext(Context::Background(), "PRAGMA wal_autocheckpoint").Scan(pages);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~RuntimeStorage() {
    cancel_();
    thread_.join();
  }
  RuntimeStorage(const RuntimeStorage&) = delete;
  RuntimeStorage& operator=(const RuntimeStorage&) = delete;

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace norva::bench
