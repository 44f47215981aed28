// The menu service's operator listing on a migrated database.

#include "backend/menu/app/service.h"

#include <gtest/gtest.h>

#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::menu::app::service_test {

using namespace testkit;
using namespace domainerror;

// The composite with its menu slot filled. The menu store gets its modifier reader from a modifier
// store on the same database, so items and groups come from one place.
std::shared_ptr<posstore::Repository> WithMenu(const MigratedDb& db) {
  return testkit::NewSiteTestRepository(
      db.db(), posstore::WithMenuRepository(menu::store::NewRepository(
                   db.db(), menu::store::ModifierReaderOf(modifier::store::NewRepository(db.db())))));
}

TEST(MenuService, ListsEveryItemForAnOperatorWithThePermission) {
  MigratedDb db;
  db.SeedSite();
  // The newer item is inserted first and the older one is inactive, so the checks below cover both
  // the sorting and the listing of inactive items.
  db.Exec(
      "UPDATE roles SET permissions_json = '{\"pos.menu.view\":true}';"
      "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
      "('ci-soup', 'dish', 'Soup', 'S-1', 'portion', 1, 't', 't');"
      "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) VALUES "
      "('mi-soup', 'ci-soup', 'Soup', 100, 'RUB', 1, '2024-05-01T00:00:00Z', 't'),"
      "('mi-old', 'ci-soup', 'Old soup', 90, 'RUB', 0, '2024-04-01T00:00:00Z', 't');");
  Service service({.Repo = WithMenu(db)}, testkit::SiteTestSessions(std::make_shared<clock::SystemClock>()));
  testkit::LogCapture log;
  auto items = service.ListMenuItemsAsOperator(Context::Background(), testkit::SiteTestOperator());
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  // Created on 2024-04-01, a month before mi-soup, so it comes first although it was inserted
  // second.
  EXPECT_EQ((*items)[0].ID, "mi-old");
  // The whole message list is compared, so one more captured log line on this path fails the test.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"menu items list requested", "menu items list completed"}));
  auto done = log.One("menu items list completed");
  EXPECT_EQ(done["item_count"], 2);
  EXPECT_EQ(done["operation"], "edge.menu");
  EXPECT_EQ(done["action"], "menu_item.list");
  EXPECT_EQ(done["data_object"], "menu_item");
}

TEST(MenuService, ARefusedSessionIsAnsweredBeforeAnyRead) {
  // Each case breaks one condition only: the first revokes the session and keeps the permission,
  // the second keeps the session and grants a different permission.
  const std::pair<std::string, std::string> cases[] = {
      {"UPDATE auth_sessions SET status = 'revoked'", "forbidden: session is not active"},
      {"UPDATE roles SET permissions_json = '{\"pos.catalog.view\":true}'",
       "forbidden: permission pos.menu.view is required"},
  };
  for (const auto& [sql, text] : cases) {
    // A fresh database for each case, so the session revoked by the first does not also refuse the
    // second.
    MigratedDb db;
    db.SeedSite();
    // The case's statement must run after the grant: the other way round, the grant would
    // overwrite the second case's permissions and the session would pass.
    db.Exec("UPDATE roles SET permissions_json = '{\"pos.menu.view\":true}';" + sql);
    // No menu slot: a listing that reached the store would fail with "not configured".
    Service service({.Repo = testkit::NewSiteTestRepository(db.db())},
                    testkit::SiteTestSessions(std::make_shared<clock::SystemClock>()));
    testkit::LogCapture log;
    auto items = service.ListMenuItemsAsOperator(Context::Background(), testkit::SiteTestOperator());
    ASSERT_FALSE(items) << text;
    EXPECT_EQ(items.error().message(), text);
    // The refusal is the closing line; a "completed" line here would mean the call went on past
    // the session check.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"menu items list requested", "menu items list denied"}));
  }
}

}  // namespace norva::menu::app::service_test
