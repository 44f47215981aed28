// Delivery orders on a migrated database: delivery and pickup orders opened for the delivery service
// with the automatic delivery fee, integration orders created in one replayable step at approved
// prices, and the provider's basket, price and quantity changes inside the caller's transaction.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/delivery/domain/schedule_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/delivery_order_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::order::app::system_delivery_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace domainerror;
using namespace delivery_fixture;
using Json = nlohmann::json;

// The clock stands one hour before the ready time used by most commands, so schedules are still
// ahead unless a case moves the ready time itself.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();
constexpr char kReadyAt[] = "2024-05-01T11:00:00Z";

// The fixture joins a migrated database, the real repository and transaction manager, a fixed
// clock and sequential ids. Tests act through the service and then read the tables, so they see
// what was stored as well as what was returned.
class SystemDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(std::string(kMenuSeedSQL) + kSyncStateSeedSQL + kIntegrationMenuSQL + kDeliveryFeeSQL);
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  Result<SystemDeliveryOrderResult> Create(const CreateSystemDeliveryOrderCommand& cmd) {
    return service_->CreateSystemDeliveryOrder(ctx_, cmd);
  }
  // Expectations are used here because a fatal assertion cannot leave a function that returns a
  // value. On failure the caller gets an empty result and the test is already marked as failed.
  SystemDeliveryOrderResult Created(std::string command_id = "cmd-1", std::string delivery_order_id = "do-1") {
    auto created = Create(DeliveryOrder(std::move(command_id), std::move(delivery_order_id), kReadyAt));
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : SystemDeliveryOrderResult{};
  }
  // The command id is fixed, so tests that need an order opened by hand call this once. Mode and
  // restaurant are passed on untouched, which lets cases send blanks and capitals.
  Result<Order> Open(std::string mode, std::string restaurant = "rest-1") {
    return service_->OpenFulfillmentOrder(
        ctx_, OpenFulfillmentOrderInput{.Meta = {.CommandID = "cmd-open", .NodeDeviceID = kNode},
                                        .RestaurantID = std::move(restaurant),
                                        .Mode = std::move(mode)});
  }
  // Runs the work in one transaction, as the delivery command does.
  Status InTx(const std::function<Status(const Context&)>& work) { return tx_->WithinTx(ctx_, work); }

  // Orders, lines, modifiers, guests, surcharges, creation records, outbox rows.
  std::vector<std::int64_t> Rows() {
    // The counts come back in the order of the table list and serve as a fingerprint: equal
    // vectors before and after mean that no row was added or removed. A row changed in place does
    // not show here, so tests read such columns themselves.
    std::vector<std::int64_t> rows;
    for (const char* table : {"orders", "order_lines", "order_line_modifiers", "order_guests", "order_surcharges",
                              "system_delivery_order_creations", "pos_sync_outbox", "local_event_log"}) {
      rows.push_back(db_.Count(std::string("SELECT COUNT(*) FROM ") + table));
    }
    return rows;
  }
  // The events in the order they were written. The row id settles the order of rows that share a
  // sequence number.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    const std::int64_t n = db_.Count("SELECT COUNT(*) FROM pos_sync_outbox");
    for (std::int64_t i = 0; i < n; ++i) {
      // One row is fetched per pass, with the offset as the bound parameter, because the helper
      // returns a single text.
      types.push_back(db_.Text("SELECT command_type FROM pos_sync_outbox ORDER BY sequence_no, rowid LIMIT 1 OFFSET ?",
                               {i}));
    }
    return types;
  }
  // Takes the newest outbox row and steps through its envelope to the event's own data, which is
  // what the tests compare.
  Json LastPayload() {
    return Json::parse(db_.Text("SELECT payload_json FROM pos_sync_outbox ORDER BY sequence_no DESC, rowid DESC "
                                "LIMIT 1"))["payload"]["data"];
  }

  // The members below are built from one another in declaration order: the repository and
  // transaction manager need the database, and the service needs all of them. Moving one up would
  // hand a later member something not yet built.
  MigratedDb db_;
  // The service holds this same clock object, so setting it in a test moves the time the service
  // sees.
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<posstore::Repository> repo_ =
      std::make_shared<posstore::Repository>(db_.db(), OrderSiteStores(db_.db()));
  std::shared_ptr<sqlite::TxManager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<Service> service_ =
      NewService({repo_, tx_, std::make_shared<idgen::SequenceGenerator>(), clock_}, SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// ---- Fulfilment orders and the delivery fee -------------------------------------------------------

TEST_F(SystemDeliveryTest, AnOpenedDeliveryOrderCarriesItsGuestEventAndFee) {
  // An order opened by hand starts with one guest and no shift or table, and takes the currency
  // and menu revision of the seeded site.
  auto order = Open("delivery");
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->FulfillmentMode, "delivery");
  EXPECT_EQ(order->GuestCount, 1);
  EXPECT_TRUE(order->ShiftID.empty());
  EXPECT_TRUE(order->TableID.empty());
  EXPECT_EQ(order->CurrencyCode, "RUB");
  EXPECT_EQ(order->MenuRevision, 12);
  ASSERT_EQ(order->Guests.size(), 1u);
  EXPECT_EQ(order->Guests[0].SequenceNo, 1);

  const Json created = LastPayload();
  EXPECT_EQ(created["purpose"], "sale");
  EXPECT_EQ(created["version"], 1);
  // A new order is its own visit, so both ids are the same.
  EXPECT_EQ(created["visit_id"], order->ID);
  EXPECT_EQ(created["guest_count"], 1);
  ASSERT_EQ(created["guests"].size(), 1u);
  EXPECT_EQ(created["guests"][0]["sequence_no"], 1);
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"OrderCreated"});

  // For an order opened by hand the fee's source is the order's own id. An integration order uses
  // the delivery order id instead, as a later test shows.
  EXPECT_EQ(db_.Text("SELECT source_kind || '|' || source_id || '|' || kind || '|' || reason || '|' || "
                     "calculation_mode || '|' || amount_minor || '|' || policy_revision FROM order_surcharges"),
            "delivery_auto|" + order->ID + "|service_charge|Delivery fee|named_basis|150|1");
}

