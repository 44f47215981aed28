#pragma once
// The orders the delivery subsystems open: a delivery or pickup order opened empty for an operator,
// an order a delivery integration creates in one replayable step from a provider's basket at the
// provider's approved prices, and the provider's later changes of such an order's basket, prices and
// quantities. Money stays within 0 and 2^53 - 1 minor units on these paths.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/delivery/domain/schedule.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/domain/line_modifiers.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"
#include "common/pricing/types.h"

namespace norva::order::app {

// The largest amount, unit price, modifier total or line total of an integration order.
inline constexpr std::int64_t kMaxSystemDeliveryAmount = 9007199254740991;  // 2^53 - 1
// The most lines an integration order is created with, and the most entries of one change call.
inline constexpr std::size_t kMaxSystemDeliveryLines = 100;

// A delivery or pickup order opened empty by the delivery service, in its transaction.
struct OpenFulfillmentOrderInput {
  shared::CommandMeta Meta;
  std::string RestaurantID;
  FulfillmentMode Mode;  // exactly "delivery" or "pickup"
};

// A provider's approved price of one selected modifier option of a line.
struct ApprovedModifierPrice {
  std::string ModifierGroupID;
  std::string ModifierOptionID;
  std::int64_t UnitPriceMinor = 0;

  bool operator==(const ApprovedModifierPrice&) const = default;
};
NORVA_JSON_RECORD(ApprovedModifierPrice, (ModifierGroupID, "modifier_group_id"),
                  (ModifierOptionID, "modifier_option_id"), (UnitPriceMinor, "unit_price_minor"));

// The prices a provider approved for a line: its unit price and one price per selected modifier.
struct ApprovedLinePrice {
  std::int64_t UnitPriceMinor = 0;
  std::vector<ApprovedModifierPrice> Modifiers;

  bool operator==(const ApprovedLinePrice&) const = default;
};
NORVA_JSON_RECORD(ApprovedLinePrice, (UnitPriceMinor, "unit_price_minor"), (Modifiers, "modifiers", kOmitEmpty));

// One line of a provider's basket; without an approved price the line takes the menu prices.
struct SystemDeliveryOrderLine {
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::vector<SelectedModifierCommand> SelectedModifiers;
  std::optional<ApprovedLinePrice> ApprovedPrice;
};
NORVA_JSON_RECORD(SystemDeliveryOrderLine, (MenuItemID, "menu_item_id"), (Quantity, "quantity"),
                  (SelectedModifiers, "selected_modifiers", kOmitEmpty), (ApprovedPrice, "approved_price", kOmitEmpty));

// The creation of an integration order. The command id and the delivery order id are both
// idempotency keys: a repeated command returns the order it created.
struct CreateSystemDeliveryOrderCommand {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string IntegrationID;  // the menu source connection of every item ordered
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string FulfillmentMode;  // exactly "delivery" or "pickup"
  std::vector<SystemDeliveryOrderLine> Lines;  // 1 to 100
  std::optional<delivery::ScheduleRequest> Schedule;  // required
  std::optional<pricing::ExternalPricingSnapshot> ExternalPricing;
};
NORVA_JSON_RECORD(CreateSystemDeliveryOrderCommand, (CommandID, "command_id"), (DeliveryOrderID, "delivery_order_id"),
                  (IntegrationID, "integration_id"), (RestaurantID, "restaurant_id"),
                  (NodeDeviceID, "node_device_id"), (FulfillmentMode, "fulfillment_mode"), (Lines, "lines"),
                  (Schedule, "schedule", kOmitEmpty), (ExternalPricing, "external_pricing", kOmitEmpty));

struct SystemDeliveryOrderResult {
  order::Order Order;  // with its lines and guests
  SystemOrderCreation Creation;
  bool Replayed = false;  // an earlier creation was returned
};
NORVA_JSON_RECORD(SystemDeliveryOrderResult, (Order, "order"), (Creation, "creation"), (Replayed, "replayed"));

// New approved prices of one line of an integration order.
struct SystemDeliveryPriceChange {
  std::string LocalLineID;
  std::string MenuItemID;  // must be the line's
  ApprovedLinePrice ApprovedPrice;
};

// A new quantity of one line of an integration order.
struct SystemDeliveryQuantityChange {
  std::string LocalLineID;
  std::string MenuItemID;  // must be the line's
  std::int64_t Quantity = 0;
};

// What approved prices make of a line: its unit price and the sum of its modifiers' totals.
struct ApprovedLineTotals {
  std::int64_t UnitPrice = 0;
  std::int64_t ModifierTotal = 0;
};

// Puts the approved prices on the line's modifiers (changed in place) and gives the unit price and
// modifier total. Refusals, all invalid domain operation: a negative unit price or as many approved
// modifier prices as the line has modifiers ("approved line price does not match line modifiers"); a
// group/option key given twice or a negative price ("approved modifier price is invalid"); a modifier
// without a price of its exact ids ("approved price is missing for line modifier"); a modifier total
// or their sum past 2^53 - 1 ("modifier total overflow"). Ids are compared as given.
Result<ApprovedLineTotals> applyApprovedLinePrice(const ApprovedLinePrice& approved,
                                                  std::vector<LineModifier>& modifiers);

// The modifier snapshot of an integration line: the JSON array of its modifiers with empty ids, or null
// for a line without modifiers.
RawJSON systemDeliveryModifierSnapshot(std::vector<LineModifier> modifiers);

// quantity x unit price + modifier total, formed only once each step is known to stay within
// 0..2^53 - 1; a negative operand or a larger result is none.
std::optional<std::int64_t> BoundedLineTotal(std::int64_t unit_price, std::int64_t quantity,
                                             std::int64_t modifier_total);

// The command with its ids trimmed (the five ids, each line's menu item and each selected modifier's
// group and option; not the mode, not the ids of approved prices), copied.
CreateSystemDeliveryOrderCommand normalizeSystemDeliveryCommand(const CreateSystemDeliveryOrderCommand& cmd);
// The checks of the normalised command before anything is read (all invalid domain operation).
Status validateSystemDeliveryCommand(const CreateSystemDeliveryOrderCommand& cmd);
// SHA-256, as 64 lower-case hexadecimal digits, of the normalised command's creating payload (the
// delivery order, integration, restaurant, mode, lines, schedule and pricing snapshot; not the
// command id or the node) in its script-safe compact JSON form.
std::string systemDeliveryPayloadHash(const CreateSystemDeliveryOrderCommand& cmd);
// The payload text that hash is taken over.
std::string systemDeliveryPayloadText(const CreateSystemDeliveryOrderCommand& cmd);

}  // namespace norva::order::app
