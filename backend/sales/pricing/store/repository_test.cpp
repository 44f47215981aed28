/*
 * Runs the pricing repository against a migrated database that holds one site, its menu and the
 * order o-1 with two lines. Free functions build valid discounts and surcharges for that order,
 * and the tests change single fields to reach the rule they are after. Records go in and come out
 * through the repository, while direct SQL plants stored values for the reads to meet and looks at
 * raw columns and order versions. Together the tests pin down which writes collide, how empty
 * values are stored, when an order's version rises and which error kind a refusal carries. The
 * fixture is built anew for each test, so ids such as d-1 can be reused between them.
 */
#include "backend/sales/pricing/store/repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::pricing::store::repository_test {

using namespace ::norva::testkit;
using namespace order::store_test_seed;
using namespace domainerror;

// The text must be valid RFC 3339, because the parsed result is unwrapped without a check.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }
// The half second matters: records are compared whole after a round trip, so a store that dropped
// fractions would fail those comparisons.
const Time kCreated = At("2024-05-01T09:40:00.5Z");

// A fixed discount of 100 minor units on o-1. Only id and index vary, so two of these differ in
// nothing else that could decide a collision.
OrderDiscount OrderLevel(std::string id, std::int64_t index) {
  return OrderDiscount{.ID = std::move(id),
                       .OrderID = "o-1",
                       .Scope = std::string(kDiscountScopeOrder),
                       .ApplicationIndex = index,
                       .AmountKind = std::string(kAmountKindFixed),
                       .AmountMinor = 100,
                       .CreatedAt = kCreated};
}
// Starts from the order-wide discount and narrows it to one line; amount, order and creation time
// stay the same.
OrderDiscount OnLine(std::string id, std::string line, std::int64_t index) {
  OrderDiscount d = OrderLevel(std::move(id), index);
  d.Scope = std::string(kDiscountScopeLine);
  d.OrderLineID = std::move(line);
  return d;
}
// A service charge of 1000 basis points, that is 10 percent. The calculation mode is left empty on
// purpose, since the store has to turn that into "ordered".
OrderSurcharge Ordered(std::string id, std::int64_t index) {
  return OrderSurcharge{.ID = std::move(id),
                        .OrderID = "o-1",
                        .Kind = std::string(kSurchargeKindServiceCharge),
                        .ApplicationIndex = index,
                        .AmountKind = std::string(kAmountKindPercentage),
                        .ValueBasisPoints = 1000,
                        .CreatedAt = kCreated};
}
// Turns an ordered surcharge into a named fee by setting mode, policy and phase. The phase is the
// same for each fee built here, so the index alone decides whether two fees of different policies
// share a slot.
OrderSurcharge NamedFee(std::string id, std::string policy, std::int64_t index, std::string source_kind = "manual",
                        std::string source_id = "") {
  OrderSurcharge s = Ordered(std::move(id), index);
  s.CalculationMode = std::string(kCalculationModeNamedBasis);
  s.PricingPolicyID = std::move(policy);
  s.ApplicationPhase = std::string(kPhaseAfterTax);
  s.SourceKind = std::move(source_kind);
  s.SourceID = std::move(source_id);
  return s;
}

class PricingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kDiningSeedSQL);
    db_.Exec(kMenuSeedSQL);
    db_.Exec(kOrderSeedSQL);
    // The line totals of 500 and 200 come back as the line subtotals in the pinned allocations
    // further down.
    db_.Exec("INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
             "total_price, status, created_at, updated_at) VALUES "
             "('l-1', 'o-1', 'mi-soup', 'ci-soup', 'Soup', 1, 500, 500, 'active', 't', 't'),"
             "('l-2', 'o-1', 'mi-tea', 'ci-tea', 'Tea', 1, 200, 200, 'active', 't', 't')");
  }
  // Tests compare this with a value read earlier, so they do not depend on the version the seed
  // gives the order.
  std::int64_t Version() { return db_.Count("SELECT version FROM orders WHERE id = 'o-1'"); }

  // Has to stay declared before repo_, whose initialiser calls db_.db(). Members are also
  // destroyed in reverse order, so the repository member goes before the database.
  MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

