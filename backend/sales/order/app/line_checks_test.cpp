// The sale availability and kitchen station checks of a line on a migrated database: the stop list of
// the item and of its active recipe's direct components, and the workshop sections by the item's tags.

#include "backend/sales/order/app/line_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::app::line_checks_test {

using namespace domainerror;

// Each test gets its own fixture object from GoogleTest, so the seeded rows, the repository and
// the entry counter start afresh and no test sees another's stop list.
class LineChecksTest : public ::testing::Test {
 protected:
  // The added rows build on ci-soup and ci-tea, which this text does not insert itself, so the
  // shared seeds have to run ahead of it. Sections are laid out so that each reason for passing
  // one over has a row: closed, wrong mode, another restaurant, or a tag link marked deleted.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(testkit::kDiningSeedSQL) + store_test_seed::kMenuSeedSQL +
             // The soup's active recipe holds the stock "ci-broth", itself made of "ci-bone"; an older
             // draft recipe holds "ci-salt".
             "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
             "('ci-broth', 'semi_finished', 'Broth', 'SKU-B', 'ml', 1, 't', 't'),"
             "('ci-bone', 'good', 'Bone', 'SKU-BN', 'g', 1, 't', 't'),"
             "('ci-salt', 'good', 'Salt', 'SKU-S', 'g', 1, 't', 't');"
             "INSERT INTO recipe_versions (id, dish_catalog_item_id, version, name, status, yield_quantity, "
             "yield_unit, active, created_at, updated_at) VALUES "
             "('rv-soup-1', 'ci-soup', 1, 'Soup', 'draft', 1, 'pcs', 0, 't', 't'),"
             "('rv-soup-2', 'ci-soup', 2, 'Soup', 'active', 1, 'pcs', 1, 't', 't'),"
             "('rv-broth', 'ci-broth', 1, 'Broth', 'active', 1, 'ml', 1, 't', 't');"
             "INSERT INTO recipe_lines (id, recipe_version_id, catalog_item_id, quantity, unit, loss_percent, "
             "created_at, updated_at) VALUES ('rl-1', 'rv-soup-1', 'ci-salt', 1, 'g', 0, 't', 't'),"
             "('rl-2', 'rv-soup-2', 'ci-broth', 300, 'ml', 0, 't', 't'),"
             "('rl-3', 'rv-broth', 'ci-bone', 100, 'g', 0, 't', 't');"
             // Tags and sections: the soup is hot, grilled and a soup; the tea is a bar item.
             "INSERT INTO catalog_tags (id, name, code) VALUES ('t-hot', 'Hot', 'hot'), ('t-grill', 'Grill', 'grill'),"
             "('t-soup', 'Soup', 'soup'), ('t-bar', 'Bar', 'bar'), (' t-bar ', 'Bar typed', 'bar2'),"
             "('t-cold', 'Cold', 'cold');"
             "INSERT INTO catalog_item_tags (catalog_item_id, tag_id) VALUES ('ci-soup', 't-hot'), "
             "('ci-soup', 't-grill'), ('ci-soup', 't-soup'), ('ci-tea', 't-bar');"
             "INSERT INTO catalog_item_tags (catalog_item_id, tag_id, cloud_deleted_at) "
             "VALUES ('ci-tea', 't-cold', 't');"
             "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, is_active, created_at, "
             "updated_at) VALUES ('ws-hot', 'rest-1', 'Hot kitchen', 'kitchen_workshop', 't-hot', 1, 't', 't'),"
             "('ws-grill', 'rest-1', 'Grill', 'kitchen_workshop', 't-grill', 1, 't', 't'),"
             "('ws-a', 'rest-1', 'A closed kitchen', 'kitchen_workshop', 't-soup', 0, 't', 't'),"
             "('ws-cold', 'rest-1', 'Cold kitchen', 'kitchen_workshop', 't-cold', 1, 't', 't'),"
             "('ws-other', 'rest-2', 'Elsewhere', 'kitchen_workshop', 't-bar', 1, 't', 't');"
             "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, created_at, updated_at) "
             "VALUES ('en-1', 'rest-1', 'Door', 'entrance', 't-bar', 't', 't');");
  }

  // A stop-list entry of rest-1 for the item.
  void Stop(std::string_view catalog_item_id, std::string_view quantity, int active = 1,
            std::string_view deleted = "NULL") {
    // Quantity and deleted are pasted in as SQL text, so "NULL" becomes a real null and a text
    // value must bring its own quotes, as "'t'" does. The counter gives every entry of a test a
    // new id: sl-1, then sl-2.
    db_.Exec("INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, available_quantity, source, active, "
             "cloud_deleted_at, updated_at) VALUES ('sl-" + std::to_string(++stops_) + "', 'rest-1', '" +
             std::string(catalog_item_id) + "', " + std::string(quantity) + ", 'local', " + std::to_string(active) +
             ", " + std::string(deleted) + ", 't')");
  }
  Status Available(std::string_view restaurant_id, std::string_view catalog_item_id) {
    return ensureSaleAvailable(ctx_, *repo_, restaurant_id, catalog_item_id);
  }

  testkit::MigratedDb db_;
  // Built from db_, so it has to stay declared after it: members are initialised in declaration
  // order and destroyed in reverse, which keeps the database alive as long as the repository.
  std::shared_ptr<posstore::Repository> repo_ =
      std::make_shared<posstore::Repository>(db_.db(), OrderSiteStores(db_.db()));
  Context ctx_ = Context::Background();
  int stops_ = 0;
};

