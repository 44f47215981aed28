// The menu refresh of an open order on a migrated database: the dry run's changes and conflicts, the
// apply that replaces the frozen menu and taxes (carrying over the tax profiles lines still use), and
// the refusals that change nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/testing/order_commands_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::app::menu_refresh_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace domainerror;
using namespace test_commands;

// The service and its sessions run on a clock fixed at this instant, so a test can compare
// UpdatedAt with it exactly instead of allowing a tolerance.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// Each test gets its own database, service and open order. The order freezes its menu and taxes in
// SetUp; a test then edits the live tables with SQL and asks the service for the difference.
// Helpers send the commands with fresh ids, and OrderRow gives the text that a refused or dry run
// must leave as it was.
class MenuRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    // The seeding has to come before CreateOrder, because the order captures what the tables hold
    // at that moment: the soup at 500 and the tea under tp-low. The behaviour row switches the
    // live refresh on for rest-1; without it set, both operations would refuse.
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kSyncStateSeedSQL +
             // A second tax profile, used by the tea only.
             "INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at) "
             "VALUES ('tp-low', 'Low', 0, 1, 't', 't');"
             "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, priority, active, "
             "created_at, updated_at) VALUES ('tr-low', 'tp-low', 'Low 5', 'percentage', 'exclusive', 500, 1, 1, "
             "'t', 't');"
             "UPDATE menu_items SET tax_profile_id = 'tp-low' WHERE id = 'mi-tea';"
             "INSERT INTO restaurant_pos_behavior (restaurant_id, allow_live_menu_refresh_for_open_orders) "
             "VALUES ('rest-1', 1);");
    // The dry run and the apply ask for the same permission, pos.order.menu_refresh; the other
    // three serve the order and line commands that prepare a test.
    db_.Grant({"pos.order.create", "pos.order.add_line", "pos.order.void_line", "pos.order.menu_refresh"});
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    auto order = service_->CreateOrder(ctx_, OpenOnTable("cmd-open"));
    // A fatal assertion here also keeps the test body from running, so no test works with an empty
    // order_id_.
    ASSERT_TRUE(order) << order.error().message();
    order_id_ = order->ID;
  }

  // Sends one add command. The counter goes up before the id is built, so two calls never share a
  // command id and the second is not refused as a duplicate.
  Result<OrderLine> Add(std::string menu_item_id) {
    return service_->AddOrderLine(
        ctx_, AddLine("cmd-add-" + std::to_string(++commands_), order_id_, std::move(menu_item_id), 1));
  }
  // Shares the counter with Add: after two adds the first void is cmd-void-3.
  Result<OrderLine> Void(const std::string& line_id) {
    return service_->VoidOrderLine(ctx_, VoidLine("cmd-void-" + std::to_string(++commands_), order_id_, line_id));
  }
  // Without an argument the command id stays empty. The dry run does not look at it, and the apply
  // puts a generated one in its place.
  shared::CommandMeta Meta(std::string command_id = {}) {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = std::move(command_id);
    return meta;
  }
  // The changes of a dry run by item id.
  static std::map<std::string, std::string> ByItem(const MenuRefreshDiff& diff) {
    // Keying by item loses nothing, since the diff reports an item at most once: the current
    // menu's branches exclude each other, and "removed" covers only ids that the current menu
    // lacks.
    std::map<std::string, std::string> changes;
    for (const MenuRefreshItemChange& c : diff.Changes) {
      // Gives text such as "price_changed:500:550", with "-" for a price the change does not
      // carry, as in "added:-:300".
      changes[c.MenuItemID] = c.Change + ":" + (c.OldPrice ? std::to_string(*c.OldPrice) : "-") + ":" +
                              (c.NewPrice ? std::to_string(*c.NewPrice) : "-");
    }
    return changes;
  }
  // One text for the parts of the row that a refresh replaces. The menu document enters by its
  // length and the tax document in full.
  std::string OrderRow() {
    return db_.Text("SELECT menu_revision || '|' || updated_at || '|' || length(menu_context_json) || '|' || "
                    "tax_context_json FROM orders WHERE id = ?",
                    {order_id_});
  }

  // Members are built in the order they are declared, so the database must come before the
  // repository, and the repository and clock before the service that takes them.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<posstore::Repository> repo_ =
      std::make_shared<posstore::Repository>(db_.db(), OrderSiteStores(db_.db()));
  std::shared_ptr<Service> service_ = NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock_},
      SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
  std::string order_id_;
  int commands_ = 0;
};