// The two index spaces of an order: discounts with the ordered surcharges, and the named fees.
TEST_F(PricingStoreTest, ApplicationIndexSpaces) {
  // One write, or a pair of writes, made after d-0 is in place. Where `second` makes two, a
  // failure of the first returns early and becomes the result of the case.
  struct Case {
    std::string name;
    std::function<Status(Repository&, const Context&)> second;  // after the order discount d-0 at index 1
    const ErrorKind* kind;                                       // null: accepted
    std::string message;                                         // checked when not empty
  };
  // Expected when a discount and an ordered surcharge meet on one index, in either order. Clashes
  // among discounts alone or surcharges alone are expected as kErrDuplicateResource instead.
  const std::string trigger =
      "invalid domain operation: duplicate application_index for order financial modifiers";
  const Case cases[] = {
      {"line discount on the order discount's index",
       [](Repository& r, const Context& c) -> Status { return r.CreateOrderDiscount(c, OnLine("d-1", "l-1", 1)); }, nullptr, ""},
      {"two line discounts of different lines",
       [](Repository& r, const Context& c) -> Status {
         NORVA_TRY_VOID(r.CreateOrderDiscount(c, OnLine("d-1", "l-1", 1)));
         // Index 1 is now held three times, by the order discount and by one discount on each
         // line, and that is allowed because each line counts its own indexes.
         return r.CreateOrderDiscount(c, OnLine("d-2", "l-2", 1));
       },
       nullptr, ""},
      {"second order discount on the index",
       [](Repository& r, const Context& c) -> Status { return r.CreateOrderDiscount(c, OrderLevel("d-1", 1)); },
       &kErrDuplicateResource, ""},
      {"second discount of one line on the index",
       [](Repository& r, const Context& c) -> Status {
         // Same line and same index, so only the ids differ. The previous line case shows that
         // changing the line would make this pair acceptable.
         NORVA_TRY_VOID(r.CreateOrderDiscount(c, OnLine("d-1", "l-1", 1)));
         return r.CreateOrderDiscount(c, OnLine("d-2", "l-1", 1));
       },
       &kErrDuplicateResource, ""},
      {"ordered surcharge on a discount's index",
       [](Repository& r, const Context& c) -> Status { return r.CreateOrderSurcharge(c, Ordered("s-1", 1)); },
       &kErrInvalidDomainOperation, trigger},
      {"discount on an ordered surcharge's index",
       [](Repository& r, const Context& c) -> Status {
         // Uses index 2 because d-0 already holds 1, and the surcharge itself would be refused
         // there. The discount that follows is for a single line, which shows that an ordered
         // surcharge blocks its index for line discounts too.
         NORVA_TRY_VOID(r.CreateOrderSurcharge(c, Ordered("s-1", 2)));
         return r.CreateOrderDiscount(c, OnLine("d-1", "l-2", 2));
       },
       &kErrInvalidDomainOperation, trigger},
      {"two ordered surcharges on one index",
       [](Repository& r, const Context& c) -> Status {
         // Index 2 again keeps d-0 out of the way, so the refusal comes from the two surcharges.
         NORVA_TRY_VOID(r.CreateOrderSurcharge(c, Ordered("s-1", 2)));
         return r.CreateOrderSurcharge(c, Ordered("s-2", 2));
       },
       &kErrDuplicateResource, ""},
      {"named fee on a discount's index",
       [](Repository& r, const Context& c) -> Status { return r.CreateOrderSurcharge(c, NamedFee("f-1", "p-1", 1)); }, nullptr,
       ""},
      {"second named fee of a policy",
       [](Repository& r, const Context& c) -> Status {
         // The fees take indexes 1 and 2, so the repeated policy p-1 is what gets the second one
         // refused.
         NORVA_TRY_VOID(r.CreateOrderSurcharge(c, NamedFee("f-1", "p-1", 1)));
         return r.CreateOrderSurcharge(c, NamedFee("f-2", "p-1", 2));
       },
       &kErrDuplicateResource, ""},
      {"two named fees on one phase and index",
       [](Repository& r, const Context& c) -> Status {
         // The reverse of the case above: the policies differ, and the shared phase and index 1
         // cause the refusal.
         NORVA_TRY_VOID(r.CreateOrderSurcharge(c, NamedFee("f-1", "p-1", 1)));
         return r.CreateOrderSurcharge(c, NamedFee("f-2", "p-2", 1));
       },
       &kErrDuplicateResource, ""},
      {"second delivery_auto fee",
       [](Repository& r, const Context& c) -> Status {
         // Policy, index and source id all differ between the two fees, which leaves the repeated
         // source kind "delivery_auto" as the reason for the refusal.
         NORVA_TRY_VOID(r.CreateOrderSurcharge(c, NamedFee("f-1", "p-1", 1, "delivery_auto", "a")));
         return r.CreateOrderSurcharge(c, NamedFee("f-2", "p-2", 2, "delivery_auto", "b"));
       },
       &kErrDuplicateResource, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and reuse ids and indexes, so both tables are emptied before
    // each case.
    db_.Exec("DELETE FROM order_line_discounts; DELETE FROM order_surcharges;");
    ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, OrderLevel("d-0", 1)));
    Status s = c.second(*repo_, ctx_);
    // An accepted case ends here, because the checks below read an error that exists only after a
    // refusal.
    if (!c.kind) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), *c.kind)) << s.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST_F(PricingStoreTest, RecordsRoundTripWithTheirStoredForms) {
  OrderDiscount plain = OnLine("d-1", "l-1", 1);
  OrderDiscount pinned = OrderLevel("d-2", 2);
  pinned.PricingPolicyID = "p-1";
  pinned.Reason = "birthday";
  // The shares 70 and 30 add up to the discount's amount of 100.
  pinned.PinnedAllocations = {{"l-1", 500, 70}, {"l-2", 200, 30}};
  ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, plain));
  ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, pinned));
  // Looks at the columns themselves, since the record read back shows an empty field but not
  // whether NULL or an empty string lies behind it.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_discounts WHERE id = 'd-1' AND pinned_allocations_json IS NULL "
                      "AND reason IS NULL AND pricing_policy_id IS NULL"),
            1);
  auto discounts = repo_->ListOrderDiscounts(ctx_, "o-1");
  ASSERT_TRUE(discounts) << discounts.error().message();
  EXPECT_EQ(*discounts, (std::vector<OrderDiscount>{plain, pinned}));

  // Empty calculation mode and fee tax behaviour are stored as "ordered" and "none".
  OrderSurcharge defaults = Ordered("s-1", 3);
  // Index 1 is free for the fee although discount d-1 holds it, as named fees have their own index
  // space. The ordered surcharge above had to take 3, because the discounts hold 1 and 2.
  OrderSurcharge fee = NamedFee("f-1", "p-9", 1);
  fee.IncludePreviousFees = true;
  ASSERT_TRUE(repo_->CreateOrderSurcharge(ctx_, defaults));
  ASSERT_TRUE(repo_->CreateOrderSurcharge(ctx_, fee));
  auto surcharges = repo_->ListOrderSurcharges(ctx_, "o-1");
  ASSERT_TRUE(surcharges) << surcharges.error().message();
  // The expected records are changed only after the writes, so the store received the empty values
  // and had to fill them in itself.
  defaults.CalculationMode = "ordered";
  defaults.FeeTaxBehavior = "none";
  fee.FeeTaxBehavior = "none";
  EXPECT_EQ(*surcharges, (std::vector<OrderSurcharge>{fee, defaults}));  // named fees first
}

