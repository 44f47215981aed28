// Discounts and surcharges of an open order on a migrated database: what a policy, a typed-in
// discount, a removal and a surcharge write, and the refusals that leave nothing behind.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/app/service.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::pricing::app::order_adjustments_test {

using namespace ::norva::testkit;
using namespace order::store_test_seed;
using namespace order::guest_test_site;
using namespace domainerror;

// Runs the pricing service against a real migrated database, with repository, transaction manager
// and sessions wired as in the fixture below and only the clock and the ids made predictable. Each
// test builds a command through a helper, sends it to the service, then reads tables and outbox
// directly to see what was kept. Refusals are judged by comparing row counts from before and after
// the call. The seeded order o-1, with active lines worth 500, is the shared starting point, and
// this fixed time is what the expected timestamps rest on.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// The price changes a sink was asked to project.
class RecordingSink final : public ManualOrderProjectionSink {
 public:
  // Keeps just the order id, which is enough to see whether and for which order the service asked
  // for a projection. It always succeeds, so it never causes a rollback.
  Status RecordManualPricingChange(const Context&, std::string_view order_id, const shared::CommandMeta&,
                                   Time) override {
    orders.emplace_back(order_id);
    return Ok();
  }
  std::vector<std::string> orders;
};

// Holds a complete service over one database. Members are initialised in the order they are
// declared, so db_ and clock_ must stay above repo_, and repo_ above service_, because each
// initialiser uses the earlier ones.
class OrderAdjustmentsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the service already exists when the rows arrive; it reads
  // them only when a command runs. The three permissions are those of the add and remove commands,
  // and pos.pricing.boss is missing so that a policy can be refused for it.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kLinesSeedSQL + kPoliciesSeedSQL +
             kSyncProducerSQL);
    db_.Grant({"pos.pricing.discount.apply", "pos.pricing.discount.remove", "pos.pricing.surcharge.apply"});
  }

  // Builds a command that passes the metadata checks for order o-1. The operator's data is
  // assigned to the whole CommandMeta base, so the command id has to be set afterwards or it would
  // be overwritten. Left blank, the id is generated by the service, and the same command can be
  // sent again without being a duplicate.
  template <class Cmd>
  Cmd Command(std::string command_id = {}) {
    Cmd cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.OrderID = "o-1";
    return cmd;
  }
  // Sets nothing but the policy id, because an amount, scope or index beside it would be refused.
  AddDiscountCommand Policy(std::string id) {
    auto cmd = Command<AddDiscountCommand>();
    cmd.PricingPolicyID = std::move(id);
    return cmd;
  }
  // Sets no policy id, so the service takes the values as typed in. ValueBasisPoints stays unset:
  // these discounts are given by amount.
  AddDiscountCommand Manual(std::string scope, std::string kind, std::int64_t amount, std::int64_t index,
                            std::string line = {}) {
    auto cmd = Command<AddDiscountCommand>();
    cmd.Scope = std::move(scope);
    cmd.AmountKind = std::move(kind);
    cmd.AmountMinor = amount;
    cmd.ApplicationIndex = index;
    cmd.OrderLineID = std::move(line);
    return cmd;
  }
  // An ordinary surcharge policy works without a command id, while the named fee pp-fee needs one
  // passed in.
  AddSurchargeCommand Surcharge(std::string policy, std::string command_id = {}) {
    auto cmd = Command<AddSurchargeCommand>(std::move(command_id));
    cmd.PricingPolicyID = std::move(policy);
    return cmd;
  }
  // Discount rows, surcharge rows and outbox rows.
  std::vector<std::int64_t> Rows() {
    // Order-scoped discounts are counted in order_line_discounts too. Taking the three numbers
    // together shows a leftover event as well as a leftover row.
    return {db_.Count("SELECT COUNT(*) FROM order_line_discounts"), db_.Count("SELECT COUNT(*) FROM order_surcharges"),
            db_.Count("SELECT COUNT(*) FROM pos_sync_outbox")};
  }
  nlohmann::json LastPayload(std::string_view type) {
    // Picks the newest outbox row of the given event type by rowid, which also works while the
    // fixed clock gives rows the same time. The event's own fields sit under payload.data in the
    // envelope.
    auto envelope = nlohmann::json::parse(db_.Text(
        "SELECT payload_json FROM pos_sync_outbox WHERE command_type = ? ORDER BY rowid DESC LIMIT 1", {type}));
    return envelope["payload"]["data"];
  }

  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<posstore::Repository> repo_ = [this] {
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db_.db());
    return std::make_shared<posstore::Repository>(db_.db(), std::move(stores));
  }();
  // The sequence generator stands in for random ids. No projection sink is passed, so a delivery
  // order's price change fails until a test adds one.
  std::shared_ptr<Service> service_ =
      NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(),
                  clock_},
                 SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// Follows a policy discount from the row to the event and on to the calculated total. An order