// Every case asks for the same item, ci-soup, and varies only the one stop-list entry, so a
// changed answer can come from nothing but that entry.
TEST_F(LineChecksTest, TheStopListOfTheItemAndItsActiveRecipesDirectComponentsDecides) {
  struct Case {
    std::string name;
    std::string stopped;  // the catalog item of the one entry; empty: none
    std::string quantity = "0";
    int active = 1;
    std::string deleted = "NULL";
    std::string refusal;  // empty: available
  };
  // The part before the colon is not in the text the check passes to Fail; it comes with the error
  // kind, so the comparison below covers kind and text together.
  const std::string kItem = "sale unavailable: catalog item is in active stop-list";
  const std::string kComponent = "sale unavailable: recipe component is in active stop-list";
  // A quantity above zero lets the item through, while 0, -1 and null block it. The ci-bone case
  // fixes the depth of the search: soup holds broth and broth holds bone, yet a stopped bone
  // leaves the soup on sale.
  const Case cases[] = {
      {.name = "nothing stopped"},
      {.name = "5 left", .stopped = "ci-soup", .quantity = "5"},
      {.name = "0 left", .stopped = "ci-soup", .refusal = kItem},
      {.name = "fewer than none left", .stopped = "ci-soup", .quantity = "-1", .refusal = kItem},
      {.name = "no quantity", .stopped = "ci-soup", .quantity = "NULL", .refusal = kItem},
      {.name = "an inactive entry", .stopped = "ci-soup", .active = 0},
      {.name = "an entry the cloud deleted", .stopped = "ci-soup", .deleted = "'t'"},
      {.name = "a component", .stopped = "ci-broth", .refusal = kComponent},
      {.name = "a component with stock left", .stopped = "ci-broth", .quantity = "2.5"},
      {.name = "a component of a component", .stopped = "ci-bone"},
      {.name = "a component of the draft recipe", .stopped = "ci-salt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's entry; otherwise a stopped soup would still refuse the cases
    // after it.
    db_.Exec("DELETE FROM stop_lists");
    if (!c.stopped.empty()) Stop(c.stopped, c.quantity, c.active, c.deleted);
    Status available = Available("rest-1", "ci-soup");
    if (c.refusal.empty()) {
      EXPECT_TRUE(available) << available.error().message();
      continue;
    }
    // Has to be an ASSERT: the lines after it read the error, which is there only when the check
    // refused.
    ASSERT_FALSE(available);
    EXPECT_TRUE(Is(available.error(), kErrSaleUnavailable));
    EXPECT_EQ(available.error().message(), c.refusal);
  }
}

TEST_F(LineChecksTest, AnItemWithoutActiveRecipeIsJudgedByItsOwnEntryAndIdsAreRequired) {
  // The broth's entry does not touch the tea. The broth itself is refused by its own entry, before
  // its recipe rv-broth is read.
  Stop("ci-broth", "0");
  EXPECT_TRUE(Available("rest-1", "ci-tea"));
  EXPECT_FALSE(Available("rest-1", "ci-broth"));
  // One blank and one empty id, each paired with a usable other id, show that either one alone is
  // enough to refuse.
  for (auto [restaurant, item] : {std::pair{" ", "ci-soup"}, std::pair{"rest-1", ""}}) {
    Status available = Available(restaurant, item);
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error().message(),
              "invalid domain operation: restaurant_id and catalog_item_id are required for sale availability check");
  }
}

TEST_F(LineChecksTest, TheKitchenStationIsTheFirstActiveWorkshopOfAnItemsTagByName) {
  struct Case {
    std::string name;
    std::string catalog_item_id;
    std::string setup;
    std::string section_id, section_name;
  };
  // The cases run in order on one database and their updates stay. Closing ws-grill in the second
  // case is what moves the soup to ws-hot. The third case needs ws-cold still on the deleted tag
  // t-cold; the fourth then points it at ' t-bar ', which trims to the tea's t-bar, so swapping
  // these two would make the third find a station.
  const Case cases[] = {
      {"the smallest name of two active workshops", "ci-soup", "", "ws-grill", "Grill"},
      {"the next once the first closes", "ci-soup",
       "UPDATE restaurant_sections SET is_active = 0 WHERE id = 'ws-grill'", "ws-hot", "Hot kitchen"},
      {"tags but no workshop of them (an entrance, a deleted tag's, another restaurant's)", "ci-tea", "", "", ""},
      {"a tag matched trimmed", "ci-tea",
       "UPDATE restaurant_sections SET access_tag_id = ' t-bar ' WHERE id = 'ws-cold'", "ws-cold", "Cold kitchen"},
      {"no tags", "ci-broth", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) db_.Exec(c.setup);
    auto station = resolveKitchenStation(ctx_, *repo_, "rest-1", c.catalog_item_id);
    // Finding no station is a success with both fields empty, so even the cases that expect
    // nothing must pass this.
    ASSERT_TRUE(station) << station.error().message();
    EXPECT_EQ(station->SectionID, c.section_id);
    EXPECT_EQ(station->SectionName, c.section_name);
  }
}

}  // namespace norva::order::app::line_checks_test
