// The basket checks, the price comparison and its hash, the full projection price, number need and
// the projection's canonical text.

#include <gtest/gtest.h>

#include <date/tz.h>

#include "backend/delivery/domain/basket.h"
#include "backend/delivery/domain/full_price.h"
#include "backend/delivery/domain/intake.h"
#include "backend/delivery/domain/numbers.h"
#include "backend/delivery/domain/projection.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"

namespace norva::delivery::intake_test {

using namespace std::chrono_literals;

// The lines pass the basket checks unedited: their ids run x0, x1 and so on, so none repeats, and
// each selects g1/o1 once. They all share the menu item mi-1, so one item on several lines is
// accepted.
std::vector<BasketLine> Lines(std::size_t n) {
  std::vector<BasketLine> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({.ExternalLineID = "x" + std::to_string(i), .MenuItemID = "mi-1", .Quantity = 2,
                   .Modifiers = {{"g1", "o1", 1}}});
  }
  return out;
}

// Copies ids, quantities and modifiers from the basket so that the two agree until a test edits
// one of them. A line costs 50 * 2 = 100, but the order totals stay 100 for any number of lines.
// With Lines(3) the line subtotals add up to 300 and the "valid" case still expects "ok", so
// ValidateBasket does not compare these sums.
Price Declared(const std::vector<BasketLine>& lines) {
  Price p{.Currency = "RUB", .SubtotalMinor = 100, .TotalMinor = 100};
  for (const BasketLine& l : lines) {
    LinePrice lp{.ExternalLineID = l.ExternalLineID, .Quantity = l.Quantity, .UnitPriceMinor = 50,
                 .SubtotalMinor = 100};
    for (const SelectedModifier& m : l.Modifiers) {
      lp.ModifierPrices.push_back({m.ModifierGroupID, m.ModifierOptionID, m.Quantity, 10});
    }
    p.Lines.push_back(lp);
  }
  return p;
}

// Maps success to "ok" so that the valid case can stand in the same table as the refusals.
std::string DetailOf(const Status& st) { return st ? std::string("ok") : st.error().message(); }

TEST(Basket, RefusesEachFaultWithItsDetail) {
  // The whole message is compared, so rewording an error in the basket code breaks this test.
  const std::string prefix = "invalid domain operation: delivery basket ";
  struct Case {
    std::string name;
    // Receives the basket and the price, because several faults lie in their disagreement. The
    // 201-character id is set on both sides, so the length is what gets refused and not a mismatch
    // of ids.
    std::function<void(std::vector<BasketLine>&, Price&)> edit;
    std::string detail;
  };
  // Where a case has two faults, the expected detail fixes the order of the checks: 101 lines with
  // the currency "rub" must report the line count, so the count is tested before the currency.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, "ok"},
      {"101 lines, currency bad too", [](auto& l, auto& p) { l = Lines(101); p.Currency = "rub"; },
       prefix + "requires 1..100 lines"},
      {"no lines", [](auto& l, auto&) { l.clear(); }, prefix + "requires 1..100 lines"},
      {"lower-case currency", [](auto&, auto& p) { p.Currency = "rub"; }, prefix + "declared currency is invalid"},
      {"two-letter currency", [](auto&, auto& p) { p.Currency = "RU"; }, prefix + "declared currency is invalid"},
      {"duplicate line id", [](auto& l, auto&) { l[1].ExternalLineID = l[0].ExternalLineID; },
       prefix + "line is invalid"},
      {"blank line id", [](auto& l, auto&) { l[0].ExternalLineID = "  "; }, prefix + "line is invalid"},
      {"201-character line id", [](auto& l, auto& p) { l[0].ExternalLineID = p.Lines[0].ExternalLineID = std::string(201, 'a'); },
       prefix + "line is invalid"},
      {"quantity 0", [](auto& l, auto&) { l[0].Quantity = 0; }, prefix + "line is invalid"},
      {"quantity 1000001", [](auto& l, auto&) { l[0].Quantity = 1000001; }, prefix + "line is invalid"},
      {"51 modifiers", [](auto& l, auto&) { l[0].Modifiers.resize(51, {"g", "o", 1}); }, prefix + "line is invalid"},
      {"modifier 1001", [](auto& l, auto&) { l[0].Modifiers[0].Quantity = 1001; }, prefix + "modifier is invalid"},
      {"declared line count", [](auto&, auto& p) { p.Lines.pop_back(); },
       prefix + "declared price lines do not match basket"},
      {"declared line named twice", [](auto&, auto& p) { p.Lines[1].ExternalLineID = p.Lines[0].ExternalLineID; },
       prefix + "declared line price is invalid"},
      {"declared quantity", [](auto&, auto& p) { p.Lines[0].Quantity = 3; }, prefix + "declared line price is invalid"},
      {"declared modifier twice",
       [](auto&, auto& p) { p.Lines[0].ModifierPrices.push_back(p.Lines[0].ModifierPrices[0]); },
       prefix + "declared line price is invalid"},
      {"declared modifier repeated for one selection",
       [](auto& l, auto& p) {
         // Line x0 now has two selections and two declared prices, so the counts agree and the
         // repeated g1/o1 is what fails. Without this second selection the input would equal the
         // case above, which expects the line message instead of the modifier one.
         l[0].Modifiers.push_back({"g2", "o2", 1});
         p.Lines[0].ModifierPrices.push_back(p.Lines[0].ModifierPrices[0]);
       },
       prefix + "declared modifier price is invalid"},
      {"declared total -1", [](auto&, auto& p) { p.TotalMinor = -1; }, prefix + "declared amount is out of range"},
      {"declared total 2^53", [](auto&, auto& p) { p.TotalMinor = 9007199254740992; },
       prefix + "declared amount is out of range"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit leaks into the next one. Three lines leave room for the
    // edits that use index 1 or drop a declared line.
    std::vector<BasketLine> lines = Lines(3);
    Price declared = Declared(lines);
    c.edit(lines, declared);
    EXPECT_EQ(DetailOf(ValidateBasket(lines, declared)), c.detail) << c.name;
  }
}