// discount has no line, so order_line_id must be absent from the payload and not merely null.
TEST_F(OrderAdjustmentsTest, APolicyDiscountIsRepricedStoredAndAnnounced) {
  auto discount = service_->AddDiscount(ctx_, Policy("pp-order"));
  ASSERT_TRUE(discount) << discount.error().message();
  EXPECT_EQ(discount->Scope, "order");
  EXPECT_EQ(discount->ValueBasisPoints, 1000);
  EXPECT_EQ(discount->ApplicationIndex, 1);
  EXPECT_EQ(discount->Reason, "Happy hour");  // the policy's name without a reason of the command
  EXPECT_EQ(discount->CreatedAt, kNow);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_discounts WHERE id = ?", {discount->ID}), 1);
  auto payload = LastPayload("OrderDiscountApplied");
  EXPECT_EQ(payload["id"], discount->ID);
  EXPECT_EQ(payload["pricing_policy_id"], "pp-order");
  EXPECT_FALSE(payload.contains("order_line_id"));
  EXPECT_FALSE(payload.contains("pinned_allocations"));
  // 500 of active lines, 10 % off.
  auto priced = service_->CalculateOrderPricing(ctx_, "o-1");
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->DiscountTotalMinor, 50);
}

// Covers the typed-in path and its way back. The reasons are padded with spaces to show that both
// commands trim them, and the removal event must still name the line although its row is gone.
TEST_F(OrderAdjustmentsTest, ATypedInLineDiscountKeepsItsLineAndTheRemovalAnswersTheNewPricing) {
  auto cmd = Manual("line", "fixed", 40, 1, "l-1");
  cmd.Reason = "  regular  ";
  auto discount = service_->AddDiscount(ctx_, cmd);
  ASSERT_TRUE(discount) << discount.error().message();
  EXPECT_EQ(discount->OrderLineID, "l-1");
  EXPECT_EQ(discount->Reason, "regular");
  EXPECT_FALSE(discount->PricingPolicyID);

  auto remove = Command<RemoveDiscountCommand>();
  remove.DiscountID = discount->ID;
  remove.Reason = " mistake ";
  auto pricing = service_->RemoveDiscount(ctx_, remove);
  ASSERT_TRUE(pricing) << pricing.error().message();
  EXPECT_EQ(pricing->DiscountTotalMinor, 0);
  // The subtotal never included the discount: 500 is the sum of the lines, and only the discount
  // total falls from 40 to 0.
  EXPECT_EQ(pricing->SubtotalMinor, 500);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_discounts"), 0);
  auto payload = LastPayload("OrderDiscountRemoved");
  EXPECT_EQ(payload["id"], discount->ID);
  EXPECT_EQ(payload["order_line_id"], "l-1");
  EXPECT_EQ(payload["removal_reason"], "mistake");
  EXPECT_EQ(payload["removed_at"], "2024-05-01T10:00:00Z");
}

// The returned value and the stored row differ on purpose here. The service leaves the modes of a
// typed-in surcharge empty, in its answer and in the event, while the table holds ordered and
// none.
TEST_F(OrderAdjustmentsTest, AManualSurchargeAnswersEmptyModesAndIsStoredOrdered) {
  auto cmd = Command<AddSurchargeCommand>("cmd-svc");
  cmd.AmountKind = "percentage";
  cmd.ValueBasisPoints = 500;
  cmd.ApplicationIndex = 2;
  auto surcharge = service_->AddSurcharge(ctx_, cmd);
  ASSERT_TRUE(surcharge) << surcharge.error().message();
  EXPECT_EQ(surcharge->Kind, "service_charge");
  EXPECT_EQ(surcharge->CalculationMode, "");
  EXPECT_EQ(surcharge->FeeTaxBehavior, "");
  EXPECT_EQ(surcharge->SourceKind, "manual");
  // The caller's command id reappears as the source, which links the stored surcharge to its
  // command.
  EXPECT_EQ(surcharge->SourceID, "cmd-svc");
  EXPECT_EQ(db_.Text("SELECT calculation_mode || '/' || fee_tax_behavior FROM order_surcharges"), "ordered/none");
  EXPECT_EQ(LastPayload("OrderSurchargeApplied")["calculation_mode"], "");
}

