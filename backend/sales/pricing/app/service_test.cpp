// The pricing service on a migrated database: what a stored order prices to, and the operator reads of
// an order's pricing and of the restaurant's policies.

#include "backend/sales/pricing/app/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/reference/store/repository.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::pricing::app::service_test {

using namespace ::norva::testkit;
using namespace order::store_test_seed;
using namespace domainerror;

// Unwraps the parse result without a check, so pass well-formed RFC 3339 literals only.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }
// The creation time stamped on the rows the fixture builds. It lies 29 minutes before the fixture
// clock's 10:00.
const Time kAt = At("2024-05-01T09:31:00Z");

// Gives each test its own database and a service over the real stores. Tests write rows through
// orders_, prices_ or plain SQL and then read the price back through the service, so they cover
// the stored form as well as the calculation.
class PricingServiceTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the service already exists when the seeds go in;
  // that works because it reads the database on each call. The granted permission is what the
  // operator reads ask for, and a test may overwrite it.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kDiningSeedSQL);
    db_.Exec(kMenuSeedSQL);
    db_.Exec(kOrderSeedSQL);
    db_.Grant({"pos.pricing.view"});
  }

  // A line of o-1: one soup with its two modifiers (580), or two teas (400); no tax profile when
  // taxed is false.
  order::OrderLine Soup(std::string id, std::string status = order::kLineActive, bool taxed = true) {
    // The total is given outright as 500 + 50 + 30 = 580. The modifiers themselves are not set
    // here; AddLine stores them, so a soup created by other means would have a total its modifiers
    // don't explain.
    order::OrderLine line{.ID = std::move(id),
                          .OrderID = "o-1",
                          .MenuItemID = "mi-soup",
                          .CatalogItemID = "ci-soup",
                          .Name = "Soup",
                          .Quantity = 1,
                          .UnitPrice = 500,
                          .TotalPrice = 580,
                          .CurrencyCode = "RUB",
                          .Status = std::move(status),
                          .CreatedAt = kAt,
                          .UpdatedAt = kAt};
    // Left unset otherwise, so the line names no tax profile and its price carries no tax.
    if (taxed) line.TaxProfileID = "tp-vat";
    return line;
  }
  order::OrderLine Teas(std::string id) {
    // Starts from a soup to inherit the order, currency, active status and tp-vat profile, then
    // replaces what differs. The total is 2 x 200 = 400.
    order::OrderLine line = Soup(std::move(id));
    line.MenuItemID = "mi-tea";
    line.CatalogItemID = "ci-tea";
    line.Name = "Tea";
    line.Quantity = 2;
    line.UnitPrice = 200;
    line.TotalPrice = 400;
    return line;
  }
  // An ASSERT here ends this helper and not the calling test, which runs on with the failure
  // recorded.
  void AddLine(order::OrderLine line) {
    ASSERT_TRUE(orders_->CreateOrderLine(ctx_, line)) << line.ID;
    // Soups alone have modifiers. The menu item decides this, so a line changed to another item
    // gets none.
    if (line.MenuItemID != "mi-soup") return;
    for (auto [option, price] : {std::pair{"mo-big", 50}, std::pair{"mo-bread", 30}}) {
      // The modifier id is built from the line id and the option, such as l-1-mo-big, so two soups
      // on the order don't collide.
      ASSERT_TRUE(orders_->CreateOrderLineModifier(
          ctx_, order::LineModifier{.ID = line.ID + "-" + option, .OrderLineID = line.ID, .ModifierGroupID = "mg-size",
                                    .ModifierOptionID = option, .Name = option, .Quantity = 1, .UnitPrice = price,
                                    .TotalPrice = price}));
    }
  }
  // A fixed amount off one line, in minor units. The index is the place in the order of
  // application; give a second adjustment another index, as the tests below do.
  OrderDiscount LineDiscount(std::string id, std::string line, std::int64_t amount, std::int64_t index = 1) {
    return OrderDiscount{.ID = std::move(id),
                         .OrderID = "o-1",
                         .OrderLineID = std::move(line),
                         .Scope = std::string(kDiscountScopeLine),
                         .ApplicationIndex = index,
                         .AmountKind = std::string(kAmountKindFixed),
                         .AmountMinor = amount,
                         .CreatedAt = kAt};
  }
  // 1000 basis points are 10 %. The id is fixed, so a test can store one of these. The index
  // decides whether it applies before or after a discount.
  OrderSurcharge Service10(std::int64_t index) {
    return OrderSurcharge{.ID = "s-1",
                          .OrderID = "o-1",
                          .Kind = std::string(kSurchargeKindServiceCharge),
                          .ApplicationIndex = index,
                          .AmountKind = std::string(kAmountKindPercentage),
                          .ValueBasisPoints = 1000,
                          .CreatedAt = kAt};
  }

  // Goes through the call that checks no session, so the pricing tests depend on neither roles nor
  // an operator.
  Result<CalculationResult> Price() { return service_->CalculateOrderPricing(ctx_, "o-1"); }

  // Declared first because the members after it open their stores on this database. Members are
  // built in declaration order and destroyed in reverse, so the database also outlives them.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(At("2024-05-01T10:00:00Z"));
  // The composite the service reads through, put together from the order, pricing and reference
  // stores, which between them hold what a calculation needs.
  std::shared_ptr<posstore::Repository> repo_ = ::norva::testkit::NewSiteTestRepository(
      db_.db(), posstore::WithOrderRepository(order::store::NewRepository(db_.db())),
      posstore::WithPricingRepository(store::NewRepository(db_.db())),
      posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())));
  // Separate store objects on the same database. Tests use them to put rows in place directly,
  // past the checks of the service's commands.
  std::shared_ptr<order::store::Repository> orders_ = order::store::NewRepository(db_.db());
  std::shared_ptr<store::Repository> prices_ = store::NewRepository(db_.db());
  // Takes repo_ and clock_, so it must stay declared after both. No projection sink is attached,
  // which the reads tested here don't need.
  std::shared_ptr<Service> service_ =
      NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(),
                  clock_},
                 ::norva::testkit::SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

