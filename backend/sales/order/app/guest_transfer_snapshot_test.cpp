// The stored snapshot of a plan is byte for byte the codec's JSON of it, whatever its texts hold.

#include "backend/sales/order/app/guest_transfer_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/json/codec.h"

namespace norva::order::app::guest_transfer_snapshot_test {

// A plan priced by the planner over lines, discounts, a surcharge and a tax, with the given text in
// every name the pricing results carry, and the marketplace pins filled in by hand.
GuestTransferPlan PlanWith(const std::string& text, bool pins) {
  const Time at = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  Order order{.ID = "o-1", .RestaurantID = "rest-1", .Version = 4};
  GuestTransferPlanInput input;
  // The input only points at the order, so this local must live until PlanGuestTransfer has run.
  input.SourceOrder = &order;
  input.CurrencyCode = "RUB";
  input.GuestID = "g-1";
  input.Guests = {OrderGuest{.ID = "g-1", .OrderID = "o-1", .SequenceNo = 1},
                  OrderGuest{.ID = "g-2", .OrderID = "o-1", .SequenceNo = 2}};
  // Quantities 1 to 4 at 300 give totals of 300, 600, 900 and 1200. The even lines belong to g-1
  // (1200 together) and the odd ones to g-2 (1800), so both sides of the transfer keep priced
  // lines.
  for (int i = 0; i < 4; ++i) {
    input.Lines.push_back(OrderLine{.ID = "l-" + std::to_string(i),
                                    .OrderID = "o-1",
                                    .MenuItemID = "mi",
                                    .CatalogItemID = "ci",
                                    .Name = text,
                                    .Quantity = 1 + i,
                                    .UnitPrice = 300,
                                    .TotalPrice = 300 * (1 + i),
                                    .CurrencyCode = "RUB",
                                    .TaxProfileID = "tp",
                                    .Status = kLineActive,
                                    .OrderGuestID = i % 2 == 0 ? "g-1" : "g-2"});
  }
  // Two kinds of order discount, so the plan has to handle a rate and a fixed amount together;
  // 1000 basis points are ten percent. The text under test goes into Reason of the first only.
  input.Discounts = {pricing::OrderDiscount{.ID = "d-1", .OrderID = "o-1", .Scope = "order", .ApplicationIndex = 1,
                                            .AmountKind = "percentage", .ValueBasisPoints = 1000,
                                            .Reason = text, .CreatedAt = at},
                     pricing::OrderDiscount{.ID = "d-2", .OrderID = "o-1", .Scope = "order", .ApplicationIndex = 2,
                                            .AmountKind = "fixed", .AmountMinor = 150, .CreatedAt = at}};
  input.Surcharges = {pricing::OrderSurcharge{.ID = "s-1", .OrderID = "o-1", .Kind = "service_charge",
                                              .ApplicationIndex = 3, .AmountKind = "percentage",
                                              .ValueBasisPoints = 1000, .Reason = text, .CreatedAt = at}};
  // The profile and its rules are both stored under tp, the key the lines carry in TaxProfileID.
  // The rule adds 12 percent on top of the price.
  input.TaxProfiles["tp"] = pricing::TaxProfile{.ID = "tp", .Name = text, .Active = true};
  input.TaxRules["tp"] = {pricing::TaxRule{.ID = "tr", .TaxProfileID = "tp", .Name = text, .Kind = "percentage",
                                           .Mode = "exclusive", .RateBasisPoints = 1200, .Priority = 1,
                                           .Active = true}};
  auto plan = PlanGuestTransfer(input);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. On failure the caller gets an empty plan.
  EXPECT_TRUE(plan) << plan.error().message();
  if (!plan) return {};
  // The amounts are made up and do not come from pricing; one is negative so that the sign is
  // written too. The text also stands in for a line id here.
  if (pins) {
    plan->SourceCommissionPins = {{.OrderLineID = text, .LineSubtotalMinor = 600, .AmountMinor = -12}};
    plan->ChildCommissionPins = {{.OrderLineID = "l-0", .LineSubtotalMinor = 300, .AmountMinor = 9}};
  }
  // Moves the plan out of the result; returning *plan alone would copy it.
  return std::move(*plan);
}

TEST(GuestTransferSnapshotTest, IsTheCodecsJSONOfThePlan) {
  // The texts exercise the escaping one by one, and the flag decides whether the plan carries
  // hand-made commission pins, so the lists are compared both with and without them.
  const struct {
    const char* name;
    std::string text;
    bool pins;
  } cases[] = {
      {"plain text", "Green tea", false},
      {"no text", "", true},
      {"letters beyond ASCII", "Чай с лимоном ☕", true},
      {"a less-than sign", "1 < 2", false},
      {"a greater-than sign", "2 > 1", true},
      {"an ampersand", "fish & chips", false},
      {"quotes", "the \"best\" tea", true},
      {"a backslash, a tab and a control character", "a\\b\tc\x01", true},
      {"a DEL and bytes that are not UTF-8", "x\x7f\xff\xfe y", false},
  };
  for (const auto& c : cases) {
    const GuestTransferPlan plan = PlanWith(c.text, c.pins);
    // Guards the comparison below: two empty plans would encode alike and prove nothing about the
    // text.
    ASSERT_FALSE(plan.Before.Lines.empty()) << c.name;
    EXPECT_EQ(EncodeGuestTransferSnapshot(plan), json::EncodeText(plan)) << c.name;
  }
}

TEST(GuestTransferSnapshotTest, AnEmptyPlanIsTheCodecsJSONToo) {
  // A plan with default members has no rows to write, which tests how empty lists and zero values
  // are left out or kept. The size passed to the writer is then 4096 + 2048 * 1 = 6144.
  const GuestTransferPlan plan;
  EXPECT_EQ(EncodeGuestTransferSnapshot(plan), json::EncodeText(plan));
}

}  // namespace norva::order::app::guest_transfer_snapshot_test