// Shows the accepted case, with a caller's id and a policy revision of 2, which meets the demand
// for a positive one. The missing id and the second application are covered among the refusals
// below.
TEST_F(OrderAdjustmentsTest, ANamedFeeNeedsTheCallersCommandIdAndIsAppliedOnce) {
  // A named fee has an index space of its own: index 1 of the order discount does not clash.
  ASSERT_TRUE(service_->AddDiscount(ctx_, Policy("pp-order")));
  auto fee = service_->AddSurcharge(ctx_, Surcharge("pp-fee", "cmd-fee-1"));
  ASSERT_TRUE(fee) << fee.error().message();
  EXPECT_EQ(fee->CalculationMode, "named_basis");
  EXPECT_EQ(fee->PolicyRevision, 2);
}

// The operator may apply discounts, yet this policy asks for one permission more. The full message
// is compared, including the prefix that comes from the error kind.
TEST_F(OrderAdjustmentsTest, APolicyRequiringAPermissionNeedsItExactly) {
  auto refused = service_->AddDiscount(ctx_, Policy("pp-boss"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrForbidden));
  EXPECT_EQ(refused.error().message(), "forbidden: permission pos.pricing.boss is required");
  // Both permissions are granted because the command's own is checked before the policy's.
  db_.Grant({"pos.pricing.discount.apply", "pos.pricing.boss"});
  EXPECT_TRUE(service_->AddDiscount(ctx_, Policy("pp-boss")));
}

TEST_F(OrderAdjustmentsTest, RepeatingACommandIdIsADuplicateAndChangesNothing) {
  auto cmd = Policy("pp-order");
  cmd.CommandID = "cmd-1";
  ASSERT_TRUE(service_->AddDiscount(ctx_, cmd));
  // Counted after the first run, so the comparison shows what the repetition alone adds.
  const auto rows = Rows();
  auto again = service_->AddDiscount(ctx_, cmd);
  ASSERT_FALSE(again);
  // Index 1 is taken by now as well. Getting the duplicate error shows that the command id is
  // checked before the index.
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand));
  EXPECT_EQ(Rows(), rows);
}