// 580 + 400 = 980; 80 off the soup; a 10 % service charge on the remaining 900; 10 % tax after
// discounts and surcharges on each line's share.
TEST_F(PricingServiceTest, PricesTheStoredLinesDiscountsSurchargesAndTaxes) {
  AddLine(Soup("l-1"));
  AddLine(Teas("l-2"));
  ASSERT_TRUE(prices_->CreateOrderDiscount(ctx_, LineDiscount("d-1", "l-1", 80)));
  // Index 2 places the charge after the discount at index 1. It is therefore 10 % of 980 - 80 =
  // 900, which is 90; applied first, it would be 98.
  ASSERT_TRUE(prices_->CreateOrderSurcharge(ctx_, Service10(2)));
  auto priced = Price();
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_EQ(priced->CurrencyCode, "RUB");
  EXPECT_EQ(priced->SubtotalMinor, 980);
  EXPECT_EQ(priced->DiscountTotalMinor, 80);
  EXPECT_EQ(priced->SurchargeTotalMinor, 90);
  // The taxed amount is 900 + 90 = 990, and 10 % of it is 99. Tax is exclusive here, so it is
  // added on top: 990 + 99 = 1089.
  EXPECT_EQ(priced->TaxTotalMinor, 99);
  EXPECT_EQ(priced->GrandTotalMinor, 1089);
  ASSERT_EQ(priced->Lines.size(), 2u);
  ASSERT_EQ(priced->Lines[0].Modifiers.size(), 2u);
  // The modifiers come back in the order they were added, mo-big with 50 before mo-bread with 30.
  EXPECT_EQ(priced->Lines[0].Modifiers[0].TotalMinor, 50);
  // The whole discount lands on the soup line it names and is not spread over the teas.
  EXPECT_EQ(priced->Lines[0].DiscountTotalMinor, 80);
}

// A line discount left on a voided line keeps its row and prices nothing; the order discount and
// the other lines price as before.
TEST_F(PricingServiceTest, ADiscountOnAVoidedLinePricesNothing) {
  AddLine(Soup("l-1", order::kLineVoided));
  AddLine(Teas("l-2"));
  ASSERT_TRUE(prices_->CreateOrderDiscount(ctx_, LineDiscount("d-1", "l-1", 80)));
  // Built by the line helper and then turned into an order discount: the scope is changed and the
  // line id reset to none, since an empty id is not the same as no id.
  OrderDiscount order_level = LineDiscount("d-2", "", 40, 2);
  order_level.Scope = std::string(kDiscountScopeOrder);
  order_level.OrderLineID.reset();
  ASSERT_TRUE(prices_->CreateOrderDiscount(ctx_, order_level));
  auto priced = Price();
  ASSERT_TRUE(priced) << priced.error().message();
  // The voided soup's 580 is absent, which leaves the teas' 400. Of the discounts, the 80 is
  // filtered out and the 40 remains.
  EXPECT_EQ(priced->SubtotalMinor, 400);
  EXPECT_EQ(priced->DiscountTotalMinor, 40);
  ASSERT_EQ(priced->Discounts.size(), 1u);
  EXPECT_EQ(priced->Discounts[0].DiscountID, "d-2");
  // Both rows are still stored: the filter works on the list that was read and deletes nothing.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_discounts"), 2);
}

