#pragma once
// The order aggregate: an order of one restaurant with its lines, each line's selected modifiers and
// the order's numbered guests; the record of an order a delivery integration created; the row of the
// closed-order list and its query. Money is a signed 64-bit count of minor units. A raw JSON member
// holds a document's text and is embedded in the record's JSON form as the value it holds; its empty
// text stands for absence.
//
// The order's check and its saved payment drafts, which reads of an order carry, join the record
// together with checkout's records of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/sales/checkout/domain/check.h"
#include "common/platform/base/time.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::order {

using RawJSON = json::RawJSON;

// open: lines may change; locked: a precheck is issued; closed: paid, or every guest transferred
// away; cancelled: deleted while open, or cancelled as unconfirmed after closing.
using OrderStatus = std::string;
inline constexpr char kOrderOpen[] = "open";
inline constexpr char kOrderLocked[] = "locked";
inline constexpr char kOrderClosed[] = "closed";
inline constexpr char kOrderCancelled[] = "cancelled";

using OrderPurpose = std::string;
inline constexpr char kPurposeSale[] = "sale";
inline constexpr char kPurposeGuestSettlement[] = "guest_settlement";
inline constexpr char kPurposeCompensationReopen[] = "compensation_reopen";

// Dine-in orders sit on a table in a staff shift; delivery and pickup orders have neither.
using FulfillmentMode = std::string;
inline constexpr char kFulfillmentDineIn[] = "dine_in";
inline constexpr char kFulfillmentDelivery[] = "delivery";
inline constexpr char kFulfillmentPickup[] = "pickup";

// Lines are written "active" and become "voided"; the table also admits "cancelled", which nothing
// writes.
using OrderLineStatus = std::string;
inline constexpr char kLineActive[] = "active";
inline constexpr char kLineVoided[] = "voided";
inline constexpr char kLineCancelled[] = "cancelled";

// The state of a closed order in the closed-order list.
using CompensationState = std::string;
inline constexpr char kCompensationPending[] = "pending";
inline constexpr char kCompensationRefunded[] = "refunded";
inline constexpr char kCompensationCancelled[] = "cancelled";
inline constexpr char kCompensationNone[] = "none";

// The one close reason: the guest transfer moved every guest of the order away.
inline constexpr char kCloseReasonAllGuestsTransferred[] = "all_guests_transferred";

// The problem a read marks on an active line whose menu item can no longer be sold.
inline constexpr char kProblemExcludedItem[] = "excluded_item";

// A modifier option selected on a line (an order_line_modifiers row).
struct LineModifier {
  std::string ID;
  std::string OrderLineID;
  std::string ModifierGroupID;
  std::string ModifierOptionID;
  std::string Name;
  std::int64_t Quantity = 0;  // at least 1
  std::int64_t UnitPrice = 0;
  std::int64_t TotalPrice = 0;

  bool operator==(const LineModifier&) const = default;
};
NORVA_JSON_RECORD(LineModifier, (ID, "id"), (OrderLineID, "order_line_id"), (ModifierGroupID, "modifier_group_id"),
                  (ModifierOptionID, "modifier_option_id"), (Name, "name"), (Quantity, "quantity"),
                  (UnitPrice, "unit_price"), (TotalPrice, "total_price"));