TEST_F(PricingStoreTest, StoredPinsThatDoNotDecodeFailTheRead) {
  ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, OrderLevel("d-1", 1)));
  // `stored` is a complete SQL literal with its own quotes, as it is appended to the UPDATE as it
  // stands.
  struct Case {
    const char* stored;
    bool ok;
  };
  // A JSON null reads as no pins. An object in place of the list, and a list holding a number in
  // place of an object, both make the read fail.
  for (const Case& c : {Case{"'null'", true}, Case{"'{\"order_line_id\":\"l-1\"}'", false}, Case{"'[1]'", false}}) {
    // No WHERE clause is needed, because d-1 is the only discount in the table.
    db_.Exec(std::string("UPDATE order_line_discounts SET pinned_allocations_json = ") + c.stored);
    auto read = repo_->GetOrderDiscount(ctx_, "d-1");
    EXPECT_EQ(read.has_value(), c.ok) << c.stored;
    if (read) {
      EXPECT_TRUE(read->PinnedAllocations.empty());
    } else {
      EXPECT_TRUE(Is(read.error(), kErrDomainInvariantViolation));
      EXPECT_EQ(read.error().message(), "domain invariant violation: stored pinned allocations are invalid");
    }
  }
}

TEST_F(PricingStoreTest, DiscountAndSurchargeChangesRaiseTheOrderVersion) {
  const std::int64_t start = Version();
  ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, OrderLevel("d-1", 1)));
  EXPECT_EQ(Version(), start + 1);
  OrderDiscount moved = OrderLevel("d-1", 1);
  moved.AmountMinor = 50;
  ASSERT_TRUE(repo_->UpdateOrderDiscountTransferState(ctx_, moved));
  EXPECT_EQ(Version(), start + 2);
  ASSERT_TRUE(repo_->DeleteOrderDiscount(ctx_, "d-1"));
  EXPECT_EQ(Version(), start + 3);
  // The second delete finds no row. It must report that and leave the version alone, so a rise
  // always stands for a real change here.
  Status missing = repo_->DeleteOrderDiscount(ctx_, "d-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(Version(), start + 3);

  ASSERT_TRUE(repo_->CreateOrderSurcharge(ctx_, Ordered("s-1", 2)));
  OrderSurcharge changed = Ordered("s-1", 2);
  changed.ValueBasisPoints = 500;
  ASSERT_TRUE(repo_->UpdateOrderSurchargeTransferState(ctx_, changed));
  // Counted from the start: three steps for the discount's create, update and delete, a fourth for
  // creating the surcharge and a fifth for this update.
  EXPECT_EQ(Version(), start + 5);
  changed.OrderID = "o-2";  // not this surcharge's order
  Status elsewhere = repo_->UpdateOrderSurchargeTransferState(ctx_, changed);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), kErrNotFound));
}