// With no active line there are no inputs and no tax profiles to look up, even though the voided
// soup names tp-vat. The calculator answers such an order with a zero total instead of an error.
TEST_F(PricingServiceTest, AnOrderWhoseLinesAreAllVoidedPricesAsEmpty) {
  AddLine(Soup("l-1", order::kLineVoided));
  auto priced = Price();
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_TRUE(priced->Lines.empty());
  EXPECT_EQ(priced->GrandTotalMinor, 0);
}

// The taxes frozen on the order win over newer master data; without them the live rates count.
TEST_F(PricingServiceTest, FrozenTaxesWinOverTheMasterData) {
  AddLine(Teas("l-1"));
  // Freezes tp-vat at 500 basis points, while the master data has 10 %. The different rates show
  // which source was used: 5 % of 400 is 20, and 10 % is 40.
  db_.Exec("UPDATE orders SET tax_context_json = '{\"profiles\":{\"tp-vat\":{\"id\":\"tp-vat\",\"name\":\"VAT\","
           "\"tax_exempt\":false,\"active\":true,\"created_at\":\"2024-05-01T09:00:00Z\",\"updated_at\":"
           "\"2024-05-01T09:00:00Z\"}},\"rules\":{\"tp-vat\":[{\"id\":\"tr-vat\",\"tax_profile_id\":\"tp-vat\","
           "\"name\":\"VAT 5\",\"kind\":\"percentage\",\"mode\":\"exclusive\",\"rate_basis_points\":500,"
           "\"compound\":false,\"priority\":1,\"active\":true,\"created_at\":\"2024-05-01T09:00:00Z\","
           "\"updated_at\":\"2024-05-01T09:00:00Z\"}]}}'");
  auto frozen = Price();
  ASSERT_TRUE(frozen) << frozen.error().message();
  EXPECT_EQ(frozen->TaxTotalMinor, 20);

  // An empty text counts as no frozen taxes, so the same order now prices from the live tables.
  db_.Exec("UPDATE orders SET tax_context_json = ''");
  auto live = Price();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->TaxTotalMinor, 40);
}

// A line naming the profile with a trailing blank is read under the trimmed id, once.
TEST_F(PricingServiceTest, LiveTaxProfilesAreReadUnderTheTrimmedID) {
  // The padded id is a real profile of its own, added without a tax rule. Reading it by the exact
  // id would therefore succeed without giving the line its 10 %, and the total below would show
  // it.
  db_.Exec("INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at) "
           "VALUES ('tp-vat ', 'Padded', 0, 1, 't', 't')");
  order::OrderLine padded = Teas("l-1");
  // Set after Teas filled in the plain id, so the two lines differ only in the trailing blank and
  // their own ids.
  padded.TaxProfileID = "tp-vat ";
  AddLine(padded);
  AddLine(Teas("l-2"));
  auto priced = Price();
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_EQ(priced->TaxTotalMinor, 80);  // both lines under tp-vat's 10 %
}

// The calculation currency is the restaurant's, whatever the order's own currency field says; a
// line in another currency is refused by the calculator.
TEST_F(PricingServiceTest, TheCalculationCurrencyIsTheRestaurants) {
  AddLine(Teas("l-1"));
  // Changes the order's field alone. The line still says RUB, which matches the restaurant, so
  // pricing succeeds and reports RUB.
  db_.Exec("UPDATE orders SET currency_code = 'EUR'");
  auto priced = Price();
  ASSERT_TRUE(priced) << priced.error().message();
  EXPECT_EQ(priced->CurrencyCode, "RUB");
  // Now the line itself names another currency. The restaurant's currency stands in only for a
  // blank code, so EUR reaches the calculator and is refused.
  db_.Exec("UPDATE order_lines SET currency_code = 'EUR'");
  auto differs = Price();
  ASSERT_FALSE(differs);
  EXPECT_TRUE(Is(differs.error(), kErrInvalidDomainOperation)) << differs.error().message();
}

