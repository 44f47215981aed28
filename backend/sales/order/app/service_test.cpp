// The order service on a migrated database: opening dine-in and direct-sale orders on the frozen menu
// and taxes of the node, within the open-order limits, and the refusals that leave nothing behind.

#include "backend/sales/order/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/app/service.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::order::app::service_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace domainerror;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }
// The one instant the fixture's clock gives to the service and to the operator sessions. Lines
// built by hand in a test use it too, so stored times never depend on when the test runs.
const Time kNow = At("2024-05-01T10:00:00Z");


// The composite of the site with every store the order service reads, and two faults a test may set:
// a table read without its section, and stored POS settings outside their range.
class SiteRepository final : public posstore::Repository {
 public:
  explicit SiteRepository(const std::shared_ptr<sqldb::Db>& db) : posstore::Repository(db, OrderSiteStores(db)) {}

  // The qualified call reads the real row first, and a fault is laid over the copy that came back,
  // so the database keeps its valid row. A failed read passes through unchanged: an unknown table
  // is still reported as not found, whichever fault is set.
  Result<topology::Table> GetTable(const Context& ctx, std::string_view id) override {
    auto table = posstore::TopologySlot::GetTable(ctx, id);
    // A single blank rather than an empty string, so the refusal also shows that a blank section
    // id counts as no section.
    if (table && table_without_section) table->SectionID = " ";
    if (table && table_restaurant) table->RestaurantID = *table_restaurant;
    return table;
  }
  Result<reference::POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx,
                                                                std::string_view restaurant_id) override {
    auto settings = posstore::ReferenceSlot::GetPOSBehaviorSettings(ctx, restaurant_id);
    // The limit is laid over whatever the store returned, including the defaults it gives for a
    // restaurant without a row. A test can therefore set a limit without inserting settings first.
    if (settings && max_open_orders) settings->MaxOpenOrders = *max_open_orders;
    return settings;
  }

  // The service holds this same object, so a fault set between two commands acts on the next one.
  // The fields have no lock: set them only while no other thread is running a command.
  bool table_without_section = false;
  std::optional<std::string> table_restaurant;
  std::optional<int> max_open_orders;
};