// A discount's transfer state written to its own order and moved to another: the same row, version
// steps and refusals either way.
TEST_F(PricingStoreTest, DiscountTransferStateStaysOrMovesWithItsChecks) {
  // A second order, so that a discount can be moved off o-1.
  db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
           "guest_count, opened_at, created_at, updated_at) VALUES ('o-2', 'edge-o-2', 'rest-1', 'node-1', 'sh-1', "
           "'open', 'tab-1', 'T1', 1, 't', 't', 't')");
  auto version = [&](const char* order) {
    return db_.Count("SELECT version FROM orders WHERE id = ?", {std::string(order)});
  };
  // Joins the stored columns into one string to compare the row at once. COALESCE is needed
  // because joining with NULL in SQL makes the whole string NULL.
  auto row = [&] {
    return db_.NullableText("SELECT order_id || '|' || amount_kind || '|' || amount_minor || '|' || "
                            "value_basis_points || '|' || COALESCE(pinned_allocations_json, 'NULL') "
                            "FROM order_line_discounts WHERE id = 'd-1'");
  };
  ASSERT_TRUE(repo_->CreateOrderDiscount(ctx_, OnLine("d-1", "l-1", 1)));
  const std::int64_t one = version("o-1"), two = version("o-2");

  OrderDiscount stays = OnLine("d-1", "l-1", 1);
  stays.AmountMinor = 60;
  stays.PinnedAllocations = {{.OrderLineID = "l-1", .LineSubtotalMinor = 500, .AmountMinor = 60}};
  ASSERT_TRUE(repo_->UpdateOrderDiscountTransferState(ctx_, stays));
  EXPECT_EQ(row(), "o-1|fixed|60|0|[{\"order_line_id\":\"l-1\",\"line_subtotal_minor\":500,\"amount_minor\":60}]");
  EXPECT_EQ(version("o-1"), one + 1);

  // Onto o-2 where an ordered surcharge holds index 1: the order's check refuses it, nothing changes.
  ASSERT_TRUE(repo_->CreateOrderSurcharge(ctx_, [] {
    // The helper places surcharges on o-1, so the order is changed before the record is written.
    OrderSurcharge s = Ordered("s-2", 1);
    s.OrderID = "o-2";
    return s;
  }()));
  // Keeps index 1 from `stays`, which is the index s-2 now holds on o-2.
  OrderDiscount moves = stays;
  moves.OrderID = "o-2";
  Status taken = repo_->UpdateOrderDiscountTransferState(ctx_, moves);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "invalid domain operation: duplicate application_index for order financial modifiers");
  db_.Exec("DELETE FROM order_surcharges WHERE id = 's-2'");
  // Read again after the surcharge has come and gone, so the step checked below belongs to the
  // move alone.
  const std::int64_t two_before = version("o-2");
  // The amount changes from fixed to percentage along with the order. Clearing the pins must bring
  // the column back to NULL and not leave the old list or an empty one.
  moves.AmountKind = std::string(kAmountKindPercentage);
  moves.AmountMinor = 0;
  moves.ValueBasisPoints = 1000;
  moves.PinnedAllocations.clear();
  ASSERT_TRUE(repo_->UpdateOrderDiscountTransferState(ctx_, moves));
  EXPECT_EQ(row(), "o-2|percentage|0|1000|NULL");
  // One step for the update in place and one for the discount leaving. The refused move in between
  // added none, and the receiving order rises by one as well.
  EXPECT_EQ(version("o-1"), one + 2);
  EXPECT_EQ(version("o-2"), two_before + 1);
  EXPECT_GT(two_before, two);

  // A stored value the checks refuse, on its own order and onto another; and an id that is not there.
  for (const char* order : {"o-2", "o-1", "o-missing"}) {
    SCOPED_TRACE(order);
    OrderDiscount bad = moves;
    bad.OrderID = order;
    bad.AmountKind = "tiny";
    Status refused = repo_->UpdateOrderDiscountTransferState(ctx_, bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation)) << refused.error().message();
    EXPECT_EQ(row(), "o-2|percentage|0|1000|NULL");
  }
  OrderDiscount missing = moves;
  // All values are valid here, so only the unknown id can cause the refusal.
  missing.ID = "d-none";
  Status none = repo_->UpdateOrderDiscountTransferState(ctx_, missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
}

