// The delivery store on a migrated database: the restaurant's preparation override, replaced only by
// a greater (version, change id) and never by an invalid state; the base unit behind a menu item.

#include "backend/delivery/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/migrated_db.h"

namespace norva::delivery::store::repository_test {

using namespace std::chrono_literals;

// Stored as text this is 2026-12-15T18:00:00.000000000Z, with nine fractional digits, which is the
// form the expected strings below spell out.
const Time kSetAt = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 18h;

// The expiry is three times the minutes after kSetAt, so 10 extra minutes expire at 18:30 and 20
// at 19:00. Both columns therefore show which write a stored row came from.
deliveryprep::State Override(std::int64_t version, std::string change, std::int64_t minutes) {
  return {"rest-1", "node-1", std::move(change), version, minutes, kSetAt, kSetAt + std::chrono::minutes{minutes * 3},
          "emp-1",  "Rush"};
}

class DeliveryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.SeedSite(); }
  // Joins the columns in SQL so that one comparison covers the whole row. A NULL in any of them
  // would make the whole text NULL, because || passes NULL on.
  std::string Stored() {
    return db_.Text(
        "SELECT version || '|' || change_id || '|' || extra_minutes || '|' || set_at || '|' || expires_at "
        "FROM delivery_prep_override WHERE restaurant_id = 'rest-1'");
  }

  testkit::MigratedDb db_;
  // Members are built in the order they are declared, so db_ has to stand above the repository
  // that takes its handle.
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(DeliveryStoreTest, OnlyAGreaterVersionAndChangeReplaceTheOverride) {
  auto written = repo_->UpsertPrepOverride(ctx_, Override(2, "chg-b", 10));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(Stored(), "2|chg-b|10|2026-12-15T18:00:00.000000000Z|2026-12-15T18:30:00.000000000Z");

  // The cases share one row and run in order. The first three must leave (2, chg-b) in place, the
  // fourth turns it into (2, chg-c), and the last wins on its version although chg-0 sorts below
  // chg-c.
  const struct {
    std::int64_t version;
    std::string change;
    bool writes;
  } cases[] = {{1, "chg-z", false}, {2, "chg-a", false}, {2, "chg-b", false}, {2, "chg-c", true}, {3, "chg-0", true}};
  for (const auto& c : cases) {
    // A refused replacement is still a successful call, holding false, so the call and its answer
    // are checked apart.
    auto st = repo_->UpsertPrepOverride(ctx_, Override(c.version, c.change, 20));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, c.writes) << c.version << " " << c.change;
  }
  EXPECT_EQ(Stored(), "3|chg-0|20|2026-12-15T18:00:00.000000000Z|2026-12-15T19:00:00.000000000Z");
}

TEST_F(DeliveryStoreTest, AnInvalidStateWritesNothing) {
  deliveryprep::State bad = Override(5, "chg-x", 10);
  bad.ExpiresAt = bad.SetAt;  // extra minutes without a duration
  auto st = repo_->UpsertPrepOverride(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid delivery preparation state");
  // The table starts without overrides in this test, so a count of zero shows that the refused
  // state left no row behind.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_prep_override"), 0);
}

TEST_F(DeliveryStoreTest, TheBaseUnitIsTheCatalogueItemsOfTheMenuItem) {
  // The third menu item has the id of a catalogue item sold in pcs but points to ci-rice. A lookup
  // that matched the menu id against catalog_items would answer pcs; following catalog_item_id
  // gives kg.
  db_.Exec(
      "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
      "('ci-soup', 'dish', 'Soup', 'SKU-SOUP', 'pcs', 1, 't', 't'), ('ci-rice', 'good', 'Rice', 'SKU-RICE', 'kg', 1, "
      "'t', 't');"
      "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) VALUES "
      "('mi-soup', 'ci-soup', 'Soup', 500, 'RUB', 1, 't', 't'), ('mi-rice', 'ci-rice', 'Rice', 90, 'RUB', 1, 't', "
      "'t'), ('ci-soup', 'ci-rice', 'Named like the other catalogue item', 90, 'RUB', 1, 't', 't');");
  const struct {
    std::string menu_item;
    std::string unit;  // empty: not found
  } cases[] = {{"mi-soup", "pcs"}, {"mi-rice", "kg"}, {"ci-soup", "kg"}, {"mi-none", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto unit = repo_->GetLocalBasketUnit(ctx_, c.menu_item);
    // An unknown id and an empty one are both expected to end as not found, never as an empty
    // unit.
    if (c.unit.empty()) {
      ASSERT_FALSE(unit) << c.menu_item;
      EXPECT_TRUE(Is(unit.error(), domainerror::kErrNotFound)) << unit.error().message();
      continue;
    }
    ASSERT_TRUE(unit) << c.menu_item << ": " << unit.error().message();
    EXPECT_EQ(*unit, c.unit) << c.menu_item;
  }
}

}  // namespace norva::delivery::store::repository_test