TEST_F(MenuRefreshTest, TheDryRunReportsEachKindOfChangeAndWritesNothing) {
  // One edit for each expected kind. The tea changes price and is switched off, and the diff tests
  // for sold before it compares prices, so it comes out as deactivated with no prices. The cake
  // was not there when the order froze its menu, so it counts as added.
  db_.Exec("UPDATE menu_items SET price = 550 WHERE id = 'mi-soup';"
           "UPDATE menu_items SET price = 250, active = 0 WHERE id = 'mi-tea';"  // deactivated wins
           "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) "
           "VALUES ('ci-cake', 'good', 'Cake', 'SKU-CAKE', 'pcs', 1, 't', 't');"
           "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) "
           "VALUES ('mi-cake', 'ci-cake', 'Cake', 300, 'RUB', 1, 't', 't');");
  // Row and outbox count are taken after the edits and before the dry run, so a later difference
  // could only come from the dry run itself.
  const std::string before = OrderRow();
  const std::int64_t outbox = db_.Count("SELECT COUNT(*) FROM pos_sync_outbox");
  auto diff = service_->DryRunOrderMenuRefresh(ctx_, Meta(), order_id_);
  ASSERT_TRUE(diff) << diff.error().message();
  // A deactivated item alone does not block the apply: conflicts come from active lines, and this
  // order has none.
  EXPECT_TRUE(diff->CanApply);
  EXPECT_TRUE(diff->Conflicts.empty());
  EXPECT_EQ(ByItem(*diff), (std::map<std::string, std::string>{{"mi-cake", "added:-:300"},
                                                                {"mi-soup", "price_changed:500:550"},
                                                                {"mi-tea", "deactivated:-:-"}}));
  // Without conflicts the encoded field must still be an empty array, not null or absent.
  auto json = nlohmann::json::parse(json::EncodeText(*diff));
  EXPECT_TRUE(json["conflicts"].is_array());
  EXPECT_EQ(OrderRow(), before);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), outbox);
}

TEST_F(MenuRefreshTest, ExcludedLinesBlockTheApplyUntilVoided) {
  auto tea = Add("mi-tea");
  ASSERT_TRUE(tea) << tea.error().message();
  // Only the runtime status changes and the item stays active; either one is enough for hydration
  // to mark the line as excluded.
  db_.Exec("UPDATE menu_items SET runtime_status = 'unavailable' WHERE id = 'mi-tea'");
  auto diff = service_->DryRunOrderMenuRefresh(ctx_, Meta(), order_id_);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_FALSE(diff->CanApply);
  ASSERT_EQ(diff->Conflicts.size(), 1u);
  EXPECT_EQ(diff->Conflicts[0].OrderLineID, tea->ID);
  EXPECT_EQ(diff->Conflicts[0].Reason, "excluded_item");

  const std::string before = OrderRow();
  // The apply repeats the conflict check inside its own transaction and does not rely on an
  // earlier dry run. It refuses before it has changed the order.
  auto refused = service_->ApplyOrderMenuRefresh(ctx_, Meta("cmd-apply-1"), order_id_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "domain invariant violation: order has lines referencing items excluded from current menu; resolve "
            "them before applying menu refresh");
  EXPECT_EQ(OrderRow(), before);

  // The tea stays unavailable. Voiding helps because hydration gives a problem code to active
  // lines only, so the conflict list becomes empty.
  ASSERT_TRUE(Void(tea->ID));
  EXPECT_TRUE(service_->ApplyOrderMenuRefresh(ctx_, Meta("cmd-apply-2"), order_id_));
}

