#pragma once
// The guest transfer plan: which lines of one guest move into a settlement order, how every
// discount, surcharge, named fee and marketplace commission of the order is divided between the two
// orders, what both cost afterwards, and the preview hash that binds an operator's confirmation to
// exactly this outcome. Planning is pure: it reads nothing and writes nothing.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/sales/order/app/guest_commands.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/pricing/domain/delivery_settings.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"
#include "common/pricing/types.h"

namespace norva::order::app {

// The planning input, and the pricing context of every calculation made for the plan.
struct GuestTransferPlanInput {
  const Order* SourceOrder = nullptr;
  std::string CurrencyCode;             // the restaurant's
  std::vector<OrderLine> Lines;         // every line of the order, any status, in store order
  std::vector<OrderGuest> Guests;       // every guest of the order
  std::string GuestID;                  // the guest to move
  std::vector<pricing::OrderDiscount> Discounts;
  std::vector<pricing::OrderSurcharge> Surcharges;  // named fees among them
  std::map<std::string, pricing::TaxProfile> TaxProfiles;
  std::map<std::string, std::vector<pricing::TaxRule>> TaxRules;
  pricing::domain::RestaurantDeliverySettings DeliverySettings;
  std::optional<pricing::ExternalPricingSnapshot> ExternalPricing;  // marketplace orders only
  std::vector<pricing::PinnedAllocation> CommissionPins;
};

// The whole plan; its JSON form is the transfer's stored allocation snapshot. Child creates carry
// the placeholder id "transfer-child:" + the source row's id and the source order's id until the
// execution inserts them under new ids.
struct GuestTransferPlan {
  GuestTransferPreview Preview;
  std::vector<std::string> MovedLineIDs;
  std::vector<pricing::OrderDiscount> SourceDiscountUpdates;
  std::vector<pricing::OrderDiscount> MovedDiscountUpdates;
  std::vector<pricing::OrderDiscount> ChildDiscountCreates;
  std::vector<pricing::OrderSurcharge> SourceSurchargeUpdates;
  std::vector<pricing::OrderSurcharge> ChildSurchargeCreates;
  pricing::CalculationResult Before;
  pricing::CalculationResult SourceAfter;
  pricing::CalculationResult ChildAfter;
  std::vector<pricing::PinnedAllocation> SourceCommissionPins;
  std::vector<pricing::PinnedAllocation> ChildCommissionPins;
};
NORVA_JSON_RECORD(GuestTransferPlan, (Preview, "preview"), (MovedLineIDs, "moved_line_ids"),
                  (SourceDiscountUpdates, "source_discount_updates"),
                  (MovedDiscountUpdates, "moved_discount_updates"),
                  (ChildDiscountCreates, "child_discount_creates"),
                  (SourceSurchargeUpdates, "source_surcharge_updates"),
                  (ChildSurchargeCreates, "child_surcharge_creates"), (Before, "before"),
                  (SourceAfter, "source_after"), (ChildAfter, "child_after"),
                  (SourceCommissionPins, "source_commission_pins", kOmitEmpty),
                  (ChildCommissionPins, "child_commission_pins", kOmitEmpty));

inline constexpr char kTransferChildIDPrefix[] = "transfer-child:";

// The plan, or the first refusal (see the implementation for the order of the checks). Three
// calculator runs, a fourth only when the source keeps an order discount.
Result<GuestTransferPlan> PlanGuestTransfer(const GuestTransferPlanInput& input);

// One side's price: the given (active) lines with the discounts that apply to them (a line
// discount whose line is not among them prices nothing, as the order's own pricing leaves it out),
// the surcharges and named fees, and the marketplace commission with the given pins. A discount the
// lines cannot carry is "transfer discount base insufficient: <calculator error>".
Result<pricing::CalculationResult> CalculateTransferSide(std::span<const OrderLine* const> lines,
                                                         const std::vector<pricing::OrderDiscount>& discounts,
                                                         const std::vector<pricing::OrderSurcharge>& surcharges,
                                                         const GuestTransferPlanInput& context,
                                                         const std::vector<pricing::PinnedAllocation>& commission_pins);

GuestTransferTotals TransferTotals(const pricing::CalculationResult& result);

// SHA-256 (lower-case hex) of the canonical JSON of the preview without its hash, and of the four
// keys that identify an execution: source order, guest, expected version and preview hash (trimmed,
// the hash lower-cased).
Result<std::string> GuestTransferPreviewHash(GuestTransferPreview preview);
Result<std::string> GuestTransferPayloadHash(const TransferGuestForPaymentCommand& cmd);

}  // namespace norva::order::app