struct OrderLine {
  std::string ID;
  std::string OrderID;
  std::string MenuItemID;
  std::string CatalogItemID;
  std::string CategoryID;  // stored NULL when empty
  std::string TagID;       // stored NULL when empty
  std::string Name;
  std::int64_t Quantity = 0;
  std::int64_t UnitPrice = 0;
  std::int64_t TotalPrice = 0;  // unit price × quantity plus the modifiers' totals
  std::string CurrencyCode;
  std::optional<std::string> TaxProfileID;
  std::int64_t ProductRevision = 0;
  RawJSON ModifierSnapshotJSON;  // the line's modifiers as LineModifier records when priced
  RawJSON TaxSnapshotJSON;       // {"profile": ..., "rules": ...} of the line's tax profile
  std::string ProblemCode;       // set by reads only
  std::optional<std::string> Course;
  std::optional<std::string> Comment;
  std::vector<LineModifier> Modifiers;
  OrderLineStatus Status;
  std::string OrderGuestID;  // stored NULL when empty
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const OrderLine&) const = default;
};
NORVA_JSON_RECORD(OrderLine, (ID, "id"), (OrderID, "order_id"), (MenuItemID, "menu_item_id"),
                  (CatalogItemID, "catalog_item_id"), (CategoryID, "category_id", kOmitEmpty),
                  (TagID, "tag_id", kOmitEmpty), (Name, "name"), (Quantity, "quantity"), (UnitPrice, "unit_price"),
                  (TotalPrice, "total_price"), (CurrencyCode, "currency_code"),
                  (TaxProfileID, "tax_profile_id", kOmitEmpty), (ProductRevision, "product_revision"),
                  (ModifierSnapshotJSON, "modifier_snapshot_json", kOmitEmpty),
                  (TaxSnapshotJSON, "tax_snapshot_json", kOmitEmpty), (ProblemCode, "problem_code", kOmitEmpty),
                  (Course, "course", kOmitEmpty), (Comment, "comment", kOmitEmpty),
                  (Modifiers, "modifiers", kOmitEmpty), (Status, "status"),
                  (OrderGuestID, "order_guest_id", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

// A numbered guest of an order (an order_guests row).
struct OrderGuest {
  std::string ID;
  std::string OrderID;
  std::int64_t SequenceNo = 0;  // from 1, unique within the order
  std::optional<std::string> GuestProfileID;
  std::string DisplayLabel;  // at most 200 characters
  Time CreatedAt{};
  Time UpdatedAt{};

  // A guest without a guest profile; a present profile id, even an empty one, is not anonymous.
  bool Anonymous() const { return !GuestProfileID.has_value(); }

  bool operator==(const OrderGuest&) const = default;
};
NORVA_JSON_RECORD(OrderGuest, (ID, "id"), (OrderID, "order_id"), (SequenceNo, "sequence_no"),
                  (GuestProfileID, "guest_profile_id", kOmitEmpty), (DisplayLabel, "display_label"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

struct Order {
  std::string ID;
  std::string EdgeOrderID;
  std::string RestaurantID;
  std::string DeviceID;  // stored NULL when empty
  std::string ShiftID;   // stored NULL when empty; empty for delivery and pickup
  OrderStatus Status;
  std::string TableID;    // stored NULL when empty
  std::string TableName;  // copied from the table when opened
  order::FulfillmentMode FulfillmentMode;
  OrderPurpose Purpose;
  std::int64_t Version = 0;  // kept by the schema's triggers; starts at 1
  std::optional<std::string> SourceOrderID;
  std::optional<bool> GuestTransferAllowed;  // computed for the reading operator; never stored
  std::optional<std::string> CloseReason;
  std::int64_t GuestCount = 0;
  std::string VisitID;  // the order's own id unless it continues another order's visit
  std::int64_t MenuRevision = 0;
  std::int64_t PricingRevision = 0;
  std::string PriceCategoryID;  // stored NULL when empty
  std::int64_t PriceCategoryRevision = 0;
  std::string PriceListID;  // stored NULL when empty
  std::int64_t PriceListRevision = 0;
  std::string CurrencyCode;
  RawJSON MenuContextJSON;  // the frozen menu context
  RawJSON TaxContextJSON;   // the frozen tax context
  RawJSON ExternalPricingJSON;         // an integration order's marketplace pricing terms
  RawJSON ExternalCommissionPinsJSON;  // pinned commission shares; never part of the JSON form
  std::int64_t Subtotal = 0;           // the totals are filled when an order is read for display
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t Total = 0;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  std::optional<Time> CancelledAt;
  std::optional<std::string> ReversedFromOrderID;
  std::optional<std::string> ReversalOperationID;
  Time CreatedAt{};
  Time UpdatedAt{};  // the last status or menu-context change of the row
  std::vector<OrderLine> Lines;
  std::vector<OrderGuest> Guests;
  // Filled by reads of the order: its check and its saved payment drafts, when it has them.
  std::optional<checkout::Check> Check;
  std::optional<checkout::OrderPaymentDraftState> PaymentDraftState;

  bool operator==(const Order&) const = default;
};
NORVA_JSON_RECORD(Order, (ID, "id"), (EdgeOrderID, "edge_order_id"), (RestaurantID, "restaurant_id"),
                  (DeviceID, "device_id"), (ShiftID, "shift_id"), (Status, "status"), (TableID, "table_id"),
                  (TableName, "table_name"), (FulfillmentMode, "fulfillment_mode"), (Purpose, "purpose"),
                  (Version, "version"), (SourceOrderID, "source_order_id", kOmitEmpty),
                  (GuestTransferAllowed, "guest_transfer_allowed", kOmitEmpty),
                  (CloseReason, "close_reason", kOmitEmpty), (GuestCount, "guest_count"), (VisitID, "visit_id"),
                  (MenuRevision, "menu_revision"), (PricingRevision, "pricing_revision"),
                  (PriceCategoryID, "price_category_id", kOmitEmpty),
                  (PriceCategoryRevision, "price_category_revision"), (PriceListID, "price_list_id", kOmitEmpty),
                  (PriceListRevision, "price_list_revision"), (CurrencyCode, "currency_code"),
                  (MenuContextJSON, "menu_context_json", kOmitEmpty), (TaxContextJSON, "tax_context_json", kOmitEmpty),
                  (ExternalPricingJSON, "external_pricing_json", kOmitEmpty), (Subtotal, "subtotal"),
                  (DiscountTotal, "discount_total"), (SurchargeTotal, "surcharge_total"), (TaxTotal, "tax_total"),
                  (Total, "total"), (OpenedAt, "opened_at"), (ClosedAt, "closed_at", kOmitEmpty),
                  (CancelledAt, "cancelled_at", kOmitEmpty),
                  (ReversedFromOrderID, "reversed_from_order_id", kOmitEmpty),
                  (ReversalOperationID, "reversal_operation_id", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (Lines, "lines", kOmitEmpty), (Guests, "guests", kOmitEmpty),
                  (Check, "check", kOmitEmpty), (PaymentDraftState, "payment_draft_state", kOmitEmpty));

// The order a delivery integration created (a system_delivery_order_creations row). The accepted
// schedule is kept as the JSON document the delivery domain wrote for it.
struct SystemOrderCreation {
  std::string DeliveryOrderID;
  std::string CommandID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string PayloadHash;  // SHA-256 of the creating payload, 64 lower-case hexadecimal digits
  std::string OrderID;
  Time CreatedAt{};
  std::optional<RawJSON> Schedule;

  bool operator==(const SystemOrderCreation&) const = default;
};
NORVA_JSON_RECORD(SystemOrderCreation, (DeliveryOrderID, "delivery_order_id"), (CommandID, "command_id"),
                  (IntegrationID, "integration_id"), (RestaurantID, "restaurant_id"), (PayloadHash, "payload_hash"),
                  (OrderID, "order_id"), (CreatedAt, "created_at"), (Schedule, "schedule", kOmitEmpty));

// Filters of the closed-order list; empty texts filter nothing. Dates are "YYYY-MM-DD".
struct ClosedOrderListQuery {
  std::string RestaurantID;
  std::string BusinessDateLocal;
  std::string FromBusinessDateLocal;
  std::string ToBusinessDateLocal;
  std::string ShiftID;
  std::string DeviceID;
  std::string CheckID;
  int Limit = 0;
  int Offset = 0;
};

// One row of the closed-order list. The order's check joins it with checkout's check record.
struct OrderSummary {
  std::string ID;
  std::string TableName;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  std::int64_t Total = 0;  // the check's total; 0 without a check
  OrderStatus Status;
  order::CompensationState CompensationState;
  std::int64_t RefundedAmount = 0;
  std::int64_t CancelledAmount = 0;
  std::string CompensationReason;
  std::string ReopenedOrderID;
  std::string CloseReason;
};
NORVA_JSON_RECORD(OrderSummary, (ID, "id"), (TableName, "table_name"), (OpenedAt, "opened_at"),
                  (ClosedAt, "closed_at", kOmitEmpty), (Total, "total"), (Status, "status"),
                  (CompensationState, "compensation_state"), (RefundedAmount, "refunded_amount"),
                  (CancelledAmount, "cancelled_amount"), (CompensationReason, "compensation_reason", kOmitEmpty),
                  (ReopenedOrderID, "reopened_order_id", kOmitEmpty), (CloseReason, "close_reason", kOmitEmpty));

}  // namespace norva::order
