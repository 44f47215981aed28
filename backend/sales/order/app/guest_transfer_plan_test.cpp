// The pure guest transfer planner: which lines move, how order-level amounts are divided between
// the source order and the settlement child, the refusals, and the preview hash.

#include "backend/sales/order/app/guest_transfer_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/envelope_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::order::app::guest_transfer_plan_test {

using namespace domainerror;

// Runs PlanGuestTransfer and the two hash functions on plain values, with no database or service
// behind them. The two builders make an order line and an order-level discount, and the fixture
// puts lines into an input where guest g-1 leaves with 300 and g-2 stays with 100, so a
// proportional split is three to one. A test changes that input, plans it, and compares the
// child's new rows, the source's updated rows and the preview totals. The hash tests at the end
// need no fixture: they build previews and commands directly and compare digests.
OrderLine Line(std::string id, std::string guest, std::int64_t total, std::string status = kLineActive) {
  return OrderLine{.ID = std::move(id),
                   .OrderID = "o-1",
                   .MenuItemID = "mi",
                   .CatalogItemID = "ci",
                   .Name = "Dish",
                   .Quantity = 1,
                   .UnitPrice = total,
                   .TotalPrice = total,
                   .CurrencyCode = "RUB",
                   .Status = std::move(status),
                   .OrderGuestID = std::move(guest)};
}

// Both AmountMinor and ValueBasisPoints are stored as given, so the caller passes 0 for the one
// its kind does not use: a fixed 100 is (100, 0), ten percent is (0, 1000).
pricing::OrderDiscount OrderDiscount(std::string id, std::string kind, std::int64_t amount, std::int64_t bp,
                                     std::int64_t index = 1) {
  return pricing::OrderDiscount{.ID = std::move(id),
                                .OrderID = "o-1",
                                .Scope = std::string(pricing::kDiscountScopeOrder),
                                .ApplicationIndex = index,
                                .AmountKind = std::move(kind),
                                .AmountMinor = amount,
                                .ValueBasisPoints = bp};
}

// The source order is a member because an input holds only a pointer to it, so an input must not
// outlive its fixture.
class GuestTransferPlanTest : public ::testing::Test {
 protected:
  // Builds a new input on each call, so a test may change it freely. It has no discounts, and a
  // test that needs one sets it. The revision goes with the split setting: 3 when proportional, 0
  // when the source keeps its order discounts.
  GuestTransferPlanInput Input(bool proportional) {
    GuestTransferPlanInput input;
    input.SourceOrder = &order_;
    input.CurrencyCode = "RUB";
    // The blanks test the trimming: the guest and the lines below carry the bare id, and the
    // preview has to come back with g-1.
    input.GuestID = " g-1 ";
    input.Guests = {OrderGuest{.ID = "g-1", .OrderID = "o-1", .SequenceNo = 1},
                    OrderGuest{.ID = "g-2", .OrderID = "o-1", .SequenceNo = 2}};
    // l-1 holds 300 of the 400, so three quarters of an order-level amount move and one quarter
    // stays.
    input.Lines = {Line("l-1", "g-1", 300), Line("l-3", "g-2", 100)};
    input.DeliverySettings.SplitDiscountsProportionally = proportional;
    input.DeliverySettings.Revision = proportional ? 3 : 0;
    return input;
  }
  Order order_{.ID = "o-1", .RestaurantID = "rest-1", .Version = 7};
};

