#pragma once
// For store tests: a database file in a fresh folder, opened the way the back-end opens its database
// and holding the real baseline schema, plus a small paired site to hang rows on.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::store_test_db {

// Ids of the seeded site.
inline constexpr char kRestaurant[] = "rest-1";
inline constexpr char kNode[] = "node-1";
inline constexpr char kRole[] = "role-1";
inline constexpr char kEmployee[] = "emp-1";
inline constexpr char kSession[] = "sess-1";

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

  // A restaurant, this node's device, a role, an employee and an operator session.
  void SeedSite() const {
    auto r = db_->ExecContext(
        Context::Background(),
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
        "updated_at) VALUES ('node-1', 'rest-1', 'EDGE-1', 'Edge', 'edge-node', 1, '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
        "VALUES ('role-1', 'Cashier', '{}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
        "VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', '', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
        "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-1', 'rest-1', "
        "'node-1', 'node-1', 'pos-1', 'emp-1', 'active', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', "
        "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 'epoch-1');");
    if (!r) ADD_FAILURE() << r.error().message();
  }

 private:
  norva::testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::sqlite::store_test_db