TEST_F(PricingStoreTest, DeliverySettingsKeepTheNewestRevision) {
  // With nothing stored the read succeeds and gives default settings carrying the restaurant's id,
  // so callers need no not-found branch.
  auto unpublished = repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant);
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(*unpublished, domain::RestaurantDeliverySettings{.RestaurantID = kRestaurant});
  EXPECT_FALSE(unpublished->OrderingPublished());

  // Fills the plain columns as well as the nested ordering settings, so the comparison after the
  // write covers both.
  domain::RestaurantDeliverySettings five{.RestaurantID = kRestaurant,
                                          .Revision = 5,
                                          .DeliveryFeeEnabled = true,
                                          .DeliveryFeePolicyID = "fee-1",
                                          .AppliedAt = At("2024-05-01T10:00:00.5Z")};
  five.OrderingSettings.OrderingEnabled = true;
  five.OrderingSettings.FulfillmentModes = std::vector<std::string>{"delivery"};
  five.OrderingSettings.PickupPreparationMinutes = 15;
  five.OrderingSettings.Schedule.Intervals = {{1, "10:00", "22:00"}};
  five.OrderingSettings.AlertSettings.AlertReleaseLateMinutes = 7;
  ASSERT_TRUE(repo_->UpsertMasterDeliverySettings(ctx_, five));
  EXPECT_EQ(*repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant), five);

  domain::RestaurantDeliverySettings same = five;
  same.DeliveryFeePolicyID = "fee-2";
  ASSERT_TRUE(repo_->UpsertMasterDeliverySettings(ctx_, same));  // equal revision: kept, no error
  EXPECT_EQ(*repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant), five);

  // A newer revision replaces every column; without a mode list the document is NULL.
  domain::RestaurantDeliverySettings six{.RestaurantID = kRestaurant, .Revision = 6};
  ASSERT_TRUE(repo_->UpsertMasterDeliverySettings(ctx_, six));
  EXPECT_EQ(*repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant), six);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM restaurant_delivery_settings WHERE ordering_json IS NULL AND "
                      "delivery_fee_policy_id IS NULL AND applied_at IS NULL"),
            1);

  // A stored document whose mode list is null still counts as published ordering.
  db_.Exec("UPDATE restaurant_delivery_settings SET ordering_json = '{\"fulfillment_modes\":null}'");
  auto null_modes = repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant);
  ASSERT_TRUE(null_modes) << null_modes.error().message();
  EXPECT_EQ(null_modes->OrderingSettings.FulfillmentModes, std::vector<std::string>{});
  EXPECT_TRUE(null_modes->OrderingPublished());
  db_.Exec("UPDATE restaurant_delivery_settings SET ordering_json = '{\"modes\":[]}'");
  auto unknown = repo_->GetRestaurantDeliverySettings(ctx_, kRestaurant);
  ASSERT_FALSE(unknown);
  // rfind with position 0 tests for a prefix. The decoder's own text after it is left open.
  EXPECT_EQ(unknown.error().message().rfind("decode delivery ordering settings: ", 0), 0u) << unknown.error().message();

  // Revision 7 is newer than the stored 6, so the write cannot be passed over as old. It is
  // refused because the fee is enabled without a policy id.
  domain::RestaurantDeliverySettings fee_without_policy{.RestaurantID = kRestaurant, .Revision = 7,
                                                        .DeliveryFeeEnabled = true};
  Status refused = repo_->UpsertMasterDeliverySettings(ctx_, fee_without_policy);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
}

