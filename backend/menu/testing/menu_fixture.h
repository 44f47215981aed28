#pragma once
// For tests and benchmarks: a counter of the statements a handle runs, and a menu of a given size written through the
// master upserts of the menu and modifier stores in one transaction: `items` dishes (catalog items "ci-<n>", menu items
// "mi-<n>"), each linked to `groups_per_item` of `group_pool` active groups ("g-<n>", taken in turn), each group with
// `options_per_group` active options. No test framework needed.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/result.h"

namespace norva::menu::store::seed {

// Counts the statements the handle's connection starts while the counter lives (the back-end's
// handle has one connection). A handle whose connection cannot be had counts nothing: ok() says so.
class StatementCounter {
 public:
  explicit StatementCounter(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &StatementCounter::Started, this);
    (void)conn->Close();
  }
  ~StatementCounter() {
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  StatementCounter(const StatementCounter&) = delete;
  StatementCounter& operator=(const StatementCounter&) = delete;

  bool ok() const { return raw_ != nullptr; }
  int count() const { return count_; }
  void Reset() { count_ = 0; }

 private:
  static int Started(unsigned, void* self, void*, void*) {
    ++static_cast<StatementCounter*>(self)->count_;
    return 0;
  }
  sqlite3* raw_ = nullptr;
  int count_ = 0;
};

struct MenuShape {
  int items = 0;
  int groups_per_item = 0;
  int group_pool = 0;
  int options_per_group = 0;
};

inline Status SeedMenu(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, const MenuShape& shape) {
  auto modifiers = modifier::store::NewRepository(db);
  auto menu = NewRepository(db, ModifierReaderOf(modifiers));
  sqlite::TxManager tx(db);
  const MasterRecordSyncMeta meta{.CloudVersion = 1, .LastSyncedAt = "2024-05-01T09:00:00Z"};
  const Time at = ParseRFC3339("2024-05-01T09:00:00Z").value();
  return tx.WithinTx(ctx, [&](const Context& c) -> Status {
    for (int g = 0; g < shape.group_pool; ++g) {
      const std::string group_id = "g-" + std::to_string(g);
      NORVA_TRY_VOID(modifiers->UpsertMasterModifierGroup(c,
                                                          {.ID = group_id,
                                                           .RestaurantID = "rest-1",
                                                           .Name = "Group " + std::to_string(g),
                                                           .MaxCount = 2,
                                                           .Active = true},
                                                          meta));
      for (int o = 0; o < shape.options_per_group; ++o) {
        NORVA_TRY_VOID(modifiers->UpsertMasterModifierOption(c,
                                                             {.ID = group_id + "-o-" + std::to_string(o),
                                                              .RestaurantID = "rest-1",
                                                              .ModifierGroupID = group_id,
                                                              .Name = "Option " + std::to_string(o),
                                                              .PriceMinor = 10 * o,
                                                              .Active = true},
                                                             meta));
      }
    }
    for (int i = 0; i < shape.items; ++i) {
      const std::string n = std::to_string(i);
      NORVA_TRY_VOID(sqlite::StatementRunner(c, *db).ExecContext(
          c,
          "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, "
          "updated_at) VALUES (?, 'dish', ?, ?, 'portion', 1, ?, ?)",
          {"ci-" + n, "Dish " + n, "SKU-" + n, "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"}));
      NORVA_TRY_VOID(menu->UpsertMasterMenuItem(c,
                                                {.ID = "mi-" + n,
                                                 .CatalogItemID = "ci-" + n,
                                                 .Name = "Dish " + n,
                                                 .Price = 1000 + i,
                                                 .Currency = "RUB",
                                                 .Active = true,
                                                 .CreatedAt = at + std::chrono::milliseconds(i),
                                                 .UpdatedAt = at},
                                                meta));
      for (int k = 0; k < shape.groups_per_item && shape.group_pool > 0; ++k) {
        NORVA_TRY_VOID(menu->UpsertMasterMenuItemModifierGroup(
            c,
            {.MenuItemID = "mi-" + n,
             .ModifierGroupID = "g-" + std::to_string((i + k) % shape.group_pool),
             .SortOrder = k},
            meta));
      }
    }
    return Ok();
  });
}

}  // namespace norva::menu::store::seed