// An integration order: the provider commission is extracted from the included prices as the last
// named fee, from its stored pins while they still fit.
TEST_F(PricingServiceTest, ExternalPricingExtractsTheProviderCommission) {
  // Untaxed, so the basis after tax equals the line total and the expected commission is easy to
  // follow: 10 % of 580 is 58.
  AddLine(Soup("l-1", order::kLineActive, false));
  db_.Exec("UPDATE orders SET external_pricing_json = '{\"source_connection_id\":\"conn-1\",\"revision\":3,"
           "\"commission_basis_points\":1000,\"commission_calculation_basis\":\"before_discounts_after_tax\","
           "\"extraction_order\":[\"commission\",\"tax\",\"discounts_surcharges\",\"named_fees\"]}'");
  auto computed = Price();
  ASSERT_TRUE(computed) << computed.error().message();
  EXPECT_EQ(computed->Composition, "included_in_price");
  // The extraction order is carried over from the stored snapshot as it stands, not rebuilt by the
  // service.
  EXPECT_EQ(computed->ExtractionOrder, (std::vector<std::string>{"commission", "tax", "discounts_surcharges",
                                                                 "named_fees"}));
  ASSERT_EQ(computed->NamedFees.size(), 1u);
  EXPECT_EQ(computed->NamedFees[0].Role, "provider_commission");
  EXPECT_EQ(computed->ProviderCommissionTotalMinor, 58);

  // The pinned 61 differs on purpose from the computed 58, so the assertion can tell the two
  // apart. The pin's line subtotal of 580 matches the stored line, which is what lets it apply.
  db_.Exec("UPDATE orders SET external_commission_pins_json = "
           "'[{\"order_line_id\":\"l-1\",\"line_subtotal_minor\":580,\"amount_minor\":61}]'");
  auto pinned = Price();
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->ProviderCommissionTotalMinor, 61);
}