// Each test gets its own database, repository and service. The repository is kept under its
// derived type so that a test can reach the fault fields, while the service sees it as the plain
// site repository.
class OrderServiceTest : public ::testing::Test {
 protected:
  // The order of the inserts matters: the rows added last name rest-1, role-1 and node-1, so the
  // seeds must come before them. Neither a cash session nor a row of POS settings is added here;
  // tests that need one add it themselves, and several refusals depend on its absence.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kDiningSeedSQL);
    db_.Exec(kMenuSeedSQL);
    db_.Exec(std::string(kSyncStateSeedSQL) + kSalesPointSeedSQL);
    db_.Grant({"pos.order.create"});
    db_.Exec(
        // emp-2 with a shift of its own, and a second restaurant.
        "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
        "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, 't', 't');"
        "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
        "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-2', 'rest-1', 'node-1', 'emp-2', "
        "'open', '2024-05-01', 't', 0, 't', 't');"
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-2', 'Second', 'UTC', 'EUR', 1, 't', 't');");
    // Registers the node's producer with its epoch before any command runs, and the first order's
    // outbox row is then expected at producer sequence 1. A fatal failure here makes gtest skip
    // the test body, so no test runs on a half-built site.
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // The cast assigns the operator's fields to the base part of the command only. The command id is
  // set after it, because that assignment would overwrite an id set earlier. The typed table name
  // differs from the stored ones on purpose, so a test can tell which of the two reached the
  // order.
  static CreateOrderCommand Command(std::string command_id, std::string table_id = "tab-1") {
    CreateOrderCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.TableID = std::move(table_id);
    cmd.TableName = "typed by the waiter";
    cmd.GuestCount = 2;
    return cmd;
  }
  void OpenCashSession() { db_.Exec(kCashSessionSeedSQL); }
  // The "data" member of the event the command wrote, as its envelope holds it.
  std::string EventData(const std::string& command_id) {
    // The text is cut out of the envelope instead of being parsed, because parsing and dumping
    // again could change the order of members and hide a difference in bytes.
    const std::string envelope =
        db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_id = '" + command_id + "'");
    const std::string key = R"(,"payload":{"origin":"edge_device","data":)";
    const std::size_t at = envelope.find(key);
    // Without this check a missing key, or an envelope ending right after it, would make the
    // unsigned length below wrap around. The helper then returns an empty string, and the
    // comparison in the test fails.
    if (at == std::string::npos || envelope.size() < at + key.size() + 2) return {};
    // The last two characters are the braces that close the payload and the envelope, so "data"
    // must stay the last member of the payload and the payload the last of the envelope. With data
    // {"id":1} the rest after the key is {"id":1}}}, 10 characters, and 10 - 2 = 8 gives back the
    // object.
    return envelope.substr(at + key.size(), envelope.size() - at - key.size() - 2);
  }
  // The rows an order leaves: orders, guests, local events and outbox rows.
  std::vector<std::int64_t> Rows() {
    // The vector compares as a whole, so one equality covers all four tables. These are counts
    // only: a row changed in place would not show here.
    return {db_.Count("SELECT COUNT(*) FROM orders"), db_.Count("SELECT COUNT(*) FROM order_guests"),
            db_.Count("SELECT COUNT(*) FROM local_event_log"), db_.Count("SELECT COUNT(*) FROM pos_sync_outbox")};
  }

  // Members are initialised in the order they are declared, and each one below uses those above
  // it: the repository needs the database, the dependencies need the repository and the clock, and
  // the service needs the dependencies. Moving one up would read a member that is not built yet.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<SiteRepository> repo_ = std::make_shared<SiteRepository>(db_.db());
  const shared::ServiceDeps<posstore::Repository> deps_{repo_, std::make_shared<sqlite::TxManager>(db_.db()),
                                                        std::make_shared<idgen::SequenceGenerator>(), clock_};
  std::shared_ptr<Service> service_ = order::app::NewService(deps_, testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

TEST_F(OrderServiceTest, OpensATableOrderOnTheFrozenMenuWithGuestOneAndItsEvent) {
  auto order = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->Status, kOrderOpen);
  EXPECT_EQ(order->Version, 1);
  EXPECT_EQ(order->TableID, "tab-1");
  EXPECT_EQ(order->TableName, "T1");  // the table's own name
  EXPECT_EQ(order->ShiftID, "sh-1");
  EXPECT_EQ(order->DeviceID, kNode);
  EXPECT_EQ(order->GuestCount, 2);
  EXPECT_EQ(order->CurrencyCode, "RUB");
  // Both revisions come from the seeded sync state. The test that deletes those rows gets 0 for
  // each of them.
  EXPECT_EQ(order->MenuRevision, 12);
  EXPECT_EQ(order->PricingRevision, 4);
  EXPECT_EQ(order->VisitID, order->ID);
  ASSERT_EQ(order->Guests.size(), 1u);
  EXPECT_EQ(order->Guests[0].SequenceNo, 1);
  EXPECT_TRUE(order->Guests[0].Anonymous());

  // Both items, and their one shared tax profile with both its rules.
  auto menu = nlohmann::json::parse(order->MenuContextJSON.Text);
  // Items are keyed by item id with their modifier groups nested inside, while tax rules are keyed
  // by profile id. The two items sharing tp-vat therefore give two menu entries but a single
  // profile.
  EXPECT_EQ(menu["items"].size(), 2u);
  EXPECT_EQ(menu["items"]["mi-soup"]["modifier_groups"][0]["options"].size(), 2u);
  auto taxes = nlohmann::json::parse(order->TaxContextJSON.Text);
  EXPECT_EQ(taxes["profiles"].size(), 1u);
  EXPECT_EQ(taxes["rules"]["tp-vat"].size(), 2u);

  auto stored = repo_->GetOrder(ctx_, order->ID);
  ASSERT_TRUE(stored);
  // The order handed back still says version 1, as checked above: it holds the state at insertion,
  // and adding the guest raised the version of the stored row.
  EXPECT_EQ(stored->Version, 2);  // guest 1 came after the row
  EXPECT_EQ(stored->MenuContextJSON, order->MenuContextJSON);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_guests WHERE order_id = '" + order->ID + "' AND sequence_no = 1"), 1);

  // One "OrderCreated" row with its producer sequence, carrying the order with its guest.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCreated' AND "
                      "aggregate_id = '" + order->ID + "' AND producer_sequence = 1 AND command_id = 'cmd-1'"),
            1);
  // The table holds a single row at this point, so the query needs no condition.
  auto envelope = nlohmann::json::parse(db_.Text("SELECT payload_json FROM pos_sync_outbox"));
  const nlohmann::json& data = envelope["payload"]["data"];
  EXPECT_EQ(data["id"], order->ID);
  EXPECT_EQ(data["guests"].size(), 1u);
  EXPECT_FALSE(data.contains("lines"));
  // The event fits the sync exchange's bound, so it carries the whole frozen menu and tax context as
  // nested objects: the order record in its JSON form, byte for byte.
  EXPECT_EQ(EventData("cmd-1"), json::EncodeText(*order));
  // This equality holds only if the event nests the document as an object. Had it been written as
  // a quoted string, the parsed values would differ in type.
  EXPECT_EQ(data["menu_context_json"], nlohmann::json::parse(order->MenuContextJSON.Text));
  EXPECT_EQ(data["tax_context_json"], nlohmann::json::parse(order->TaxContextJSON.Text));
}