// One way to set up the restaurant's delivery fee before an opening, with the outcome expected.
// The name also becomes part of the test's name.
struct FeeCase {
  const char* name;
  const char* mode;
  const char* sql;      // applied before the opening
  const char* refusal;  // empty: opened
  std::int64_t surcharges;
};
constexpr char kFeeUnavailable[] = "domain invariant violation: configured delivery fee policy is not available";
constexpr char kNoMode[] = "invalid domain operation: fulfillment order requires delivery or pickup mode";
// The cases fall into three groups. Pickup, missing settings or a fee switched off open the order
// without a fee; a fee that is switched on but whose policy cannot be applied refuses the whole
// order; a mode that is not spelled exactly is refused, since it is not trimmed or lowered.
const FeeCase kFeeCases[] = {
    {"pickup", "pickup", "", "", 0},
    {"delivery", "delivery", "", "", 1},
    {"no_settings_row", "delivery", "DELETE FROM restaurant_delivery_settings", "", 0},
    {"switch_off", "delivery", "UPDATE restaurant_delivery_settings SET delivery_fee_enabled = 0", "", 0},
    {"empty_policy_id", "delivery", "UPDATE restaurant_delivery_settings SET delivery_fee_policy_id = ''",
     "not found", 0},
    {"revision_0", "delivery", "UPDATE pricing_policies SET policy_revision = 0", kFeeUnavailable, 0},
    {"required_permission", "delivery", "UPDATE pricing_policies SET requires_permission = 'pos.x'", kFeeUnavailable,
     0},
    {"manual", "delivery", "UPDATE pricing_policies SET manual = 1", kFeeUnavailable, 0},
    {"inactive", "delivery", "UPDATE pricing_policies SET active = 0", kFeeUnavailable, 0},
    {"other_restaurant", "delivery",
     "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES ('rest-2', "
     "'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE pricing_policies SET restaurant_id = 'rest-2'",
     kFeeUnavailable, 0},
    {"ordered_surcharge", "delivery", "UPDATE pricing_policies SET calculation_mode = 'ordered'", kFeeUnavailable, 0},
    {"discount_policy", "delivery", "UPDATE pricing_policies SET kind = 'discount'", kFeeUnavailable, 0},
    {"capital_mode", "Delivery", "", kNoMode, 0},
    {"blank_mode", " delivery", "", kNoMode, 0},
};

class DeliveryFeeTest : public SystemDeliveryTest, public ::testing::WithParamInterface<FeeCase> {};

TEST_P(DeliveryFeeTest, OpeningWithTheRestaurantsFee) {
  const FeeCase& c = GetParam();
  // The setup runs before the rows are counted, so rows it inserts or deletes are not taken for
  // traces of the refused order.
  if (*c.sql) db_.Exec(c.sql);
  const std::vector<std::int64_t> before = Rows();
  auto order = Open(c.mode);
  // An empty refusal text marks a case that must open. There the number of surcharges tells
  // whether the fee was added.
  if (*c.refusal == '\0') {
    ASSERT_TRUE(order) << order.error().message();
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_surcharges"), c.surcharges);
  } else {
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().message(), c.refusal);
    EXPECT_EQ(Rows(), before) << "nothing of the order remains";
  }
}
// GoogleTest accepts only letters, digits and underscores in such names, which is why the cases
// are named with underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeliveryFeeTest, ::testing::ValuesIn(kFeeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Integration orders ------------------------------------------------------------------------------

TEST_F(SystemDeliveryTest, ACreatedOrderHoldsItsLinesAtApprovedPricesFeeRecordAndEvents) {
  // Follows one creation through everything it writes: the order, its lines and modifiers, the
  // guest, the fee, the creation record and the events.
  SystemDeliveryOrderResult result = Created();
  EXPECT_FALSE(result.Replayed);
  const Order& order = result.Order;
  EXPECT_EQ(order.FulfillmentMode, "delivery");
  EXPECT_EQ(order.DeviceID, kNode);
  EXPECT_EQ(Json::parse(order.ExternalPricingJSON.Text)["commission_basis_points"], 1500);
  ASSERT_EQ(order.Lines.size(), 2u);
  const OrderLine& soup = order.Lines[0];
  EXPECT_EQ(soup.UnitPrice, 450);
  EXPECT_EQ(soup.TotalPrice, 960);  // 2 x 450 + 40 + 20
  ASSERT_EQ(soup.Modifiers.size(), 2u);
  // The modifier prices are the approved ones, 40 and 20. A line without approved prices would
  // have taken 50 and 30 from the menu.
  EXPECT_EQ(soup.Modifiers[0].UnitPrice, 40);
  EXPECT_EQ(soup.Modifiers[1].TotalPrice, 20);
  EXPECT_EQ(order.Lines[1].TotalPrice, 180);
  ASSERT_EQ(order.Guests.size(), 1u);
  // The order has one guest, and each line is assigned to it.
  for (const OrderLine& line : order.Lines) EXPECT_EQ(line.OrderGuestID, order.Guests[0].ID);
  // The snapshot holds the modifiers without ids; the stored modifiers have them.
  const Json snapshot = Json::parse(soup.ModifierSnapshotJSON.Text);
  // The snapshot is built before the modifiers have their own ids, so the id member is present but
  // empty.
  EXPECT_EQ(snapshot[0]["id"], "");
  EXPECT_EQ(snapshot[0]["unit_price"], 40);
  // Creating the order sends nothing to the kitchen; at this time the release is still 40 minutes
  // away.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets"), 0);

  // The fee is tied to the delivery order id, the key the provider knows the order by.
  EXPECT_EQ(db_.Text("SELECT source_id FROM order_surcharges WHERE order_id = ?", {order.ID}), "do-1");
  // The creation record ties the delivery order id to the order, the command and the integration.
  // It also keeps the 64 digits of the payload hash, against which a repeat is judged.
  EXPECT_EQ(db_.Text("SELECT order_id || '|' || command_id || '|' || integration_id || '|' || length(payload_hash) "
                     "FROM system_delivery_order_creations WHERE delivery_order_id = 'do-1'"),
            order.ID + "|cmd-1|int-1|64");
  ASSERT_TRUE(result.Creation.Schedule);
  auto accepted = json::DecodeText<delivery::AcceptedSchedule>(result.Creation.Schedule->Text);
  ASSERT_TRUE(accepted) << accepted.error().message();
  // The release falls 20 minutes before the ready time of 11:00.
  EXPECT_EQ(FormatRFC3339(accepted->ReleaseAt), "2024-05-01T10:40:00Z");
  EXPECT_EQ(accepted->Configuration, AroundTheClock());

  // The order comes first and then one event per line, so a reader of the outbox knows the order
  // before its lines arrive.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"OrderCreated", "OrderLineAdded", "OrderLineAdded"}));
  const Json created = Json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderCreated'"))["payload"]["data"];
  // The creation event already carries both lines with their guest, although each line has an
  // event of its own as well.
  ASSERT_EQ(created["lines"].size(), 2u);
  EXPECT_EQ(created["lines"][0]["order_guest_id"], order.Guests[0].ID);
  // All three events carry the command id and name the order as their aggregate.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-1' AND aggregate_id = ?",
                      {order.ID}),
            3);
}