// A fixed 100 over lines of 300 and 100 gives 100 * 300 / 400 = 75 to the moving l-1 and 25 to
// l-3. The source keeps row d-1, cut to 25, and the child gets a new fixed row of 75. The parts
// must add up to the old amount, or the transfer would change what the two orders owe together.
TEST_F(GuestTransferPlanTest, AProportionalFixedDiscountIsCutByTheLinesShares) {
  GuestTransferPlanInput input = Input(true);
  input.Discounts = {OrderDiscount("d-1", "fixed", 100, 0)};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->ChildDiscountCreates.size(), 1u);
  const pricing::OrderDiscount& child = plan->ChildDiscountCreates[0];
  EXPECT_EQ(child.ID, "transfer-child:d-1");
  EXPECT_EQ(child.AmountKind, "fixed");
  EXPECT_EQ(child.AmountMinor, 75);
  // A pin holds the line id, the line amount the share was computed on, and the share.
  EXPECT_EQ(child.PinnedAllocations, (std::vector<pricing::PinnedAllocation>{{"l-1", 300, 75}}));
  ASSERT_EQ(plan->SourceDiscountUpdates.size(), 1u);
  EXPECT_EQ(plan->SourceDiscountUpdates[0].AmountMinor, 25);
  EXPECT_EQ(plan->SourceDiscountUpdates[0].PinnedAllocations,
            (std::vector<pricing::PinnedAllocation>{{"l-3", 100, 25}}));
  EXPECT_EQ(plan->Preview.ChildAfter.DiscountTotalMinor, 75);
  EXPECT_EQ(plan->Preview.SourceAfter.DiscountTotalMinor, 25);
  EXPECT_EQ(plan->Preview.TaxDeltaMinor, 0);
  EXPECT_EQ(plan->Preview.SplitMode, "proportional");
  // The version of the fixture's order. The preview carries it because the execution command has
  // to name the version it expects.
  EXPECT_EQ(plan->Preview.SourceVersion, 7);
  EXPECT_EQ(plan->Preview.GuestID, "g-1");
  EXPECT_EQ(plan->Preview.LineIDs, std::vector<std::string>{"l-1"});
  EXPECT_FALSE(plan->Preview.SourceWillClose);
  EXPECT_EQ(plan->Preview.PreviewHash.size(), 64u);
}

// Ten percent of 400 is 40: 30 for l-1 and 10 for l-3. The source row stays a percentage of 1000
// basis points with its share pinned, while the child row becomes a fixed 30, so the child's
// amount no longer depends on a rate.
TEST_F(GuestTransferPlanTest, AProportionalPercentageStaysOneWithPins) {
  GuestTransferPlanInput input = Input(true);
  input.Discounts = {OrderDiscount("d-1", "percentage", 0, 1000)};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  const pricing::OrderDiscount& kept = plan->SourceDiscountUpdates.at(0);
  EXPECT_EQ(kept.AmountKind, "percentage");
  EXPECT_EQ(kept.ValueBasisPoints, 1000);
  EXPECT_EQ(kept.PinnedAllocations, (std::vector<pricing::PinnedAllocation>{{"l-3", 100, 10}}));
  EXPECT_EQ(plan->ChildDiscountCreates.at(0).AmountKind, "fixed");
  EXPECT_EQ(plan->ChildDiscountCreates.at(0).AmountMinor, 30);
}

// The moving line is worth 0, so 10 * 0 / 100 leaves nothing for the child, and the whole 10 is
// pinned to l-3. A child row of 0 would be a discount without effect.
TEST_F(GuestTransferPlanTest, AMovedShareOfZeroMakesNoChildRow) {
  GuestTransferPlanInput input = Input(true);
  input.Lines = {Line("l-1", "g-1", 0), Line("l-3", "g-2", 100)};
  input.Discounts = {OrderDiscount("d-1", "fixed", 10, 0)};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->ChildDiscountCreates.empty());
  EXPECT_EQ(plan->SourceDiscountUpdates.at(0).PinnedAllocations,
            (std::vector<pricing::PinnedAllocation>{{"l-3", 100, 10}}));
}

// Without the proportional setting the discount stays whole on the source and is spread over l-3
// and l-4 alone. The exact shares of 70 over 100 and 300 are 17.5 and 52.5; the pins must be whole
// and still add up to 70, so l-3 gets 18 and l-4 gets 52.
TEST_F(GuestTransferPlanTest, TheSourceKeepsItsOrderDiscountSpreadOverItsRemainingLines) {
  GuestTransferPlanInput input = Input(false);
  input.Lines.push_back(Line("l-4", "g-2", 300));
  input.Discounts = {OrderDiscount("d-1", "fixed", 70, 0)};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->ChildDiscountCreates.empty());
  const pricing::OrderDiscount& kept = plan->SourceDiscountUpdates.at(0);
  EXPECT_EQ(kept.AmountMinor, 70);  // unchanged, re-pinned
  EXPECT_EQ(kept.PinnedAllocations, (std::vector<pricing::PinnedAllocation>{{"l-3", 100, 18}, {"l-4", 300, 52}}));
  EXPECT_EQ(plan->Preview.SourceAfter.DiscountTotalMinor, 70);
  EXPECT_EQ(plan->Preview.ChildAfter.DiscountTotalMinor, 0);
  EXPECT_EQ(plan->Preview.SplitMode, "source_keeps_order_discounts");
}