TEST(Basket, ComparesOrderAmountsThenLinesThenModifiers) {
  std::vector<BasketLine> lines = Lines(2);
  Price declared = Declared(lines);
  // Starts as an exact copy, so each difference found below comes from an edit made here.
  Price local = declared;
  local.Currency = "USD";
  EXPECT_TRUE(ComparePrices(local, declared).empty()) << "currency alone differs";

  local.TotalMinor = 120;
  local.Lines[0].ModifierPrices[0].UnitPriceMinor = 15;
  // The declared price has no such line. Its local amounts are then compared with 0, which gives
  // the two "missing" rows below; its quantity gives no row.
  local.Lines.push_back({.ExternalLineID = "missing", .Quantity = 1, .UnitPriceMinor = 7, .SubtotalMinor = 7});
  // A row holds the field, the line id (empty for an order amount), the local value and the
  // declared one. The order matters, since whole vectors are compared: order amounts first, then
  // line by line, so the modifier of x0 comes before the rows of "missing". The currency is still
  // "USD" here and adds no row.
  const std::vector<PriceDifference> want = {
      {"total_minor", "", 120, 100},
      {"modifier.unit_price_minor:g1/o1", "x0", 15, 10},
      {"line.unit_price_minor", "missing", 7, 0},
      {"line.subtotal_minor", "missing", 7, 0},
  };
  EXPECT_EQ(ComparePrices(local, declared), want);
}

TEST(Basket, TheHashIgnoresTheStoredHashAndFollowsTheRevisions) {
  std::vector<BasketLine> lines = Lines(1);
  PriceComparison c{.Norva = Declared(lines), .Declared = Declared(lines), .Approved = Declared(lines)};
  c.Differences = {{"total_minor", "", 1, 2}};
  const std::string h = *ComparisonHash(3, 7, c);
  ASSERT_EQ(h.size(), 64u);
  // Models a comparison that already carries its hash. If that field entered the hashed text,
  // recomputing the hash of a stored comparison could not give the stored value again.
  PriceComparison stored = c;
  stored.Hash = h;
  EXPECT_EQ(*ComparisonHash(3, 7, stored), h);
  // Each of these two calls changes one revision and leaves the comparison alone, so an unchanged
  // price still gets a new hash when either revision moves.
  EXPECT_NE(*ComparisonHash(4, 7, c), h);
  EXPECT_NE(*ComparisonHash(3, 8, c), h);
  // The hashed text is the field-ordered, script-safe JSON: a "<" in an id changes the bytes as \u003c.
  PriceComparison marked = c;
  marked.Declared.Lines[0].ExternalLineID = "<a>";
  EXPECT_NE(json::EncodeScriptSafeText(marked).find("\\u003ca\\u003e"), std::string::npos);
}