TEST_F(PricingStoreTest, TaxReadsSkipUnknownProfilesAndKeepInactiveRules) {
  // An id without a profile is left out of the map and is not an error, so callers must expect
  // fewer entries than ids.
  auto profiles = repo_->ListTaxProfilesByIDs(ctx_, {"tp-vat", "tp-none"});
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->at("tp-vat").Name, "VAT");
  EXPECT_TRUE(profiles->at("tp-vat").Active);

  auto rules = repo_->ListTaxRulesByProfileIDs(ctx_, {"tp-vat", "tp-none"});
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  const std::vector<TaxRule>& vat = rules->at("tp-vat");
  ASSERT_EQ(vat.size(), 2u);
  EXPECT_EQ(vat[0].ID, "tr-old");  // priority 0 first
  // Inactive rules are returned too, so whoever applies the rules has to look at Active.
  EXPECT_FALSE(vat[0].Active);
  EXPECT_EQ(vat[1].RateBasisPoints, 1000);
  EXPECT_EQ(vat[1].CalculationMoment, "after_discounts_surcharges");  // the column's default
}

TEST_F(PricingStoreTest, PolicyReadsListTheRestaurantsActivePoliciesByIndex) {
  // p-a and p-b share index 2 and p-b is inserted first, so p-a coming out first shows that ties
  // are not settled by insertion order. p-c has the lowest index but is inactive, and the list
  // must leave it out.
  db_.Exec("INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, value_basis_points, "
           "application_index, manual, active, created_at, updated_at) VALUES "
           "('p-b', 'rest-1', 'discount', 'Staff', 'order', 'percentage', 1000, 2, 1, 1, 't', 't'),"
           "('p-a', 'rest-1', 'surcharge', 'Service', 'order', 'percentage', 500, 2, 0, 1, 't', 't'),"
           "('p-c', 'rest-1', 'discount', 'Old', 'order', 'percentage', 500, 1, 0, 0, 't', 't')");
  auto active = repo_->ListActivePricingPolicies(ctx_, kRestaurant);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, "p-a");
  EXPECT_EQ((*active)[1].ID, "p-b");
  EXPECT_TRUE((*active)[1].Manual);
  EXPECT_EQ((*active)[1].CalculationMode, "ordered");

  // Reading by id does not filter on the active flag, unlike the list above.
  auto inactive = repo_->GetPricingPolicy(ctx_, "p-c");
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(inactive->Active);
  auto missing = repo_->GetPricingPolicy(ctx_, "p-z");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
}

}  // namespace norva::pricing::store::repository_test