// Each refusal leaves no discount, surcharge or event behind.
TEST_F(OrderAdjustmentsTest, RefusalsWriteNothing) {
  // One refusal: an optional setup, the command to run, the expected error kind, and a text that
  // must occur somewhere in the message. The kind is a pointer to one of the shared error
  // constants.
  struct Case {
    std::string name;
    std::function<void(sqldb::Db&)> setup;
    std::function<Status(Service&)> run;
    const ErrorKind* kind;
    std::string text;
  };
  // The command is captured by value because the lambda runs later, in the loop, when the
  // temporary it was made from is gone.
  auto discount = [this](AddDiscountCommand cmd) {
    return [this, cmd](Service& s) -> Status { return Outcome(s.AddDiscount(ctx_, cmd)); };
  };
  auto surcharge = [this](AddSurchargeCommand cmd) {
    return [this, cmd](Service& s) -> Status { return Outcome(s.AddSurcharge(ctx_, cmd)); };
  };
  auto with_amount = Policy("pp-order");
  with_amount.AmountMinor = 10;
  // Goes through the service instead of SQL, so the first fee is a genuine one. Its id cmd-f1
  // differs from the cmd-f2 of the case, which makes the policy the reason for the refusal and not
  // a repeated command.
  auto fee_twice = [this](sqldb::Db&) { ASSERT_TRUE(service_->AddSurcharge(ctx_, Surcharge("pp-fee", "cmd-f1"))); };
  auto order_discount_at_1 = [this](sqldb::Db&) { ASSERT_TRUE(service_->AddDiscount(ctx_, Policy("pp-order"))); };
  // Puts an ordinary surcharge at index 4 for two cases. An order discount at 4 is caught by the
  // service's own check; a discount on line l-1 at 4 passes that check and is stopped by the
  // store's trigger, hence the longer message.
  auto surcharge_at_4 = [this](sqldb::Db&) { ASSERT_TRUE(service_->AddSurcharge(ctx_, Surcharge("pp-svc"))); };
  auto exec = [](std::string sql) { return [sql](sqldb::Db& db) { ::norva::testkit::Exec(db, sql); }; };
  const std::string precheck =
      "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
      "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 500, 0, 50, 550, '{}', 't', 't')";
  // The child order is open and belongs to node-1, so it passes the device and status checks and
  // is refused for its purpose alone.
  const std::string child =
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
      "guest_count, opened_at, created_at, updated_at, purpose, source_order_id) VALUES ('o-s', 'e-s', 'rest-1', "
      "'node-1', 'sh-1', 'open', 'tab-1', 'T1', 1, 't', 't', 't', 'guest_settlement', 'o-1')";
  const std::vector<Case> cases = {
      {"policy with manual fields", {}, discount(with_amount), &kErrInvalidDomainOperation,
       "cashier discount fields must come from pricing policy"},
      {"manual scope x", {}, discount(Manual("x", "fixed", 10, 1)), &kErrInvalidDomainOperation, ""},
      {"negative amount", {}, discount(Manual("order", "fixed", -10, 1)), &kErrInvalidDomainOperation, ""},
      {"index 0", {}, discount(Manual("order", "fixed", 10, 0)), &kErrInvalidDomainOperation, ""},
      {"voided line", {}, discount(Manual("line", "fixed", 10, 1, "l-9")), &kErrDomainInvariantViolation,
       "discount line target is not active in order"},
      {"index taken", order_discount_at_1, discount(Manual("order", "fixed", 10, 1)), &kErrInvalidDomainOperation,
       "duplicate application_index"},
      {"index of an ordered surcharge", surcharge_at_4, discount(Manual("order", "fixed", 10, 4)),
       &kErrInvalidDomainOperation, "duplicate application_index"},
      {"line discount at a surcharge's index (trigger)", surcharge_at_4,
       discount(Manual("line", "fixed", 10, 4, "l-1")), &kErrInvalidDomainOperation,
       "duplicate application_index for order financial modifiers"},
      {"permission of the policy", {}, discount(Policy("pp-boss")), &kErrForbidden, "permission pos.pricing.boss"},
      {"policy of another restaurant", {}, discount(Policy("pp-other")), &kErrForbidden,
       "pricing policy belongs to another restaurant"},
      {"inactive policy", {}, discount(Policy("pp-off")), &kErrDomainInvariantViolation, "pricing policy is inactive"},
      {"manual policy", {}, discount(Policy("pp-manual")), &kErrForbidden,
       "manual override pricing policy is outside pilot runtime flow"},
      {"surcharge policy as a discount", {}, discount(Policy("pp-svc")), &kErrInvalidDomainOperation,
       "pricing policy kind mismatch"},
      {"line id on an order discount", {}, discount([&] { auto c = Policy("pp-order"); c.OrderLineID = "l-1"; return c; }()),
       &kErrInvalidDomainOperation, "order-scoped discount policy must not receive order_line_id"},
      {"line policy without a line", {}, discount(Policy("pp-line")), &kErrNotFound, ""},
      {"named fee without the caller's command id", {}, surcharge(Surcharge("pp-fee")), &kErrInvalidDomainOperation,
       "named fee requires command_id and policy revision"},
      {"named fee twice", fee_twice, surcharge(Surcharge("pp-fee", "cmd-f2")), &kErrDomainInvariantViolation,
       "named fee policy already applied"},
      {"line-scoped surcharge policy", {}, surcharge(Surcharge("pp-line-svc")), &kErrInvalidDomainOperation,
       "surcharge policy must be order-scoped"},
      {"discount above its line", {}, discount(Manual("line", "fixed", 150, 1, "l-2")), &kErrInvalidDomainOperation,
       ""},
      {"locked order", exec("UPDATE orders SET status = 'locked' WHERE id = 'o-1'"), discount(Policy("pp-order")),
       &kErrDomainInvariantViolation, "cannot change pricing for non-open order"},
      {"active precheck", exec(precheck), discount(Policy("pp-order")), &kErrDomainInvariantViolation,
       "cannot change pricing with active precheck"},
      {"another device",
       exec("INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
            "updated_at) VALUES ('node-2', 'rest-1', 'E2', 'Edge 2', 'edge-node', 1, 't', 't', 't');"
            "UPDATE orders SET device_id = 'node-2' WHERE id = 'o-1'"),
       surcharge(Surcharge("pp-svc")), &kErrDomainInvariantViolation, "order device does not match command device"},
      {"settlement order", exec(child),
       discount([&] { auto c = Manual("order", "fixed", 10, 1); c.OrderID = "o-s"; return c; }()),
       &kErrDomainInvariantViolation, "cannot change pricing for guest settlement order"},
  };
  // The cases share one database, so each must begin and end with the seeded order in its usual
  // state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case's setup left behind. The outbox is not emptied, which does no
    // harm because only the difference within one case is compared.
    db_.Exec("DELETE FROM order_surcharges; DELETE FROM order_level_discounts; DELETE FROM order_line_discounts; "
             "DELETE FROM prechecks");
    if (c.setup) c.setup(*db_.db());
    // Must come after the setup, whose own rows and events would otherwise look like leftovers of
    // the refused command.
    const auto rows = Rows();
    Status refused = c.run(*service_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << refused.error().message();
    EXPECT_EQ(Rows(), rows);
    // Undoes the changes the setups made to the order itself; a locked or moved o-1 would make
    // later cases fail for the wrong reason.
    db_.Exec("DELETE FROM orders WHERE id = 'o-s'; UPDATE orders SET status = 'open', device_id = 'node-1'");
  }
}

