/*
 * Opens a database file in a temporary folder, migrates it and builds a store on the same handle,
 * so the SQL helpers and the store work on the same data. Problems are reported with EXPECT, which
 * marks the test as failed without stopping it.
 */
#pragma once
// A migrated adapter store in a temporary folder, with small statement helpers.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapter/store/store.h"
#include "testing/temp_dir.h"

namespace norva::adapter::testing {

class StoreFixture {
 public:
  StoreFixture() : path_(dir_.File("windows-printers.db")) {
    auto db = store::OpenDatabase(path_);
    EXPECT_TRUE(db.has_value());
    db_ = *db;
    auto migrated = store::MigrateDatabase(Context::Background(), db_, path_, "0.4.0-windows-queue", dir_.File("backups"));
    EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().message());
    store_ = std::make_unique<store::Store>(db_);
  }
  ~StoreFixture() { (void)db_->Close(); }

  store::Store& Store() { return *store_; }
  const std::shared_ptr<sqldb::Db>& Db() { return db_; }
  const std::string& Path() const { return path_; }
  const norva::testing::TempDir& Dir() const { return dir_; }

  std::int64_t Count(std::string_view sql, const sqldb::Args& args = {}) {
    // No row count is negative, so a query that leaves n unset cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), sql, args).Scan(n).has_value()) << sql;
    return n;
  }
  std::string Text(std::string_view sql, const sqldb::Args& args = {}) {
    std::string s;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), sql, args).Scan(s).has_value()) << sql;
    return s;
  }

 private:
  // Declared first because path_ is built from it, and therefore destroyed last, after store_ and
  // db_.
  norva::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<sqldb::Db> db_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace norva::adapter::testing