// Both keys and the payload have to agree for a replay. A command that shares a key but differs
// elsewhere is refused instead of getting the earlier order.
TEST_F(SystemDeliveryTest, TheSameCommandReplaysAndItsKeysRefuseAnotherPayload) {
  SystemDeliveryOrderResult first = Created();
  // The counts after the first creation are the baseline for both the replays and the conflicts
  // below.
  const std::vector<std::int64_t> rows = Rows();

  auto again = Create(DeliveryOrder("cmd-1", "do-1", kReadyAt));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Order.ID, first.Order.ID);
  EXPECT_EQ(again->Order.Lines.size(), 2u);
  // A replay returns the stored creation record, not a new one with a later time or another
  // schedule.
  EXPECT_EQ(again->Creation, first.Creation);
  // Blanks around the ids are trimmed before hashing.
  CreateSystemDeliveryOrderCommand blanks = DeliveryOrder(" cmd-1\t", "  do-1 ", kReadyAt);
  blanks.Lines[1].MenuItemID = " mi-tea ";
  auto trimmed = Create(blanks);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_TRUE(trimmed->Replayed);
  EXPECT_EQ(Rows(), rows);

  // Both keys are the same here and only a quantity differs, so the refusal can come from nothing
  // but the payload hash.
  CreateSystemDeliveryOrderCommand quantity = DeliveryOrder("cmd-1", "do-1", kReadyAt);
  quantity.Lines[0].Quantity = 3;
  // The three conflicts are a new command for a known delivery order, known keys with a changed
  // payload, and a known command for a new delivery order.
  const CreateSystemDeliveryOrderCommand refused[] = {DeliveryOrder("cmd-2", "do-1", kReadyAt), quantity,
                                                      DeliveryOrder("cmd-1", "do-2", kReadyAt)};
  for (const auto& cmd : refused) {
    auto conflict = Create(cmd);
    ASSERT_FALSE(conflict) << cmd.CommandID << " " << cmd.DeliveryOrderID;
    EXPECT_EQ(conflict.error().message(),
              "domain invariant violation: system delivery order key was used with a different payload");
  }
  // Neither the replays nor the conflicts have added a row.
  EXPECT_EQ(Rows(), rows);
}

// Side by side, one command creates one order; every other send replays it.
TEST_F(SystemDeliveryTest, ParallelSendsOfOneCommandCreateOneOrder) {
  // The counters are atomic because the threads raise them side by side. The assertions wait until
  // the threads have been joined.
  std::atomic<int> created{0}, replayed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = Create(DeliveryOrder("cmd-1", "do-1", kReadyAt));
      if (!r) {
        ++failed;
      } else if (r->Replayed) {
        ++replayed;
      } else {
        ++created;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // Of eight sends one creates, which leaves seven replays. No thread may see a conflict or a busy
  // database as an error.
  EXPECT_EQ(replayed.load(), 7);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 1);
  // One order event and two line events, the outbox of a single creation.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"), 3);
}