// A menu whose frozen context is larger than one event may carry still opens orders: the order keeps
// the whole context and its OrderCreated event carries the lean form, the record without the two
// documents, which names the frozen state by its revisions.
TEST_F(OrderServiceTest, AMenuLargerThanAnEventOpensOrders) {
  // The menu generated here adds to the two seeded items, which is why 1002 are expected below.
  // Groups are written out under each item, so 1000 items with 3 groups of 5 options repeat 15,000
  // option entries although the pool has only 30 groups.
  ASSERT_TRUE(menu::store::seed::SeedMenu(
      ctx_, db_.db(), {.items = 1000, .groups_per_item = 3, .group_pool = 30, .options_per_group = 5}));
  auto order = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_GT(order->MenuContextJSON.Text.size(), shared::kMaxEdgeToCloudEnvelopeBytes);
  EXPECT_EQ(nlohmann::json::parse(order->MenuContextJSON.Text)["items"].size(), 1002u);
  // SQLite's length() counts characters of a text value while size() counts bytes. The two agree
  // here only while the frozen menu is plain ASCII, so a seeded name with other letters would
  // break this check without any fault in the service.
  EXPECT_EQ(db_.Count("SELECT length(menu_context_json) FROM orders"),
            static_cast<std::int64_t>(order->MenuContextJSON.Text.size()));
  EXPECT_LT(db_.Count("SELECT length(payload_json) FROM pos_sync_outbox WHERE command_type = 'OrderCreated'"), 4096);
  // The expected event is the returned order with just the two documents emptied. Any other field
  // missing from the lean form would fail the comparison.
  Order lean = *order;
  lean.MenuContextJSON = {};
  lean.TaxContextJSON = {};
  EXPECT_EQ(EventData("cmd-1"), json::EncodeText(lean));
  EXPECT_NE(EventData("cmd-1").find(R"("menu_revision":12,"pricing_revision":4)"), std::string::npos);
}