// Each stored document is damaged in turn. The pricing must fail with an invariant violation and
// the message of that document, not fall back to live taxes or to a price without commission.
TEST_F(PricingServiceTest, StoredDocumentsThatDoNotDecodeFailThePricing) {
  AddLine(Teas("l-1"));
  // A snapshot that decodes and yields a commission. The pins are read only after that, so the
  // last case needs it to reach the failure it is about.
  const std::string valid_pricing =
      "'{\"source_connection_id\":\"c\",\"revision\":1,\"commission_basis_points\":100,"
      "\"commission_calculation_basis\":\"before_discounts_after_tax\",\"extraction_order\":[\"tax\","
      "\"commission\",\"discounts_surcharges\",\"named_fees\"]}'";
  struct Case {
    // The part of an UPDATE after SET; it may assign several columns, as the pins case does.
    std::string update;
    std::string message;
  };
  // In turn: an array where the tax context is an object, a revision of the wrong type, a snapshot
  // that lacks the commission fields and has revision 0, and pins given as an object where a list
  // is read. The second and third share one message.
  const Case cases[] = {
      {"tax_context_json = '[]'", "domain invariant violation: stored order tax context is invalid"},
      {"external_pricing_json = '{\"revision\":\"three\"}'", "domain invariant violation: stored external pricing is invalid"},
      {"external_pricing_json = '{\"source_connection_id\":\"c\",\"revision\":0}'",
       "domain invariant violation: stored external pricing is invalid"},
      {"external_pricing_json = " + valid_pricing + ", external_commission_pins_json = '{}'",
       "domain invariant violation: stored external commission allocation is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    // Clears all three columns first. Otherwise the broken tax context of the first case would
    // fail the later ones before their own document was read.
    db_.Exec("UPDATE orders SET tax_context_json = '', external_pricing_json = '', external_commission_pins_json = ''");
    db_.Exec("UPDATE orders SET " + c.update);
    auto priced = Price();
    ASSERT_FALSE(priced);
    EXPECT_TRUE(Is(priced.error(), kErrDomainInvariantViolation));
    // The full text is compared because all cases share the error kind; the message is what tells
    // which document was refused.
    EXPECT_EQ(priced.error().message(), c.message);
  }
}

// The operator reads: the permission, an operator session, and for an order's pricing the
// operator's own restaurant.
TEST_F(PricingServiceTest, OperatorReadsNeedTheirSessionPermissionAndRestaurant) {
  // Adds a second restaurant with an order of its own. The order has to exist, so that the refusal
  // comes from the restaurant check and not from a failed lookup.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Second', 'UTC', 'RUB', 1, 't', 't');"
           "INSERT INTO orders (id, edge_order_id, restaurant_id, status, table_name, guest_count, opened_at, "
           "created_at, updated_at, fulfillment_mode) VALUES ('o-2', 'edge-o-2', 'rest-2', 'open', '', 1, 't', 't', "
           "'t', 'delivery')");
  AddLine(Teas("l-1"));
  const shared::CommandMeta op = ::norva::testkit::SiteTestOperator();
  shared::CommandMeta system = op;
  // With this origin the session check succeeds but yields no operator, which the service must
  // refuse itself. The rest of the metadata is the same as the operator's.
  system.Origin = "cloud_sync";
  struct Case {
    std::string name;
    std::string order_id;
    shared::CommandMeta meta;
    std::string permissions;
    // Points at one of the error kinds declared elsewhere, so nothing here owns it.
    const ErrorKind* kind;  // null: answered
    std::string message;
  };
  // The first case is the one that is answered. The others change a single thing against it: the
  // order, the permissions or the origin of the command.
  const Case cases[] = {
      {"own restaurant", "o-1", op, "{\"pos.pricing.view\":true}", nullptr, ""},
      {"another restaurant's order", "o-2", op, "{\"pos.pricing.view\":true}", &kErrForbidden,
       "forbidden: order is outside operator restaurant"},
      {"unknown order", "o-9", op, "{\"pos.pricing.view\":true}", &kErrNotFound, "not found"},
      {"without the permission", "o-1", op, "{}", &kErrForbidden, "forbidden: permission pos.pricing.view is required"},
      {"without an operator session", "o-1", system, "{\"pos.pricing.view\":true}", &kErrInvalidDomainOperation,
       "invalid domain operation: operator session is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the permissions of all roles for each case, replacing what SetUp granted, so no
    // case depends on the one before it.
    db_.Exec("UPDATE roles SET permissions_json = '" + c.permissions + "'");
    auto read = service_->GetOrderPricingAsOperator(ctx_, c.order_id, c.meta);
    if (!c.kind) {
      ASSERT_TRUE(read) << read.error().message();
      // The single line of two teas, 2 x 200, before the tax is added.
      EXPECT_EQ(read->SubtotalMinor, 400);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(Is(read.error(), *c.kind)) << read.error().message();
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// Four policies, of which two may come back: p-off is inactive and p-other belongs to the second
// restaurant. The manual p-2 is listed along with the automatic p-1.
TEST_F(PricingServiceTest, PoliciesListTheOperatorsRestaurantsActiveOnes) {
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Second', 'UTC', 'RUB', 1, 't', 't');"
           "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, value_basis_points, "
           "application_index, manual, active, created_at, updated_at) VALUES "
           "('p-2', 'rest-1', 'discount', 'Staff', 'order', 'percentage', 1000, 2, 1, 1, 't', 't'),"
           "('p-1', 'rest-1', 'surcharge', 'Service', 'order', 'percentage', 500, 1, 0, 1, 't', 't'),"
           "('p-off', 'rest-1', 'discount', 'Old', 'order', 'percentage', 500, 1, 0, 0, 't', 't'),"
           "('p-other', 'rest-2', 'discount', 'Theirs', 'order', 'percentage', 500, 1, 0, 1, 't', 't')");
  auto policies = service_->ListActivePricingPoliciesAsOperator(ctx_, ::norva::testkit::SiteTestOperator());
  ASSERT_TRUE(policies) << policies.error().message();
  std::vector<std::string> ids;
  for (const PricingPolicy& p : *policies) ids.push_back(p.ID);
  // p-2 was inserted first but has application index 2, so this order proves sorting by index and
  // not by insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"p-1", "p-2"}));

  // The permission is still granted here, so the refusal comes from the missing operator alone.
  // Both origins must be refused in the same way.
  for (const char* origin : {"cloud_sync", "system_seed"}) {
    shared::CommandMeta system = ::norva::testkit::SiteTestOperator();
    system.Origin = origin;
    auto refused = service_->ListActivePricingPoliciesAsOperator(ctx_, system);
    ASSERT_FALSE(refused) << origin;
    EXPECT_EQ(refused.error().message(), "invalid domain operation: operator session is required");
  }
}

}  // namespace norva::pricing::app::service_test