// Each case breaks one thing in a valid command. The exact message is compared, so a case cannot
// pass because some other check happened to refuse first.
TEST_F(SystemDeliveryTest, CommandRefusalsLeaveNothingBehind) {
  // Starts from the valid command and applies the one change, so the cases stay independent of
  // each other.
  auto with = [](auto change) {
    CreateSystemDeliveryOrderCommand cmd = DeliveryOrder("cmd-1", "do-1", kReadyAt);
    change(cmd);
    return cmd;
  };
  // Gives n equal lines of one unit without approved prices, used to step over the limit of 100
  // lines.
  auto lines = [](std::size_t n) {
    return std::vector<SystemDeliveryOrderLine>(n, SystemDeliveryOrderLine{.MenuItemID = "mi-tea", .Quantity = 1});
  };
  constexpr char kMismatch[] = "invalid domain operation: approved line price does not match line modifiers";
  struct Case {
    const char* name;
    CreateSystemDeliveryOrderCommand cmd;
    const char* refusal;
  };
  const Case cases[] = {
      {"no delivery order id", with([](auto& c) { c.DeliveryOrderID = "  "; }),
       "invalid domain operation: command_id, delivery_order_id, integration_id, restaurant_id and node_device_id "
       "are required"},
      {"mode with a capital", with([](auto& c) { c.FulfillmentMode = "Delivery"; }),
       "invalid domain operation: system order requires delivery or pickup fulfillment_mode"},
      {"mode with a blank", with([](auto& c) { c.FulfillmentMode = " delivery"; }),
       "invalid domain operation: system order requires delivery or pickup fulfillment_mode"},
      {"no lines", with([&](auto& c) { c.Lines.clear(); }), "invalid domain operation: system order requires 1..100 lines"},
      {"101 lines", with([&](auto& c) { c.Lines = lines(101); }),
       "invalid domain operation: system order requires 1..100 lines"},
      {"quantity 0", with([](auto& c) { c.Lines[1].Quantity = 0; }),
       "invalid domain operation: line menu_item_id and positive quantity are required"},
      {"snapshot of another connection", with([](auto& c) { c.ExternalPricing->SourceConnectionID = "int-2"; }),
       "invalid domain operation: external pricing does not belong to integration"},
      {"snapshot of 10001 bp", with([](auto& c) { c.ExternalPricing->CommissionBasisPoints = 10001; }),
       "invalid domain operation: external pricing does not belong to integration"},
      {"another node", with([](auto& c) { c.NodeDeviceID = "node-2"; }),
       "forbidden: node_device_id does not match this edge node's paired identity"},
      {"no schedule", with([](auto& c) { c.Schedule.reset(); }), "invalid domain operation: delivery schedule is required"},
      {"schedule in another zone", with([](auto& c) { c.Schedule->Configuration.Timezone = "Europe/London"; }),
       "domain invariant violation: delivery schedule timezone differs from restaurant"},
      {"ready time passed", with([](auto& c) { c.Schedule->ReadyAt = ParseOffsetTime("2024-05-01T09:00:00Z").value(); }),
       "domain invariant violation: delivery ready_at has expired"},
      {"duplicate approved modifier", with([](auto& c) { c.Lines[0].ApprovedPrice->Modifiers[1] = {"mg-size", "mo-big", 5}; }),
       "invalid domain operation: approved modifier price is invalid"},
      {"one approved modifier fewer", with([](auto& c) { c.Lines[0].ApprovedPrice->Modifiers.pop_back(); }), kMismatch},
      {"approved key with blanks", with([](auto& c) { c.Lines[0].ApprovedPrice->Modifiers[1].ModifierOptionID = " mo-bread"; }),
       "invalid domain operation: approved price is missing for line modifier"},
      {"negative approved unit price", with([](auto& c) { c.Lines[1].ApprovedPrice->UnitPriceMinor = -1; }), kMismatch},
      {"total of 2^53", with([](auto& c) {
         // Two units make 2^53, one more than the largest amount allowed. The sum still fits in 64
         // bits, so only the bound can refuse it.
         c.Lines[1].ApprovedPrice->UnitPriceMinor = 4503599627370496;  // 2^52
         c.Lines[1].Quantity = 2;
       }),
       "invalid domain operation: line total overflow"},
      {"product past the 64-bit range", with([](auto& c) {
         // Four units make 2^64, which would wrap to 0 in 64-bit arithmetic and look like a valid
         // total. The bound has to be checked before the product is formed.
         c.Lines[1].ApprovedPrice->UnitPriceMinor = 4611686018427387904;  // 2^62
         c.Lines[1].Quantity = 4;
       }),
       "invalid domain operation: line total overflow"},
      {"item of no source", with([](auto& c) { c.Lines[1] = {.MenuItemID = "mi-local", .Quantity = 1}; }),
       "domain invariant violation: menu item belongs to another source"},
      {"single unit twice", with([](auto& c) { c.Lines[1] = {.MenuItemID = "mi-pass", .Quantity = 2}; }),
       "invalid domain operation: quantity cannot exceed 1 for single-unit-per-line item"},
  };
  // One baseline serves all the cases, since each of them must leave the counts as they were.
  const std::vector<std::int64_t> rows = Rows();
  for (const Case& c : cases) {
    auto refused = Create(c.cmd);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.refusal) << c.name;
    EXPECT_EQ(Rows(), rows) << c.name;
  }
}

TEST_F(SystemDeliveryTest, LineEdges) {
  // 100 lines are accepted.
  CreateSystemDeliveryOrderCommand hundred = DeliveryOrder("cmd-100", "do-100", kReadyAt);
  // The largest order allowed; the refusals above use 101 lines for the other side of this limit.
  hundred.Lines.assign(100, SystemDeliveryOrderLine{.MenuItemID = "mi-tea", .Quantity = 1});
  auto many = Create(hundred);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->Order.Lines.size(), 100u);

  // An approved unit price of 0 leaves the modifiers' total; 2^53 - 1 exactly is accepted.
  CreateSystemDeliveryOrderCommand edges = DeliveryOrder("cmd-2", "do-2", kReadyAt);
  // With a unit price of 0 the soup costs only its modifiers: 2 x 0 + 40 + 20 = 60.
  edges.Lines[0].ApprovedPrice->UnitPriceMinor = 0;
  // One unit without modifiers puts the line total exactly on the bound, where it is still
  // accepted.
  edges.Lines[1].ApprovedPrice->UnitPriceMinor = 9007199254740991;
  auto priced = Create(edges);
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_EQ(priced->Order.Lines[0].TotalPrice, 60);
  EXPECT_EQ(priced->Order.Lines[1].TotalPrice, 9007199254740991);

  // Without an approved price the line takes the frozen menu's prices; a pickup order has no fee.
  CreateSystemDeliveryOrderCommand menu = DeliveryOrder("cmd-3", "do-3", kReadyAt);
  // Only the soup loses its approved price, so menu prices and approved prices stand side by side
  // in one order.
  menu.FulfillmentMode = "pickup";
  menu.Lines[0].ApprovedPrice.reset();
  auto at_menu = Create(menu);
  ASSERT_TRUE(at_menu) << at_menu.error().message();
  EXPECT_EQ(at_menu->Order.Lines[0].TotalPrice, 1080);  // 2 x 500 + 50 + 30
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_surcharges WHERE order_id = ?", {at_menu->Order.ID}), 0);
}