// The full form goes as long as the envelope fits, to its last byte: an item's name padded so that the
// next opening's envelope is exactly 2 MiB still carries the documents, one byte more carries the lean
// form. Each opening's envelope differs from the one before only by the padding (same-width ids, one
// clock).
TEST_F(OrderServiceTest, TheFullFormGoesWhileTheEnvelopeFitsToItsLastByte) {
  // Three orders are opened on tab-1 below. Without this row the defaults allow one open order per
  // table, and the second opening would be refused.
  db_.Exec("INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table) "
           "VALUES ('rest-1', 5, 1)");
  auto envelope_bytes = [&](const std::string& command_id) {
    return static_cast<std::size_t>(
        db_.Count("SELECT length(payload_json) FROM pos_sync_outbox WHERE command_id = '" + command_id + "'"));
  };
  ASSERT_TRUE(service_->CreateOrder(ctx_, Command("cmd-1")));
  const std::size_t small = envelope_bytes("cmd-1");
  // The padding is an unsigned difference, so a first envelope already past the bound would wrap
  // to a huge number. The assertion stops the test before that.
  ASSERT_LT(small, shared::kMaxEdgeToCloudEnvelopeBytes);
  // Padding adds up, because each call appends to the name already stored. The letter p is one
  // byte and needs no JSON escape, so each added letter makes the next envelope exactly one byte
  // longer.
  auto pad = [&](std::size_t bytes) {
    db_.Exec("UPDATE menu_items SET name = name || ? WHERE id = 'mi-soup'", {std::string(bytes, 'p')});
  };
  // With a first envelope of, say, 5,000 bytes, the padding is 2,097,152 - 5,000 = 2,092,152
  // letters, which brings the second one to the bound itself. The bound is inclusive, so this
  // opening still carries both documents.
  pad(shared::kMaxEdgeToCloudEnvelopeBytes - small);
  auto at_bound = service_->CreateOrder(ctx_, Command("cmd-2"));
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ(envelope_bytes("cmd-2"), shared::kMaxEdgeToCloudEnvelopeBytes);
  EXPECT_EQ(EventData("cmd-2"), json::EncodeText(*at_bound));

  // One more letter on top of the padding already there would take the full envelope to 2,097,153
  // bytes, the first size that no longer fits.
  pad(1);
  auto past = service_->CreateOrder(ctx_, Command("cmd-3"));
  ASSERT_TRUE(past) << past.error().message();
  Order lean = *past;
  lean.MenuContextJSON = {};
  lean.TaxContextJSON = {};
  EXPECT_EQ(EventData("cmd-3"), json::EncodeText(lean));
  // Only the event is cut down. The order keeps the whole frozen menu, including the one letter
  // added last.
  EXPECT_EQ(past->MenuContextJSON.Text.size(), at_bound->MenuContextJSON.Text.size() + 1);
}

TEST_F(OrderServiceTest, ADirectSaleOpensOnTheDefaultTableOfTheCashSessionsSalesPoint) {
  OpenCashSession();
  // A table id made only of blanks counts as none given, which is what makes this a direct sale.
  // The table then comes from the sales point of the open cash session, and its stored name again
  // replaces the typed one.
  auto order = service_->CreateOrder(ctx_, Command("cmd-1", "  "));
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->TableID, "tab-bar");
  EXPECT_EQ(order->TableName, "Bar");
}

TEST_F(OrderServiceTest, AnEmptyMenuAndNoSyncStateStillOpen) {
  // The rows linking items to modifier groups go first, because they refer to the items deleted
  // next.
  db_.Exec("DELETE FROM menu_item_modifier_groups; DELETE FROM menu_items; DELETE FROM cloud_master_sync_state;");
  auto order = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_TRUE(order) << order.error().message();
  // With nothing to freeze, the contexts are still documents with empty objects in them, not null
  // or empty text, so a reader can look up "items", "profiles" and "rules" without a special case.
  EXPECT_EQ(order->MenuContextJSON.Text, R"({"items":{}})");
  EXPECT_EQ(order->TaxContextJSON.Text, R"({"profiles":{},"rules":{}})");
  EXPECT_EQ(order->MenuRevision, 0);
  EXPECT_EQ(order->PricingRevision, 0);
}