TEST_F(MenuRefreshTest, AfterTheApplyANewLineTakesTheNewPriceAndOldLinesKeepTheirs) {
  auto old_line = Add("mi-soup");
  auto tea = Add("mi-tea");
  ASSERT_TRUE(old_line && tea);
  // The sync state's version 13 is what the apply must take over as the menu revision.
  db_.Exec("UPDATE menu_items SET price = 700 WHERE id = 'mi-soup';"
           "UPDATE cloud_master_sync_state SET last_cloud_version = 13 WHERE stream_name = 'menu';"
           // No current item names the tea's tax profile any more, so the captured tax data lacks it: the
           // tea's line keeps it through the merge.
           "UPDATE menu_items SET tax_profile_id = NULL WHERE id = 'mi-tea';");
  const std::int64_t outbox = db_.Count("SELECT COUNT(*) FROM pos_sync_outbox");
  auto applied = service_->ApplyOrderMenuRefresh(ctx_, Meta(), order_id_);  // a blank command id gets one
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->MenuRevision, 13);
  EXPECT_EQ(applied->UpdatedAt, kNow);
  // A successful apply adds exactly one outbox row, the event read back below.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), outbox + 1);
  auto event = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderMenuContextRefreshed'"))["payload"]["data"];
  EXPECT_EQ(event["menu_revision"], 13);
  // The new frozen documents travel with it: the menu is small.
  EXPECT_EQ(event["menu_context_json"],
            nlohmann::json::parse(db_.Text("SELECT menu_context_json FROM orders WHERE id = ?", {order_id_})));
  EXPECT_EQ(event["tax_context_json"],
            nlohmann::json::parse(db_.Text("SELECT tax_context_json FROM orders WHERE id = ?", {order_id_})));
  // The event is encoded from the order row as read; the hydrated copy with the lines served only
  // the conflict check and the tax merge.
  EXPECT_FALSE(event.contains("lines"));

  // Reads the merged document back from the row, so the check covers what was stored and not just
  // what the apply returned.
  auto taxes = DecodeTaxContext(RawJSON{db_.Text("SELECT tax_context_json FROM orders WHERE id = ?", {order_id_})});
  ASSERT_TRUE(taxes) << taxes.error().message();
  EXPECT_TRUE(taxes->Profiles.contains("tp-vat"));  // still named by the soup
  EXPECT_TRUE(taxes->Profiles.contains("tp-low"));  // carried over for the tea's line
  // The profile's one rule, tr-low, must come along with it.
  EXPECT_EQ(taxes->Rules["tp-low"].size(), 1u);

  auto new_line = Add("mi-soup");  // the old line's ticket is still new, so this merges into it
  ASSERT_TRUE(new_line) << new_line.error().message();
  EXPECT_EQ(new_line->UnitPrice, 500);  // merging keeps the line's own price
  // With its ticket served the old line can no longer take the addition, so the next add opens a
  // line of its own, priced from the refreshed menu at 700.
  db_.Exec("UPDATE kitchen_tickets SET status = 'served'");
  auto fresh = Add("mi-soup");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->ID, old_line->ID);
  EXPECT_EQ(fresh->UnitPrice, 700);
  EXPECT_EQ(db_.Text("SELECT unit_price FROM order_lines WHERE id = ?", {old_line->ID}), "500");

  // A voided line's profile is not carried.
  ASSERT_TRUE(Void(tea->ID));
  // After the first apply tp-low is held only by the order's stored context. The merge looks at
  // active lines alone, so with the tea voided nothing brings the profile over again.
  ASSERT_TRUE(service_->ApplyOrderMenuRefresh(ctx_, Meta("cmd-apply-2"), order_id_));
  taxes = DecodeTaxContext(RawJSON{db_.Text("SELECT tax_context_json FROM orders WHERE id = ?", {order_id_})});
  ASSERT_TRUE(taxes);
  EXPECT_FALSE(taxes->Profiles.contains("tp-low"));
}