// An item's quarantine mark is held twice, in the menu context frozen with the order and in the
// live catalog. A line is accepted when the two agree and refused when they differ.
TEST_F(SystemDeliveryTest, QuarantineMustAgreeBetweenFrozenContextAndMenu) {
  // mi-q is quarantined in the catalog from the start, so in the frozen context too: accepted.
  CreateSystemDeliveryOrderCommand both = DeliveryOrder("cmd-q", "do-q", kReadyAt);
  both.Lines = {{.MenuItemID = "mi-q", .Quantity = 1}};
  auto accepted = Create(both);
  ASSERT_TRUE(accepted) << accepted.error().message();
  // The tea quarantined in the menu only, after its order's context was frozen: the add is refused.
  SystemDeliveryOrderResult order = Created("cmd-t", "do-t");
  // The mark is set after the order exists, so its frozen context still has the tea without
  // quarantine.
  db_.Exec("UPDATE catalog_items SET quarantined = 1 WHERE id = 'ci-tea'");
  Status refused = InTx([&](const Context& c) -> Status {
    auto added = service_->ChangeSystemDeliveryBasketLines(c, order.Order.ID, kNode, "cmd-add", kIntegration,
                                                           {{.MenuItemID = "mi-tea", .Quantity = 1}}, {});
    // The refusal has to be returned from the work as a status, since the transaction sees only
    // that and not the result of the call.
    if (!added) return Fail(added.error());
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "domain invariant violation: quarantined item requires its external order");
}

// The trial mark travels in the context and silences only the audit log lines. The order, its
// events and its creation record are written as usual.
TEST_F(SystemDeliveryTest, UnderTheTrialMarkNoAuditLineIsWrittenButEverythingElseIs) {
  // The capture starts before the first call, so a line logged by the trial would be found.
  LogCapture logs;
  auto trial = service_->CreateSystemDeliveryOrder(shared::WithTrialWrite(ctx_), DeliveryOrder("cmd-1", "do-1", kReadyAt));
  ASSERT_TRUE(trial) << trial.error().message();
  EXPECT_TRUE(logs.WithMessage("system delivery order create requested").empty());
  EXPECT_TRUE(logs.WithMessage("system delivery order create completed").empty());
  EXPECT_EQ(EventTypes().size(), 3u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_delivery_order_creations"), 1);

  // New keys make this a real creation. With the first command's keys it would replay, and the
  // completed line would not say that replayed is false.
  auto audited = Create(DeliveryOrder("cmd-2", "do-2", kReadyAt));
  ASSERT_TRUE(audited) << audited.error().message();
  const auto attempt = logs.One("system delivery order create requested");
  EXPECT_EQ(attempt["line_count"], 2);
  EXPECT_EQ(attempt["action"], "order.system_delivery_create");
  EXPECT_EQ(logs.One("system delivery order create completed")["replayed"], false);
}

// The hash is taken over one fixed text: the golden bytes of a command with every kind of member.
TEST(SystemDeliveryPayloadHash, GoldenText) {
  // Blanks around the delivery order id and a time with a trailing zero and an offset are chosen
  // to show up in the text. The id comes out trimmed; the time loses the zero but keeps its offset
  // of three hours.
  CreateSystemDeliveryOrderCommand cmd = DeliveryOrder("cmd-1", " do-1 ", "2024-05-01T14:00:00.250+03:00");
  // One line with one modifier and one approved price keeps the expected text short while each
  // kind of member still occurs once.
  cmd.Lines.resize(1);
  cmd.Lines[0].SelectedModifiers.resize(1);
  cmd.Lines[0].ApprovedPrice->Modifiers.resize(1);
  cmd.Lines[0].MenuItemID = "<a&b>\xe2\x80\xa8\xff";
  cmd.Schedule->Configuration.Intervals = std::vector<delivery::ScheduleInterval>{{1, "09:00", "17:00"}};
  cmd.Schedule->AllowImmediate = true;
  // Trimming comes first, because the text function writes the ids as it finds them. Hashing an
  // untrimmed command would make a repeat with blanks look like another payload.
  const CreateSystemDeliveryOrderCommand normalized = normalizeSystemDeliveryCommand(cmd);
  // Member names, their order, the escapes and the null for absent date exceptions all enter the
  // hash. A change to any of them alters the hash of the same command, which then no longer equals
  // the one stored with an earlier creation.
  EXPECT_EQ(systemDeliveryPayloadText(normalized),
            "{\"delivery_order_id\":\"do-1\",\"integration_id\":\"int-1\",\"restaurant_id\":\"rest-1\","
            "\"fulfillment_mode\":\"delivery\",\"lines\":[{\"menu_item_id\":\"\\u003ca\\u0026b\\u003e\\u2028\xef\xbf\xbd\","
            "\"quantity\":2,\"selected_modifiers\":[{\"modifier_group_id\":\"mg-size\",\"modifier_option_id\":\"mo-big\","
            "\"quantity\":1}],\"approved_price\":{\"unit_price_minor\":450,\"modifiers\":[{\"modifier_group_id\":\"mg-size\","
            "\"modifier_option_id\":\"mo-big\",\"unit_price_minor\":40}]}}],\"schedule\":{\"AllowImmediate\":true,"
            "\"ready_at\":\"2024-05-01T14:00:00.25+03:00\",\"configuration\":{\"restaurant_id\":\"rest-1\",\"revision\":1,"
            "\"timezone\":\"UTC\",\"ordering_enabled\":true,\"paused\":false,\"modes\":[\"delivery\",\"pickup\"],"
            "\"pickup_preparation_minutes\":20,\"intervals\":[{\"weekday\":1,\"start\":\"09:00\",\"end\":\"17:00\"}],"
            "\"date_exceptions\":null}},\"external_pricing\":{\"source_connection_id\":\"int-1\",\"revision\":1,"
            "\"commission_basis_points\":1500,\"commission_calculation_basis\":\"after_discounts_after_tax\","
            "\"extraction_order\":[\"tax\",\"commission\",\"discounts_surcharges\",\"named_fees\"]}}");
  const std::string hash = systemDeliveryPayloadHash(normalized);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The command id and the node are not part of it.
  CreateSystemDeliveryOrderCommand other = normalized;
  other.CommandID = "cmd-9";
  other.NodeDeviceID = "node-9";
  EXPECT_EQ(systemDeliveryPayloadHash(other), hash);
}

TEST(ApplyApprovedLinePrice, TotalsStayWithinTheBound) {
  // The quantities 3 and 1 are unequal on purpose: a price put on the wrong modifier would change
  // the total.
  std::vector<LineModifier> modifiers{{.ModifierGroupID = "g", .ModifierOptionID = "a", .Quantity = 3},
                                      {.ModifierGroupID = "g", .ModifierOptionID = "b", .Quantity = 1}};
  // The approved prices are listed in the opposite order to the modifiers, so they have to be
  // matched by their ids. The total is 3 x 5 + 1 x 7 = 22.
  auto totals = applyApprovedLinePrice({.UnitPriceMinor = 10, .Modifiers = {{"g", "b", 7}, {"g", "a", 5}}}, modifiers);
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(totals->ModifierTotal, 22);
  EXPECT_EQ(modifiers[0].TotalPrice, 15);
  EXPECT_EQ(modifiers[1].UnitPrice, 7);
  // A product past 2^53 - 1, and a sum past it of two that fit, are refused.
  for (const auto& [a, b] : {std::pair<std::int64_t, std::int64_t>{3002399751580331, 0},
                             std::pair<std::int64_t, std::int64_t>{3002399751580330, 9}}) {
    // The function writes prices into its argument, so each pair works on a fresh copy.
    std::vector<LineModifier> copy = modifiers;
    auto refused = applyApprovedLinePrice({.Modifiers = {{"g", "a", a}, {"g", "b", b}}}, copy);
    ASSERT_FALSE(refused) << a;
    EXPECT_EQ(refused.error().message(), "invalid domain operation: modifier total overflow");
  }
  // The product is 9007199254740990, so a modifier total of 1 lands on the bound and 2, in the
  // next line, goes one past it.
  EXPECT_EQ(BoundedLineTotal(3, 3002399751580330, 1), 9007199254740991);
  EXPECT_FALSE(BoundedLineTotal(3, 3002399751580330, 2));
  // A negative quantity gives none, even though the sum would be far from the upper bound.
  EXPECT_FALSE(BoundedLineTotal(1, -1, 0));
}

// ---- Changes of integration orders -------------------------------------------------------------

class SystemDeliveryChangesTest : public SystemDeliveryTest {
 protected:
  // Each test starts from one created integration order: the soup line first, with 2 units and two
  // modifiers, and then the tea line, with 1 unit and none.
  void SetUp() override {
    SystemDeliveryTest::SetUp();
    order_ = Created();
    soup_ = order_.Order.Lines[0].ID;
    tea_ = order_.Order.Lines[1].ID;
  }
  // Runs the basket change in a transaction of its own. An empty order id stands for the order
  // made in the setup, so a test can aim the change at another order.
  Result<std::vector<OrderLine>> Basket(std::vector<SystemDeliveryOrderLine> add, std::vector<std::string> voids,
                                        std::string order_id = {}) {
    // The transaction wants a status and the test wants the lines, so the full result is kept
    // outside the work while only its success or error goes back to the transaction.
    std::optional<Result<std::vector<OrderLine>>> out;
    Status status = InTx([&](const Context& c) -> Status {
      out = service_->ChangeSystemDeliveryBasketLines(c, order_id.empty() ? order_.Order.ID : order_id, kNode,
                                                      "cmd-basket", kIntegration, add, voids);
      return *out ? Ok() : Status(Fail(out->error()));
    });
    return *out;
  }
  // The whole list goes in one call and one transaction, so a refused entry ends the work with an
  // error for all of them.
  Status Prices(std::vector<SystemDeliveryPriceChange> changes) {
    return InTx([&](const Context& c) {
      return service_->ChangeSystemDeliveryLinePrices(c, order_.Order.ID, kNode, "cmd-prices", changes);
    });
  }
  Status Quantities(std::vector<SystemDeliveryQuantityChange> changes) {
    return InTx([&](const Context& c) {
      return service_->ChangeSystemDeliveryQuantities(c, order_.Order.ID, kNode, "cmd-quantities", changes);
    });
  }
  std::int64_t Outbox() { return db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"); }

  SystemDeliveryOrderResult order_;
  std::string soup_, tea_;
};

// The plain context has no transaction. The arguments are otherwise acceptable, so the missing
// transaction is the only ground for refusal.
TEST_F(SystemDeliveryChangesTest, EveryChangeNeedsTheCallersTransaction) {
  auto basket = service_->ChangeSystemDeliveryBasketLines(ctx_, order_.Order.ID, kNode, "c", kIntegration, {}, {tea_});
  Status prices =
      service_->ChangeSystemDeliveryLinePrices(ctx_, order_.Order.ID, kNode, "c", {{tea_, "mi-tea", {.UnitPriceMinor = 1}}});
  Status quantities = service_->ChangeSystemDeliveryQuantities(ctx_, order_.Order.ID, kNode, "c", {{tea_, "mi-tea", 2}});
  // The basket call returns lines instead of a status, so it is turned into one to be checked
  // together with the other two.
  for (const Status& refused : {basket ? Status(Ok()) : Status(Fail(basket.error())), prices, quantities}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid domain operation");
  }
  // Status, quantity and price together cover what the three calls would have changed on the tea
  // line.
  EXPECT_EQ(db_.Text("SELECT status || '|' || quantity || '|' || unit_price FROM order_lines WHERE id = ?", {tea_}),
            "active|1|180");
}

// The tea line is replaced in one call: the old line is voided and a new one is added at another
// price.
TEST_F(SystemDeliveryChangesTest, BasketVoidsThenAddsWithTheirEvents) {
  const std::int64_t before = Outbox();
  auto added = Basket({{.MenuItemID = "mi-tea", .Quantity = 2, .ApprovedPrice = ApprovedLinePrice{.UnitPriceMinor = 150}}},
                      {tea_});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->size(), 1u);
  // Two units at the approved 150, not at the 180 of the voided line.
  EXPECT_EQ((*added)[0].TotalPrice, 300);
  EXPECT_EQ(db_.Text("SELECT status FROM order_lines WHERE id = ?", {tea_}), "voided");
  // One event for the void and one for the addition; voiding does not write a price or quantity
  // event as well.
  EXPECT_EQ(Outbox(), before + 2);
  const Json voided = Json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderLineVoided'"))["payload"]["data"];
  EXPECT_EQ(voided.size(), 1u);  // the line alone, no reason
  EXPECT_EQ(voided["line"]["status"], "voided");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'cmd-basket'"), 2);
}

// Malformed calls get the invalid operation error, while calls that are well formed but do not fit
// the stored state get the invariant violation. The messages keep the two apart.
TEST_F(SystemDeliveryChangesTest, BasketRefusals) {
  const std::vector<SystemDeliveryOrderLine> hundred_one(101, {.MenuItemID = "mi-tea", .Quantity = 1});
  const std::vector<std::string> hundred_one_voids(101, tea_);
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {})).message(), "invalid domain operation");
  EXPECT_EQ(testkit::RefusalOf(Basket(hundred_one, {})).message(), "invalid domain operation");
  EXPECT_EQ(testkit::RefusalOf(Basket({}, hundred_one_voids)).message(), "invalid domain operation");
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {tea_, tea_})).message(), "invalid domain operation");
  EXPECT_EQ(testkit::RefusalOf(Basket({{.MenuItemID = "mi-tea", .Quantity = 0}}, {})).message(),
            "invalid domain operation");
  // This void is committed, so the next call meets a line that is already voided. Within one call
  // the same id twice is a different refusal, tested above.
  ASSERT_TRUE(Basket({}, {tea_}));
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {tea_})).message(), "domain invariant violation");  // already voided

  // A hand-opened delivery order, an order with an active precheck and a locked order are refused.
  auto manual = Open("delivery");
  ASSERT_TRUE(manual);
  // The order has the right mode and is open, but no integration created it, so its lines are
  // closed to the provider.
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {soup_}, manual->ID)).message(), "domain invariant violation");
  db_.Exec("INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
           "created_at, issued_at) VALUES ('pc-1', ?, 'issued', 0, 0, 0, 0, '{}', 't', 't')",
           {order_.Order.ID});
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {soup_})).message(), "domain invariant violation");
  // The precheck is removed first, so that the locked status is the only thing left to refuse the
  // change.
  db_.Exec("DELETE FROM prechecks; UPDATE orders SET status = 'locked' WHERE id = ?", {order_.Order.ID});
  EXPECT_EQ(testkit::RefusalOf(Basket({}, {soup_})).message(), "domain invariant violation");
  // The soup was named in each refused call and is still active, so none of them voided it.
  EXPECT_EQ(db_.Text("SELECT status FROM order_lines WHERE id = ?", {soup_}), "active");
}