// An item naming its profile with a trailing blank adds no second profile: both items share the
// trimmed id's one entry.
TEST_F(OrderServiceTest, TaxProfilesAreFrozenUnderTheTrimmedIDOnce) {
  // The padded id is a row of its own with another name, so the name found in the frozen context
  // tells which of the two profiles was kept.
  db_.Exec("INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at) "
           "VALUES ('tp-vat ', 'Padded', 0, 1, 't', 't');"
           "UPDATE menu_items SET tax_profile_id = 'tp-vat ' WHERE id = 'mi-tea';");
  auto order = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_TRUE(order) << order.error().message();
  auto taxes = nlohmann::json::parse(order->TaxContextJSON.Text);
  EXPECT_EQ(taxes["profiles"].size(), 1u);
  EXPECT_EQ(taxes["profiles"]["tp-vat"]["name"], "VAT");
  EXPECT_EQ(taxes["rules"].size(), 1u);
}

TEST_F(OrderServiceTest, TheFrozenMenuAndTaxesOutliveChangesOfTheLiveOnes) {
  auto order = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_TRUE(order) << order.error().message();
  // The live data changes only after the order is open. A frozen context that secretly read the
  // live tables would show the new item or the 25 % rate in the checks below.
  db_.Exec("INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) "
           "VALUES ('mi-new', 'ci-tea', 'New tea', 250, 'RUB', 1, 't', 't');"
           "UPDATE tax_rules SET rate_basis_points = 2500 WHERE id = 'tr-vat';");

  // An item added to the live menu is not on the order; the prepared refusal is recognised by kind.
  auto added = MenuItemFromOrderContext(*order, "mi-new");
  ASSERT_FALSE(added);
  EXPECT_TRUE(Is(added.error(), kErrMenuItemNotInOrderContext));
  EXPECT_TRUE(Is(added.error(), kErrDomainInvariantViolation));
  EXPECT_EQ(added.error().message(),
            "domain invariant violation: menu item is not in order revision context; reopen or create a new order to "
            "refresh the menu");
  // An error with the very same text but built by hand is not of the prepared kind. Code that
  // wants to recognise this refusal must test the kind and not compare messages.
  EXPECT_FALSE(Is(Wrap(kErrDomainInvariantViolation, "menu item is not in order revision context; reopen or create a "
                                                     "new order to refresh the menu"),
                  kErrMenuItemNotInOrderContext));
  auto frozen = MenuItemFromOrderContext(*order, "mi-soup");
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->Price, 500);

  // A line of the frozen item, priced with the frozen 10 %, not the live 25 %.
  auto snapshot = LineTaxSnapshot(*order, std::string(" tp-vat"));
  // The profile id is passed with a leading blank, which shows that the lookup in the frozen taxes
  // trims it as well.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(nlohmann::json::parse(snapshot->Text)["rules"][1]["rate_basis_points"], 1000);
  auto orders = order::store::NewRepository(db_.db());
  // The line is stored directly through the order repository, so that pricing gets exactly the
  // frozen price and the frozen tax snapshot. Two portions at 500 make a total of 1000.
  OrderLine line{.ID = "l-1",
                 .OrderID = order->ID,
                 .MenuItemID = frozen->ID,
                 .CatalogItemID = frozen->CatalogItemID,
                 .Name = frozen->Name,
                 .Quantity = 2,
                 .UnitPrice = frozen->Price,
                 .TotalPrice = 2 * frozen->Price,
                 .CurrencyCode = "RUB",
                 .TaxProfileID = frozen->TaxProfileID,
                 .TaxSnapshotJSON = *snapshot,
                 .Status = kLineActive,
                 .CreatedAt = kNow,
                 .UpdatedAt = kNow};
  ASSERT_TRUE(orders->CreateOrderLine(ctx_, line));
  auto pricing = pricing::app::NewService(deps_, testkit::SiteTestSessions(clock_));
  auto priced = pricing->CalculateOrderPricing(ctx_, order->ID);
  ASSERT_TRUE(priced) << priced.error().message();
  // 10 % of 1000 is 100. Had pricing taken the live rule of 2500 basis points, the tax on the same
  // line would be 250.
  EXPECT_EQ(priced->TaxTotalMinor, 100);
}