// The projection is the last step of the command, after the row and the event are written.
// Unchanged counts after its failure therefore show that the transaction really took both back.
TEST_F(OrderAdjustmentsTest, ADeliveryOrdersPriceChangeNeedsItsProjection) {
  // The order has no external pricing, so the service turns to the manual projection. It needs an
  // active line to give the percentage discount something to work on.
  db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, "
           "opened_at, created_at, updated_at, fulfillment_mode) VALUES ('o-d', 'e-d', 'rest-1', 'node-1', 'open', "
           "'', 1, 't', 't', 't', 'delivery');"
           "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
           "total_price, status, created_at, updated_at) VALUES ('l-d', 'o-d', 'mi-tea', 'ci-tea', 'Tea', 1, 100, 100, "
           "'active', 't', 't')");
  auto cmd = Policy("pp-order");
  cmd.OrderID = "o-d";
  const auto rows = Rows();
  auto refused = service_->AddDiscount(ctx_, cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "domain invariant violation: manual delivery projection is unavailable");
  EXPECT_EQ(Rows(), rows);

  auto sink = std::make_shared<RecordingSink>();
  service_->WithManualOrderProjectionSink(sink);
  // The same command can be sent again because its id is blank, so the service generates one for
  // each call.
  ASSERT_TRUE(service_->AddDiscount(ctx_, cmd));
  EXPECT_EQ(sink->orders, std::vector<std::string>{"o-d"});
  // A dine-in order needs no projection.
  ASSERT_TRUE(service_->AddDiscount(ctx_, Policy("pp-order")));
  EXPECT_EQ(sink->orders.size(), 1u);
}

// Parallel commands on one order run one after the other: of eight discounts at the same index one
// is kept.
TEST_F(OrderAdjustmentsTest, ParallelDiscountsAtOneIndexKeepOne) {
  // Atomic because several threads may raise it at once.
  std::atomic<int> applied{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop variable is captured by value, as it changes while the threads start. Each command
    // gets an id of its own, so the seven refusals come from the index and not from the duplicate
    // check.
    threads.emplace_back([&, i] {
      auto cmd = Manual("order", "fixed", 10, 3);
      cmd.CommandID = "cmd-par-" + std::to_string(i);
      if (service_->AddDiscount(ctx_, cmd)) ++applied;
    });
  }
  // The threads must have finished before the counter and the tables are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_discounts"), 1);
  // A single event shows that the refused commands left nothing in the outbox either.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderDiscountApplied'"), 1);
}

}  // namespace norva::pricing::app::order_adjustments_test