// Closing takes both conditions: no other guest remains and no active line stays behind. The
// second plan differs from the first only by the line l-x.
TEST_F(GuestTransferPlanTest, TheLastGuestWithEveryLineClosesTheSource) {
  GuestTransferPlanInput input = Input(true);
  input.Guests.pop_back();
  input.Lines = {Line("l-1", "g-1", 300)};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Preview.SourceWillClose);
  // An active line without a guest keeps the source open.
  input.Lines.push_back(Line("l-x", "", 100));
  EXPECT_FALSE(PlanGuestTransfer(input)->Preview.SourceWillClose);
}

// A line discount on a voided line of the guest prices nothing but moves with its line, keeping its
// stored pins.
TEST_F(GuestTransferPlanTest, ALineDiscountOfAVoidedLineMovesWithoutPricing) {
  // Only the discount on l-9 is set here, so a Before total of 0 shows that the voided line adds
  // nothing to the pricing. The row still has to appear among the moved updates, or it would stay
  // on the source without its line.
  GuestTransferPlanInput input = Input(true);
  input.Lines.push_back(Line("l-9", "g-1", 100, kLineVoided));
  pricing::OrderDiscount on_voided = OrderDiscount("d-9", "fixed", 20, 0, 2);
  on_voided.Scope = std::string(pricing::kDiscountScopeLine);
  on_voided.OrderLineID = "l-9";
  on_voided.PinnedAllocations = {{"l-9", 100, 20}};
  input.Discounts = {on_voided};
  auto plan = PlanGuestTransfer(input);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->MovedDiscountUpdates.size(), 1u);
  EXPECT_EQ(plan->MovedDiscountUpdates[0].PinnedAllocations, on_voided.PinnedAllocations);
  EXPECT_EQ(plan->Preview.Before.DiscountTotalMinor, 0);
}

// Each case starts from a valid proportional input and breaks one condition, so the refusal can be
// traced to that change. The kind is compared first, then a part of the message, since two cases
// share the same kind.
TEST_F(GuestTransferPlanTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(GuestTransferPlanInput&)> change;
    const ErrorKind* kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a guest of another order", [](auto& in) { in.GuestID = "g-9"; }, &kErrNotFound,
       "order guest not found in order"},
      {"only voided lines", [](auto& in) { in.Lines[0].Status = kLineVoided; }, &kErrDomainInvariantViolation,
       "order guest has no active lines to transfer"},
      {"source keeps a discount with no line left",
       [](auto& in) {
         // With l-3 removed, the one line left is the guest's own. It moves away, and the 50 that
         // the source should keep has no line to be pinned to.
         in.DeliverySettings.SplitDiscountsProportionally = false;
         in.Lines.pop_back();
         in.Discounts = {OrderDiscount("d-1", "fixed", 50, 0)};
       },
       &kErrTransferDiscountBaseInsufficient, "source keeps order discount without remaining lines"},
      {"a discount the lines cannot carry", [](auto& in) { in.Discounts = {OrderDiscount("d-1", "fixed", 900, 0)}; },
       &kErrTransferDiscountBaseInsufficient, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestTransferPlanInput input = Input(true);
    c.change(input);
    auto plan = PlanGuestTransfer(input);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(Is(plan.error(), *c.kind)) << plan.error().message();
    EXPECT_NE(plan.error().message().find(c.text), std::string::npos) << plan.error().message();
  }
}

// The same input must give the same hash twice, since execution compares the hash of a new plan
// with the one the operator saw. Changing PreviewHash has no effect, as a hash cannot cover
// itself, while another SourceVersion gives another hash.
TEST_F(GuestTransferPlanTest, ThePreviewHashBindsTheOutcomeAndNotItself) {
  GuestTransferPlanInput input = Input(true);
  input.Discounts = {OrderDiscount("d-1", "fixed", 100, 0)};
  auto first = PlanGuestTransfer(input);
  auto second = PlanGuestTransfer(input);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Preview.PreviewHash, second->Preview.PreviewHash);
  GuestTransferPreview preview = first->Preview;
  preview.PreviewHash = "anything";
  EXPECT_EQ(*GuestTransferPreviewHash(preview), first->Preview.PreviewHash);
  preview.SourceVersion = 8;
  EXPECT_NE(*GuestTransferPreviewHash(preview), first->Preview.PreviewHash);
  // The 100 now stays whole on l-3, whose 100 can just carry it, so the plan still succeeds. The
  // child's discount goes from 75 to 0 and the split mode changes, and the hash has to follow.
  input.DeliverySettings.SplitDiscountsProportionally = false;
  EXPECT_NE(PlanGuestTransfer(input)->Preview.PreviewHash, first->Preview.PreviewHash);
}