// Every refusal leaves nothing behind: no order, guest, event or outbox row.
TEST_F(OrderServiceTest, RefusalsWriteNothing) {
  // The setup SQL changes the database, the function changes the command, and a case may use
  // either or both. The kind is always checked; the message is compared only when one is given, as
  // the unknown table does not.
  struct Case {
    std::string name;
    std::function<void(CreateOrderCommand&)> change;
    std::string setup_sql;
    const ErrorKind* kind;
    std::string message;  // checked when not empty
  };
  // Cases that look alike differ in one condition. A shift id that is not found gives the general
  // message, while a shift that exists but is closed or belongs to someone else gives the one "for
  // current employee". A table with an open order is refused by the table rule first; allowing
  // several per table is what lets the next case reach the limit.
  const Case cases[] = {
      {"negative guest count", [](CreateOrderCommand& c) { c.GuestCount = -1; }, "", &kErrInvalidDomainOperation,
       "invalid domain operation: guest_count must be non-negative"},
      {"delivery", [](CreateOrderCommand& c) { c.FulfillmentMode = "delivery"; }, "", &kErrInvalidDomainOperation,
       "invalid domain operation: delivery and pickup orders are created through the delivery flow"},
      {"another origin", [](CreateOrderCommand& c) { c.Origin = "cloud_sync"; }, "", &kErrForbidden,
       "forbidden: manual order creation requires edge operator origin"},
      {"without the permission", [](CreateOrderCommand&) {}, "UPDATE roles SET permissions_json = '{}'",
       &kErrForbidden, "forbidden: permission pos.order.create is required"},
      {"no open shift", [](CreateOrderCommand&) {}, "UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'",
       &kErrDomainInvariantViolation, "domain invariant violation: open employee shift is required to create order"},
      {"an unknown shift", [](CreateOrderCommand& c) { c.ShiftID = "sh-9"; }, "", &kErrDomainInvariantViolation,
       "domain invariant violation: open employee shift is required to create order"},
      {"a closed shift named", [](CreateOrderCommand& c) { c.ShiftID = "sh-1"; },
       "UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'", &kErrDomainInvariantViolation,
       "domain invariant violation: open employee shift is required for current employee to create order"},
      {"another employee's shift", [](CreateOrderCommand& c) { c.ShiftID = "sh-2"; }, "",
       &kErrDomainInvariantViolation,
       "domain invariant violation: open employee shift is required for current employee to create order"},
      {"another restaurant", [](CreateOrderCommand& c) { c.RestaurantID = " rest-2 "; }, "",
       &kErrDomainInvariantViolation, "domain invariant violation: restaurant_id не совпадает с личной сменой"},
      {"an inactive table", [](CreateOrderCommand&) {}, "UPDATE tables SET active = 0 WHERE id = 'tab-1'",
       &kErrDomainInvariantViolation,
       "domain invariant violation: стол не активен для ресторана личной смены или не привязан к секции"},
      {"an unknown table", [](CreateOrderCommand& c) { c.TableID = "tab-9"; }, "", &kErrNotFound, ""},
      {"a direct sale without a cash session", [](CreateOrderCommand& c) { c.TableID = ""; }, "",
       &kErrDomainInvariantViolation,
       "domain invariant violation: open cash session is required to create direct sale order"},
      {"a table with an open order", [](CreateOrderCommand&) {}, std::string(kOrderSeedSQL),
       &kErrDomainInvariantViolation, "domain invariant violation: open order already exists for table"},
      {"several per table but the limit reached", [](CreateOrderCommand&) {},
       std::string(kOrderSeedSQL) +
           "INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table) "
           "VALUES ('rest-1', 1, 1)",
       &kErrDomainInvariantViolation, "domain invariant violation: max_open_orders reached"},
      {"a direct sale at its limit", [](CreateOrderCommand& c) { c.TableID = ""; },
       std::string(kOrderSeedSQL) + kCashSessionSeedSQL +
           "UPDATE orders SET table_id = 'tab-bar' WHERE id = 'o-1';"
           "INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders) VALUES ('rest-1', 1)",
       &kErrDomainInvariantViolation, "domain invariant violation: max_open_orders reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier cases set up, so that each case fails for its own reason only. Guests
    // are deleted before the orders they belong to. Permissions are written back because one case
    // empties them, and shifts and tables are reopened for the same reason.
    db_.Exec("DELETE FROM order_guests; DELETE FROM orders; DELETE FROM cash_sessions; "
             "DELETE FROM restaurant_pos_behavior; UPDATE shifts SET status = 'open'; UPDATE tables SET active = 1; "
             "UPDATE roles SET permissions_json = '{\"pos.order.create\":true}';");
    if (!c.setup_sql.empty()) db_.Exec(c.setup_sql);
    // Counted after the setup, since some cases seed an open order themselves. Counting earlier
    // would mistake that seeded order for something the refused command wrote.
    const std::vector<std::int64_t> before = Rows();
    CreateOrderCommand cmd = Command("cmd-" + c.name);
    c.change(cmd);
    auto order = service_->CreateOrder(ctx_, cmd);
    // Fatal on purpose: an order that did open has no error to read in the lines below.
    ASSERT_FALSE(order);
    EXPECT_TRUE(Is(order.error(), *c.kind)) << order.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(order.error().message(), c.message);
    }
    EXPECT_EQ(Rows(), before);
  }
}