TEST(Projection, CanonicalTextSortsMembersAndEscapesInLowerCase) {
  // Members are out of order at both levels, and the text ends in U+2028, written as its three
  // UTF-8 bytes. The canonical text sorts members but keeps the array as [2,1], and it drops the
  // old projection_hash.
  const std::string doc = "{\"b\":{\"z\":1,\"a\":\"x<y\xE2\x80\xA8\"},\"a\":[2,1],\"projection_hash\":\"old\"}";
  EXPECT_EQ(*ProjectionCanonicalText(doc), "{\"a\":[2,1],\"b\":{\"a\":\"x\\u003cy\\u2028\",\"z\":1}}");
  // The literal is split because a raw string would keep \xE2 as four characters; the middle piece
  // is an ordinary literal that yields the bytes. The document differs from the first in member
  // order and in having no hash, and neither may change the result.
  const std::string reordered = R"({"a":[2,1],"b":{"a":"x<y)" "\xE2\x80\xA8" R"(","z":1}})";
  EXPECT_EQ(*ProjectionHash(doc), *ProjectionHash(reordered));
  EXPECT_NE(*ProjectionHash(doc), *ProjectionHash(R"({"a":[2,1],"b":{"a":"x\u003cy","z":1}})"));
  auto sealed = SealProjection(doc);
  ASSERT_TRUE(sealed);
  // The stale "old" is replaced by the hash of the document without that member, and the new
  // member takes its sorted place after "b".
  EXPECT_EQ(*sealed, "{\"a\":[2,1],\"b\":{\"a\":\"x\\u003cy\\u2028\",\"z\":1},\"projection_hash\":\"" +
                         *ProjectionHash(doc) + "\"}");
}

// An order of two lines with their pricing.
struct Priced {
  order::Order Order;
  pricing::CalculationResult Calc;
};
// Order lines and calculation lines are paired by id, and two totals of 500 make the grand total
// of 1000. Only L1 gets a modifier, which lets the test below also see a line without one.
Priced TwoLines() {
  Priced p;
  for (const char* id : {"L1", "L2"}) {
    order::OrderLine line{.ID = id, .MenuItemID = "mi-1", .Quantity = 1};
    p.Order.Lines.push_back(line);
    pricing::LineBreakdown b;
    b.OrderLineID = id;
    b.MenuItemID = "mi-1";
    b.Quantity = 1;
    b.TotalMinor = 500;
    p.Calc.Lines.push_back(b);
  }
  p.Order.Lines[0].Modifiers.push_back({.ModifierGroupID = "g", .ModifierOptionID = "o", .Quantity = 1, .UnitPrice = 30});
  p.Calc.CurrencyCode = "RUB";
  p.Calc.GrandTotalMinor = 1000;
  return p;
}