TEST_F(SystemDeliveryChangesTest, PriceChanges) {
  const std::int64_t before = Outbox();
  // Read before the clock moves on. If the line were rewritten with equal prices, the later time
  // would show.
  const std::string updated_at = db_.Text("SELECT updated_at FROM order_lines WHERE id = ?", {soup_});
  // The bread comes before the big size here, the reverse of the line's own order. The prices
  // still count as unchanged, because they are matched by ids and compared in the line's order.
  const ApprovedLinePrice current{.UnitPriceMinor = 450, .Modifiers = {{"mg-size", "mo-bread", 20}, {"mg-size", "mo-big", 40}}};
  // The current prices again: nothing written.
  clock_->Set(kNow + std::chrono::minutes(1));
  ASSERT_TRUE(Prices({{soup_, "mi-soup", current}}));
  EXPECT_EQ(Outbox(), before);
  EXPECT_EQ(db_.Text("SELECT updated_at FROM order_lines WHERE id = ?", {soup_}), updated_at);

  // Only a modifier's price changes: the line is rewritten with its event.
  ApprovedLinePrice bread = current;
  // The bread goes from 20 to 25 while the unit price stays at 450, so the comparison has to look
  // at the modifiers too.
  bread.Modifiers[0].UnitPriceMinor = 25;
  ASSERT_TRUE(Prices({{soup_, "mi-soup", bread}}));
  EXPECT_EQ(Outbox(), before + 1);
  EXPECT_EQ(EventTypes().back(), "OrderLinePriceChanged");
  // 2 x 450 + 40 + 25 = 965, five more than at creation.
  EXPECT_EQ(db_.Count("SELECT total_price FROM order_lines WHERE id = ?", {soup_}), 965);
  EXPECT_EQ(db_.Count("SELECT total_price FROM order_line_modifiers WHERE modifier_option_id = 'mo-bread'"), 25);
  // The bread is at index 1 because the snapshot keeps the line's order, not the order of the
  // approved prices. The row, its modifiers and the snapshot must all show the new price.
  EXPECT_EQ(Json::parse(db_.Text("SELECT modifier_snapshot_json FROM order_lines WHERE id = ?", {soup_}))[1]["unit_price"],
            25);

  ApprovedLinePrice fewer = current;
  // One approved price is left for a line with two modifiers. The missing one is not filled in
  // from the stored price.
  fewer.Modifiers.pop_back();
  EXPECT_EQ(testkit::RefusalOf(Prices({{soup_, "mi-soup", fewer}})).message(),
            "invalid domain operation: approved line price does not match line modifiers");
  // The line id is right but the menu item is not the line's. The pair is checked so that a price
  // meant for another item cannot land here.
  EXPECT_EQ(testkit::RefusalOf(Prices({{soup_, "mi-tea", current}})).message(), "domain invariant violation");
  // Both prices would be acceptable alone; naming one line twice in a call is what is refused.
  EXPECT_EQ(
      testkit::RefusalOf(Prices({{tea_, "mi-tea", {.UnitPriceMinor = 1}}, {tea_, "mi-tea", {.UnitPriceMinor = 2}}}))
          .message(),
      "invalid domain operation");
  // The price is 2^53, one past the bound, with a quantity of 1.
  EXPECT_EQ(testkit::RefusalOf(Prices({{tea_, "mi-tea", {.UnitPriceMinor = 9007199254740992}}})).message(),
            "invalid domain operation");
}