// Faults of stored data that the schema would refuse today: a table read without its section or as
// another restaurant's, POS settings with an open-order limit outside 1 to 5.
TEST_F(OrderServiceTest, RefusesATableWithoutSectionAndALimitOutOfRange) {
  // Each fault is switched off before the next is set, so every refusal has a single cause. A
  // missing section and a foreign restaurant give the same message as an inactive table, so the
  // message alone does not tell the three apart.
  repo_->table_without_section = true;
  auto no_section = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_FALSE(no_section);
  EXPECT_EQ(no_section.error().message(),
            "domain invariant violation: стол не активен для ресторана личной смены или не привязан к секции");
  repo_->table_without_section = false;
  repo_->table_restaurant = "rest-2";
  auto foreign = service_->CreateOrder(ctx_, Command("cmd-foreign"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "domain invariant violation: стол не активен для ресторана личной смены или не привязан к секции");
  repo_->table_restaurant.reset();
  // 0 and 6 are the nearest values outside the allowed range on either side. The refusal concerns
  // the setting itself, so it comes although no order is open yet.
  for (int limit : {0, 6}) {
    repo_->max_open_orders = limit;
    auto refused = service_->CreateOrder(ctx_, Command("cmd-limit-" + std::to_string(limit)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid domain operation: max_open_orders must be between 1 and 5");
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(OrderServiceTest, ARepeatedCommandIDCreatesNothingMore) {
  ASSERT_TRUE(service_->CreateOrder(ctx_, Command("cmd-1")));
  // Makes room for a second order on the same table. Otherwise the table rule would also have a
  // reason to refuse, and the test could not show that the repeated command id is enough.
  db_.Exec("INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table) "
           "VALUES ('rest-1', 5, 1)");
  const std::vector<std::int64_t> before = Rows();
  auto again = service_->CreateOrder(ctx_, Command("cmd-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand));
  EXPECT_EQ(again.error().message(), "duplicate command: cmd-1");
  EXPECT_EQ(Rows(), before);
}

TEST_F(OrderServiceTest, TheRestaurantIDIsComparedTrimmedAndMayBeLeftEmpty) {
  db_.Exec("INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table) "
           "VALUES ('rest-1', 5, 1)");
  // The two values also end up in the command ids, which keeps them distinct, so the second
  // opening is not taken for a repeat of the first.
  for (const char* restaurant : {" rest-1 ", ""}) {
    CreateOrderCommand cmd = Command(std::string("cmd-") + restaurant);
    cmd.RestaurantID = restaurant;
    auto order = service_->CreateOrder(ctx_, cmd);
    EXPECT_TRUE(order) << "'" << restaurant << "': " << order.error().message();
  }
}

// Openings on one table that allows one order, sent at once: exactly one opens, the others see it.
TEST_F(OrderServiceTest, ConcurrentOpeningsOnOneTableOpenOneOrder) {
  constexpr int kCalls = 8;
  std::atomic<int> opened = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // Each thread sends its own command id, so a losing call must be refused by the table rule
      // and not as a duplicate command.
      auto order = service_->CreateOrder(ctx_, Command("cmd-" + std::to_string(i)));
      if (order) {
        ++opened;
      } else if (order.error().message() == "domain invariant violation: open order already exists for table") {
        ++refused;
      } else {
        ADD_FAILURE() << order.error().message();
      }
    });
  }
  // The threads hold references to the counters and the service, so all of them are joined before
  // the counts are read and before the locals go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), kCalls - 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 1);
  // The refused calls left no event either: one order, one outbox row.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 1);
}

// The operator's restaurant's settings as stored (the open-order range is not judged here), the
// defaults without a row; a session without "pos.order.view" and a system origin are refused.
TEST_F(OrderServiceTest, TheBehaviourSettingsAreTheOperatorsRestaurants) {
  const shared::CommandMeta op = testkit::SiteTestOperator();
  auto refused = service_->GetPOSBehaviorSettingsAsOperator(ctx_, op);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrForbidden)) << refused.error().message();

  db_.Grant({"pos.order.view"});
  auto defaults = service_->GetPOSBehaviorSettingsAsOperator(ctx_, op);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->RestaurantID, "rest-1");
  EXPECT_EQ(defaults->MaxOpenOrders, 3);
  EXPECT_FALSE(defaults->AllowMultipleOrdersPerTable);
  EXPECT_EQ(defaults->KitchenPrintTiming, "on_add");
  EXPECT_FALSE(defaults->AllowLiveMenuRefreshForOpenOrders);

  // The two rows differ in every setting, so a read of the wrong restaurant would show in each
  // check below.
  db_.Exec("INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table, "
           "kitchen_print_timing, allow_live_menu_refresh_for_open_orders) "
           "VALUES ('rest-1', 5, 1, 'on_payment_start', 1), ('rest-2', 1, 0, 'on_order_closed', 0)");
  // The stored row says 5 and the repository reports 9, beyond the range that order creation
  // accepts. Reading the settings returns it as it is; only opening an order judges it.
  repo_->max_open_orders = 9;
  auto stored = service_->GetPOSBehaviorSettingsAsOperator(ctx_, op);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->RestaurantID, "rest-1");
  EXPECT_EQ(stored->MaxOpenOrders, 9);
  EXPECT_TRUE(stored->AllowMultipleOrdersPerTable);
  EXPECT_EQ(stored->KitchenPrintTiming, "on_payment_start");
  EXPECT_TRUE(stored->AllowLiveMenuRefreshForOpenOrders);

  // A copy of the operator's command with only the origin changed, so the refusal can come from
  // nothing else. The permission granted above does not help a command without an operator.
  shared::CommandMeta system = op;
  system.Origin = "system_seed";
  auto no_operator = service_->GetPOSBehaviorSettingsAsOperator(ctx_, system);
  ASSERT_FALSE(no_operator);
  EXPECT_TRUE(Is(no_operator.error(), kErrForbidden));
  EXPECT_EQ(no_operator.error().message(), "forbidden");
}

}  // namespace norva::order::app::service_test