// The two commands differ only in blanks and letter case, so a retry that formats them differently
// counts as the same request. The expected version is part of the request, and changing it from 3
// to 4 gives another hash.
TEST(GuestTransferPayloadHashTest, TrimsAndLowerCasesThePreviewHash) {
  TransferGuestForPaymentCommand a;
  a.SourceOrderID = "o-1";
  a.GuestID = "g-1";
  a.ExpectedVersion = 3;
  a.PreviewHash = std::string(64, 'a');
  TransferGuestForPaymentCommand b = a;
  b.SourceOrderID = " o-1 ";
  b.PreviewHash = " " + std::string(64, 'A') + " ";
  EXPECT_EQ(*GuestTransferPayloadHash(a), *GuestTransferPayloadHash(b));
  b.ExpectedVersion = 4;
  EXPECT_NE(*GuestTransferPayloadHash(a), *GuestTransferPayloadHash(b));
}

// Both hashes are the SHA-256 of the canonical form of the JSON text, whatever the texts hold (the
// canonical form rewrites a date-time with a zone, escapes markup characters, keeps other bytes).
TEST(GuestTransferHashesTest, AreThoseOfTheCanonicalFormOfTheJSONText) {
  // A refusal becomes a readable text that cannot equal a hex digest, so the comparison fails with
  // the reason in its output instead of reading a missing value.
  auto canonical_hash = [](const std::string& text) {
    auto canonical = syncjson::Canonical(text);
    return canonical ? shared::SHA256Hex(*canonical) : "refused: " + canonical.error().message();
  };
  // The texts cover what an encoder may treat specially: emptiness, markup, quotes with control
  // characters, a date-time with a zone, letters beyond ASCII, and a byte that is not UTF-8.
  const std::string texts[] = {"o-1", "", "a<b>&c", "the \"best\" \\ one\t\x01\x7f", "2024-05-01T12:00:00.500+03:00",
                               "Чай ☕", "x\xff y"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    GuestTransferPreview preview{.SourceOrderID = text,
                                 .GuestID = "g-" + text,
                                 .SourceVersion = 7,
                                 .LineIDs = {"l-1", text},
                                 .SplitMode = text,
                                 .SettingsRevision = -3,
                                 .CalculatorVersion = text,
                                 .AllocationVersion = "v1",
                                 .CurrencyCode = "RUB",
                                 .Before = {.SubtotalMinor = 400, .DiscountTotalMinor = 100, .GrandTotalMinor = 300},
                                 .SourceAfter = {.SubtotalMinor = 100, .TaxTotalMinor = -1},
                                 .ChildAfter = {.SubtotalMinor = 300, .SurchargeTotalMinor = 9},
                                 .TaxDeltaMinor = -1,
                                 .SourceWillClose = true,
                                 .PreviewHash = text};
    // The expected digest is taken with PreviewHash empty, while the preview passed to the
    // function holds the text there. They agree only if the function leaves that member's value
    // out.
    GuestTransferPreview unhashed = preview;
    unhashed.PreviewHash.clear();
    EXPECT_EQ(*GuestTransferPreviewHash(preview), canonical_hash(json::EncodeText(unhashed)));

    TransferGuestForPaymentCommand cmd;
    cmd.SourceOrderID = text;
    cmd.GuestID = "g-" + text;
    cmd.ExpectedVersion = 12;
    cmd.PreviewHash = text;
    // The payload covers these four values and no other member of the command. Only the preview
    // hash is lower-cased; the ids are trimmed and keep their case.
    json::OrderedJson key = {{"source_order_id", std::string(TrimSpace(cmd.SourceOrderID))},
                             {"guest_id", std::string(TrimSpace(cmd.GuestID))},
                             {"expected_version", cmd.ExpectedVersion},
                             {"preview_hash", ToLowerASCII(TrimSpace(cmd.PreviewHash))}};
    EXPECT_EQ(*GuestTransferPayloadHash(cmd), canonical_hash(json::Dump(key)));
  }
}

}  // namespace norva::order::app::guest_transfer_plan_test