TEST_F(SystemDeliveryChangesTest, QuantityChanges) {
  // A line of 3 units at 100 with modifier totals of 50 changed to 5 units totals 550.
  db_.Exec("UPDATE order_lines SET quantity = 3, unit_price = 100 WHERE id = ?", {soup_});
  // The soup has two modifiers, so 25 each gives the 50 that goes into the total. Values set by
  // hand show that the stored amounts are used, not the menu or the approved prices.
  db_.Exec("UPDATE order_line_modifiers SET total_price = 25 WHERE order_line_id = ?", {soup_});
  const std::int64_t before = Outbox();
  ASSERT_TRUE(Quantities({{soup_, "mi-soup", 5}}));
  // 5 x 100 + 50 = 550. Scaling the modifiers with the units would have given more.
  EXPECT_EQ(db_.Count("SELECT total_price FROM order_lines WHERE id = ?", {soup_}), 550);
  // The modifier's own quantity stays at 1 when the line's quantity changes.
  EXPECT_EQ(db_.Count("SELECT quantity FROM order_line_modifiers WHERE order_line_id = ? LIMIT 1", {soup_}), 1);
  // The same quantity again is rewritten with its event.
  ASSERT_TRUE(Quantities({{soup_, "mi-soup", 5}}));
  // Two calls have written two events, the second for a quantity that did not change. Price
  // changes behave differently and skip equal values.
  EXPECT_EQ(Outbox(), before + 2);
  EXPECT_EQ(EventTypes().back(), "OrderLineQuantityChanged");

  // The stop list refuses a raise, not a lowering.
  db_.Exec("INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, source, active, updated_at) "
           "VALUES ('sl-1', 'rest-1', 'ci-soup', 'manual', 1, 't')");
  // The line stands at 5, so 6 is a raise and meets the stop list.
  EXPECT_EQ(testkit::RefusalOf(Quantities({{soup_, "mi-soup", 6}})).message(),
            "sale unavailable: catalog item is in active stop-list");
  // The stop is still active, yet going down from 5 to 4 is accepted.
  EXPECT_TRUE(Quantities({{soup_, "mi-soup", 4}}));

  // A single-unit item: 2 refused, 1 accepted.
  auto pass = Basket({{.MenuItemID = "mi-pass", .Quantity = 1}}, {});
  ASSERT_TRUE(pass) << pass.error().message();
  const std::string pass_id = (*pass)[0].ID;
  EXPECT_EQ(testkit::RefusalOf(Quantities({{pass_id, "mi-pass", 2}})).message(), "invalid domain operation");
  // The line already has 1 unit, so this is neither a raise nor past the limit of a single unit,
  // and it is accepted.
  EXPECT_TRUE(Quantities({{pass_id, "mi-pass", 1}}));

  EXPECT_EQ(testkit::RefusalOf(Quantities({{tea_, "mi-tea", 0}})).message(), "invalid domain operation");
  EXPECT_EQ(testkit::RefusalOf(Quantities({{tea_, "mi-tea", 2}, {tea_, "mi-tea", 3}})).message(),
            "invalid domain operation");
  // The tea line is named with the soup's menu item, which is refused as not fitting the stored
  // line.
  EXPECT_EQ(testkit::RefusalOf(Quantities({{tea_, "mi-soup", 2}})).message(), "domain invariant violation");
  EXPECT_EQ(
      testkit::RefusalOf(Quantities(std::vector<SystemDeliveryQuantityChange>(101, {tea_, "mi-tea", 1}))).message(),
      "invalid domain operation");
  // 2^52 units at 180 are far past the bound, so the total is refused before the line is written.
  EXPECT_EQ(testkit::RefusalOf(Quantities({{tea_, "mi-tea", 4503599627370496}})).message(), "invalid domain operation");
}

}  // namespace norva::order::app::system_delivery_test
