#pragma once
// For store tests: a database file in a fresh folder, opened the way the back-end opens its database
// and holding the real baseline schema, plus a small paired site to hang rows on.

#include <gtest/gtest.h>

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
  void SeedSite() const {
    auto r = db_->ExecContext(Context::Background(), kSiteSeedSQL);
    if (!r) ADD_FAILURE() << r.error().message();
  }

 private:
  norva::testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::sqlite::store_test_db