TEST(FullPrice, AllocatesSharesAndRefusesInconsistentInput) {
  Priced p = TwoLines();
  pricing::DiscountBreakdown line_discount;
  line_discount.DiscountID = "d1";
  line_discount.Scope = "line";
  line_discount.AmountMinor = 150;
  line_discount.Allocations = {{"L1", 150}};
  pricing::DiscountBreakdown order_discount = line_discount;
  order_discount.DiscountID = "d2";
  order_discount.Scope = "order";
  order_discount.AmountMinor = 50;
  order_discount.Allocations = {{"L1", 50}};
  p.Calc.Discounts = {line_discount, order_discount};
  // Must equal the sum of the shares allocated to L1, 150 from the line discount and 50 from the
  // order discount. The "line discount total mismatch" case sets 150 and is refused.
  p.Calc.Lines[0].DiscountTotalMinor = 200;
  pricing::SurchargeBreakdown fee;
  fee.SurchargeID = "fee-1";
  fee.AmountMinor = 90;
  fee.Allocations = {{"L2", 90}};
  p.Calc.Surcharges = {fee};
  p.Calc.Lines[1].SurchargeTotalMinor = 90;
  pricing::NamedFeeBreakdown named;
  // The same id as the surcharge above, which is how the fee obtains policy revision 7. The
  // discounts have no such entry, and the first one's revision is expected as null.
  named.ID = "fee-1";
  named.PolicyRevision = 7;
  p.Calc.NamedFees = {named};
  pricing::TaxComponentBreakdown tax;
  tax.OrderLineID = "L2";
  tax.TaxRuleID = "vat";
  tax.Mode = "exclusive";
  tax.TaxAmountMinor = 20;
  pricing::TaxComponentBreakdown inclusive = tax;
  inclusive.Mode = "inclusive";
  // The two taxes differ in mode alone. The inclusive one is left out of the resulting list, yet
  // it is still checked: a negative amount on it is one of the faults below.
  p.Calc.Taxes = {tax, inclusive};

  auto text = FullProjectionPrice(p.Order, "RUB", {"A", "B"}, p.Calc);
  ASSERT_TRUE(text) << text.error().message();
  json::Json got = json::Json::parse(*text);
  EXPECT_EQ(got["lines"][0]["line_discount_minor"], 150);
  EXPECT_EQ(got["lines"][0]["order_discount_minor"], 50);
  EXPECT_EQ(got["lines"][0]["modifier_prices"][0]["unit_price_minor"], 30);
  EXPECT_EQ(got["lines"][1]["modifier_prices"], json::Json::array());
  EXPECT_EQ(got["lines"][1]["fee_minor"], 90);
  EXPECT_EQ(got["fees"][0]["policy_revision"], 7);
  EXPECT_TRUE(got["discounts"][0]["policy_revision"].is_null());
  ASSERT_EQ(got["taxes"].size(), 1u);
  // The suffix comes from the ids passed as {"A", "B"}: L2 is the second order line, so its tax is
  // named after "B".
  EXPECT_EQ(got["taxes"][0]["component_id"], "vat:B");
  // The total is the calculation's own 1000. The discounts, fee and tax added in this test did not
  // change it, so it is not worked out again from them.
  EXPECT_EQ(got["total_minor"], 1000);

  struct Case {
    std::string name;
    std::function<void(Priced&, std::string&)> edit;
  };
  const std::vector<Case> faults = {
      {"three calculation lines", [](Priced& q, std::string&) { q.Calc.Lines.push_back(q.Calc.Lines[0]); }},
      {"other currency", [](Priced&, std::string& c) { c = "USD"; }},
      {"allocation to an unknown line", [](Priced& q, std::string&) { q.Calc.Discounts[0].Allocations[0].OrderLineID = "L9"; }},
      {"line discount total mismatch", [](Priced& q, std::string&) { q.Calc.Lines[0].DiscountTotalMinor = 150; }},
      {"negative inclusive tax", [](Priced& q, std::string&) { q.Calc.Taxes[1].TaxAmountMinor = -1; }},
  };
  for (const Case& c : faults) {
    // Copies the input that has just succeeded, so the single edit is what causes the refusal.
    Priced q = p;
    std::string currency = "RUB";
    c.edit(q, currency);
    auto r = FullProjectionPrice(q.Order, currency, {"A", "B"}, q.Calc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), domainerror::kErrInvalidDomainOperation)) << c.name;
  }
}

// The result is filled by position, and low goes before next there, the reverse of the parameters.
// Both are 64-bit integers, so swapping them would still compile.
NumberBlock Block(std::string bucket, std::string policy, std::int64_t from, std::int64_t to, std::int64_t next,
                  std::int64_t low = 10) {
  return {"b-" + bucket + std::to_string(from), "rest-1", "node-1", bucket, from, to, 1, "D-{SEQ:4}", policy, low,
          next};
}

TEST(Numbers, TheNeedIsThatOfTheCurrentPeriodInTheRestaurantsZone) {
  const date::time_zone* moscow = date::locate_zone("Europe/Moscow");
  // 2025-01-31T21:30Z is already February in Moscow.
  const Time now = Time{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}} + 21h + 30min;
  const std::vector<NumberBlock> blocks = {Block("2025-01", "monthly", 1, 100, 50)};
  EXPECT_FALSE(numberNeed(blocks, now, moscow).Found) << "last month's block is not of the current period";
  EXPECT_TRUE(numberNeed(blocks, now, nullptr).Found) << "in UTC it still is January";

  // The first block is used up, with next 4 past its last number 3, and adds 0. The second runs to
  // 20 with next 5 and adds 16. The low water is 7, from the later block, and not the 10 of the
  // first.
  const std::vector<NumberBlock> two = {Block("2025-02", "monthly", 1, 3, 4), Block("2025-02", "monthly", 4, 20, 5, 7)};
  EXPECT_EQ(numberNeed(two, now, moscow), (NumberNeed{"2025-02", 20, 16, 7, true}));
  EXPECT_EQ(Remaining(two[0]), 0);
  // With no block there is no reset policy to derive a period from, so the need stays at its
  // defaults.
  EXPECT_EQ(numberNeed({}, now, moscow), NumberNeed{});
}

}  // namespace norva::delivery::intake_test
