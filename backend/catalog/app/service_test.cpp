// The catalog service's operator listings on a migrated database.

#include "backend/catalog/app/service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/catalog/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "common/platform/json/codec.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::catalog::app::service_test {

using namespace testkit;
using namespace domainerror;

// Gives each test its own seeded database with the view permission granted, and a service wired to
// it. GoogleTest builds a new fixture object per test, so rows one test inserts are not seen by
// the next.
class CatalogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    // A fatal assertion inside a helper only leaves that helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.catalog.view"}));
  }

  static shared::CommandMeta Operator() { return testkit::SiteTestOperator(); }

  // The order of these members matters: repo_ is built from db_, and service_ from repo_, and
  // members are initialized in declaration order.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())));
  Service service_{{.Repo = repo_}, testkit::SiteTestSessions(std::make_shared<clock::SystemClock>())};
  Context ctx_ = Context::Background();
};

TEST_F(CatalogServiceTest, EmptyCatalogListsEmpty) {
  testkit::LogCapture log;
  auto items = service_.ListCatalogItemsAsOperator(ctx_, Operator());
  // Has to be fatal, since the lines below dereference items.
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_TRUE(items->empty());
  // Comparing the whole message list also proves that nothing else was logged, such as a denial.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"catalog items list requested", "catalog items list completed"}));
  auto completed = log.One("catalog items list completed");
  EXPECT_EQ(completed["item_count"], 0);
  EXPECT_EQ(completed["operation"], "edge.catalog");
  EXPECT_EQ(completed["action"], "catalog_item.list");
  EXPECT_EQ(completed["data_object"], "catalog_item");
}

TEST_F(CatalogServiceTest, ListsEveryItemAndFolderArchivedOnesIncluded) {
  // The rows are inserted out of the expected order, so a listing that kept insertion order would
  // fail. Tea goes in first but was created one second after Old soup. Food and Hot share sort
  // order 1, which leaves the name to decide, and Drinks follows with 2. Hot is inactive and must
  // still be listed.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(
      "INSERT INTO catalog_folders (id, parent_id, name, sort_order, active) VALUES "
      "('f-drinks', NULL, 'Drinks', 2, 1), ('f-food', NULL, 'Food', 1, 1), ('f-hot', 'f-drinks', 'Hot', 1, 0);"
      "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, active, created_at, updated_at, "
      "cloud_deleted_at) VALUES "
      "('i-tea', 'good', 'f-hot', 'Tea', 'SKU-2', 'pcs', 1, '2024-05-01T09:00:02Z', '2024-05-01T09:00:02Z', NULL),"
      "('i-old', 'dish', NULL, 'Old soup', 'SKU-1', 'portion', 0, '2024-05-01T09:00:01Z', "
      "'2024-05-01T09:00:01Z', '2024-05-02T00:00:00Z')"));
  testkit::LogCapture log;
  auto items = service_.ListCatalogItemsAsOperator(ctx_, Operator());
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ID, "i-old");  // by creation time, archived included
  EXPECT_FALSE((*items)[0].Active);
  // No folder and no accounting category: both keys left out.
  const std::string encoded = json::Dump(json::Encode((*items)[0]), false);
  EXPECT_EQ(encoded.find("folder_id"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("accounting_category"), std::string::npos) << encoded;
  EXPECT_EQ(log.One("catalog items list completed")["item_count"], 2);

  // Runs under the same log capture as the items listing; the two completed messages differ in
  // their subject, so each can be looked up by itself.
  auto folders = service_.ListCatalogFoldersAsOperator(ctx_, Operator());
  ASSERT_TRUE(folders) << folders.error().message();
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0].ID, "f-food");  // by sort order, then name
  EXPECT_EQ((*folders)[1].ID, "f-hot");
  EXPECT_EQ((*folders)[2].ID, "f-drinks");
  auto done = log.One("catalog folders list completed");
  EXPECT_EQ(done["folder_count"], 3);
  EXPECT_EQ(done["action"], "catalog_folder.list");
}

// Spoils one condition of the operator check per case and expects both listings to return the same
// refusal.
TEST_F(CatalogServiceTest, RefusedListingsReadNothing) {
  struct Case {
    std::string name;
    std::string sql;
    // The full error message, including its "forbidden: " prefix.
    std::string text;
  };
  const Case cases[] = {
      {"revoked session", "UPDATE auth_sessions SET status = 'revoked'", "forbidden: session is not active"},
      {"no permission", GrantSQL({"pos.floor.view"}), "forbidden: permission pos.catalog.view is required"},
      {"archived employee", "UPDATE employees SET active = 0", "forbidden: employee is archived"},
  };
  for (const Case& c : cases) {
    // A fresh database per case keeps one case's update from causing the next one's refusal. It
    // also avoids db_, where SetUp has already granted the permission that the second case needs
    // to be absent.
    MigratedDb db;
    db.SeedSite();
    ASSERT_TRUE(db.db()->ExecContext(ctx_, c.sql));
    // No catalog slot: a listing that reached the store would fail with "not configured".
    auto repo = testkit::NewSiteTestRepository(db.db());
    Service service({.Repo = repo}, testkit::SiteTestSessions(std::make_shared<clock::SystemClock>()));
    testkit::LogCapture log;
    auto items = service.ListCatalogItemsAsOperator(ctx_, Operator());
    ASSERT_FALSE(items) << c.name;
    // The error kind is the same for all three cases, so the text comparison below is what shows
    // which check refused.
    EXPECT_TRUE(Is(items.error(), kErrForbidden)) << c.name;
    EXPECT_EQ(items.error().message(), c.text) << c.name;
    auto folders = service.ListCatalogFoldersAsOperator(ctx_, Operator());
    ASSERT_FALSE(folders) << c.name;
    EXPECT_EQ(folders.error().message(), c.text) << c.name;
    // The capture is created inside the loop, so it holds this case's messages only: each listing
    // logs its request, then a denial, and no completion.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"catalog items list requested", "catalog items list denied",
                                        "catalog folders list requested", "catalog folders list denied"}))
        << c.name;
  }
}

}  // namespace norva::catalog::app::service_test
