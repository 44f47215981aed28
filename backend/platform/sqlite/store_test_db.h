#pragma once
// For store tests: a database file in a fresh folder, opened the way the back-end opens its database
// and holding the real baseline schema, plus a small paired site to hang rows on.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_test_site.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::store_test_db {

class MigratedDb {
 public:
  MigratedDb() {
    auto opened = OpenWithDriver(dir_.File("data/pos-edge.db"), nullptr);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    db_ = *opened;
    auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
    if (!baseline) {
      ADD_FAILURE() << "baseline schema is not embedded";
      return;
    }
    if (auto r = db_->ExecContext(Context::Background(), std::string(*baseline)); !r) {
      ADD_FAILURE() << r.error().message();
    }
  }
  ~MigratedDb() {
    if (db_) (void)db_->Close();
  }

  const std::shared_ptr<sqldb::Db>& db() const { return db_; }

  // The site of store_test_site.h.
  void SeedSite() const { Exec(kSiteSeedSQL); }

  // Runs statements; a failure fails the test.
  void Exec(const std::string& sql) const {
    auto r = db_->ExecContext(Context::Background(), sql);
    if (!r) ADD_FAILURE() << r.error().message() << "\n" << sql;
  }
  // The first column of the first row as a number or a text; -1 or "" (and a failure) when absent.
  std::int64_t Count(const std::string& sql) const {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), sql, {}).Scan(n)) << sql;
    return n;
  }
  std::string Text(const std::string& sql) const {
    std::string s;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), sql, {}).Scan(s)) << sql;
    return s;
  }

 private:
  norva::testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::sqlite::store_test_db