// The cases run in sequence on one order, and each setup starts from the state the previous case
// left, so reordering them or removing one changes what the later ones test.
TEST_F(MenuRefreshTest, Refusals) {
  // The settlement case needs o-1 as its source order.
  db_.Exec(std::string(kOrderSeedSQL));  // o-1, an open order of the restaurant
  struct Case {
    const char* name;
    std::string setup;
    const char* refusal;
  };
  // The cases also fix which refusal wins. The first order is both switched off and locked and
  // must report the switch, which is checked before the status. The order of rest-2 is refused
  // before that restaurant's settings are read, so it needs no behaviour row.
  const std::vector<Case> cases{
      {"switched off, also for a locked order",
       "UPDATE restaurant_pos_behavior SET allow_live_menu_refresh_for_open_orders = 0;"
       "UPDATE orders SET status = 'locked' WHERE id = '" + order_id_ + "'",
       "domain invariant violation: live menu refresh is disabled for this restaurant"},
      {"locked", "UPDATE restaurant_pos_behavior SET allow_live_menu_refresh_for_open_orders = 1",
       "domain invariant violation: menu refresh is only available for an open order"},
      {"settlement order",
       "UPDATE orders SET status = 'open', purpose = 'guest_settlement', source_order_id = 'o-1' WHERE id = '" +
           order_id_ + "'",
       "domain invariant violation: guest settlement menu context cannot be refreshed"},
      {"another restaurant",
       "UPDATE orders SET purpose = 'sale', source_order_id = NULL WHERE id = '" + order_id_ + "';"
       "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
       "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
       "UPDATE orders SET restaurant_id = 'rest-2' WHERE id = '" + order_id_ + "'",
       "forbidden: order is outside operator restaurant"},
      {"unreadable stored menu",
       "UPDATE orders SET restaurant_id = 'rest-1', menu_context_json = '[1]' WHERE id = '" + order_id_ + "'",
       "domain invariant violation: stored order menu context is invalid"},
  };
  for (const Case& c : cases) {
    db_.Exec(c.setup);
    // Taken after the setup, so only the two calls under test could make the row differ.
    const std::string before = OrderRow();
    auto diff = service_->DryRunOrderMenuRefresh(ctx_, Meta(), order_id_);
    ASSERT_FALSE(diff) << c.name;
    EXPECT_EQ(diff.error().message(), c.refusal) << c.name;
    // The apply overwrites the stored menu without decoding it, so an unreadable one stops only
    // the dry run, which has to compare against it.
    if (std::string(c.name) != "unreadable stored menu") {
      // The case name makes the command id distinct, so a refusal cannot come from a repeated
      // command.
      auto applied = service_->ApplyOrderMenuRefresh(ctx_, Meta(std::string("cmd-") + c.name), order_id_);
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().message(), c.refusal) << c.name;
    }
    EXPECT_EQ(OrderRow(), before) << c.name;
  }
  // The id is trimmed before the test for empty, so two spaces count as missing, and the refusal
  // comes before an order is looked up.
  auto blank = service_->DryRunOrderMenuRefresh(ctx_, Meta(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: order_id is required");
}

TEST_F(MenuRefreshTest, ARepeatedCommandIDIsADuplicate) {
  ASSERT_TRUE(service_->ApplyOrderMenuRefresh(ctx_, Meta("cmd-apply"), order_id_));
  // The processed-command check is the first step of the transaction, so the repeat fails before
  // the order is read.
  auto again = service_->ApplyOrderMenuRefresh(ctx_, Meta("cmd-apply"), order_id_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand));
  // A blank id is replaced by a newly generated one, so two blank applies in a row are two
  // separate commands and both succeed.
  EXPECT_TRUE(service_->ApplyOrderMenuRefresh(ctx_, Meta(" "), order_id_));
  EXPECT_TRUE(service_->ApplyOrderMenuRefresh(ctx_, Meta(" "), order_id_));
}

}  // namespace norva::order::app::menu_refresh_test
