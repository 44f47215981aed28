#pragma once
// The records of a provider order's later changes: the amendment header and the ready-time and basket
// commands that the amend executor and the operator edits build, the price mismatch a basket change
// ends with when the edge prices it otherwise, and the operator commands of recipient, ready time and
// basket with the basket read. In-process records except where a JSON form is given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/app/json_equality.h"
#include "backend/delivery/domain/basket.h"
#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/domain/intake.h"
#include "backend/delivery/domain/recipient.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery::app {

// What a provider amendment names of its order: the cloud command, the provider order, this node,
// the local order and the provider line ids of the base basket in local line order.
struct ChangeSystemRecipientCommand {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string EdgeOrderID;
  std::vector<std::string> ExternalLineIDs;
  delivery::Recipient Recipient;
};

// A new ready time, proven against the base the provider saw.
struct ChangeSystemReadyAtCommand : ChangeSystemRecipientCommand {
  std::string Mode;
  Time BaseReadyAt{};
  OffsetTime ReadyAt;
  std::vector<BasketLine> BaseBasket;
  Price ExpectedPrice;
  std::string ExpectedPriceSnapshot;
};

// A basket change from the acknowledged base to the candidate. A local basket (an operator's) carries
// only the currency in CandidatePrice and no snapshot.
struct ChangeSystemBasketQuantitiesCommand : ChangeSystemRecipientCommand {
  std::string Mode;
  std::vector<BasketLine> BaseBasket;
  Price BasePrice;
  std::string BasePriceSnapshot;
  std::vector<BasketLine> CandidateBasket;
  Price CandidatePrice;
  std::string CandidatePriceSnapshot;
  std::int64_t BaseRevision = 0;
};

// The payload of "delivery amendment price approval required": the candidate basket's full price at
// local prices and the order's menu revision.
struct AmendmentPriceMismatch {
  std::string CalculatedPriceJSON;
  std::int64_t MenuRevision = 0;
};
inline constexpr char kAmendmentPriceMismatchText[] = "delivery amendment price approval required";
// The mismatch as an error; it wraps "delivery price approval is required".
Error NewAmendmentPriceMismatch(AmendmentPriceMismatch mismatch);
// The mismatch an error carries, or null.
const AmendmentPriceMismatch* AsAmendmentPriceMismatch(const Error& err);

// What a ready-time or basket change starts from: the latest projection of the provider order.
struct ReadyAtProjectionBase {
  std::int64_t Revision = 0;
  std::string Mode;
  Time ReadyAt{};
  std::vector<BasketLine> Basket;
  std::string BasketSnapshot;
  delivery::Price Price;
  std::string PriceSnapshot;
  std::vector<std::string> ExternalLineIDs;
};

// The provider projection sink's ready-time and basket operations, inside the caller's transaction.
class LocalBasketProjectionSink {
 public:
  virtual ~LocalBasketProjectionSink() = default;
  virtual Result<ReadyAtProjectionBase> ReadReadyAtBase(const Context& ctx, const Fulfillment& fulfillment,
                                                        const order::Order& order) = 0;
  virtual Status RecordReadyAt(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                               Time at) = 0;
  virtual Status RecordBasket(const Context& ctx, const Fulfillment& fulfillment, const order::Order& order,
                              std::int64_t base_revision, const std::string& basket_json,
                              const std::string& price_json, Time at) = 0;
};

// The order laid out in basket order: line i of the copy is the active line that basket line i's
// binding names, with the same menu item, quantity and modifiers. Every mismatch (no order, an empty
// basket, another binding count or active line count, a line used twice) is the bare violation.
Result<order::Order> orderForExternalBasket(const order::Order* order, const std::vector<BasketLine>& basket,
                                            const ExternalLineBindingMap& bindings);

// ---- operator commands ----

struct ChangeFulfillmentRecipientCommand : shared::CommandMeta {
  std::string FulfillmentID;
  std::int64_t ExpectedVersion = 0;
  delivery::Recipient Recipient;
};
NORVA_JSON_RECORD(ChangeFulfillmentRecipientCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (FulfillmentID, "fulfillment_id"),
                  (ExpectedVersion, "expected_version"), (Recipient, "recipient"));

struct ChangeFulfillmentReadyAtCommand : shared::CommandMeta {
  std::string FulfillmentID;
  std::int64_t ExpectedVersion = 0;
  OffsetTime ReadyAt;
};
NORVA_JSON_RECORD(ChangeFulfillmentReadyAtCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (FulfillmentID, "fulfillment_id"),
                  (ExpectedVersion, "expected_version"), (ReadyAt, "ready_at"));

// One line of an operator's complete new basket: a kept base line names its provider line id.
struct LocalBasketLine {
  std::string ExternalLineID;
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::optional<std::vector<SelectedModifier>> Modifiers;  // absent is written null, empty as []
};
NORVA_JSON_RECORD(LocalBasketLine, (ExternalLineID, "external_line_id", kOmitEmpty), (MenuItemID, "menu_item_id"),
                  (Quantity, "quantity"), (Modifiers, "modifiers"));

struct ChangeFulfillmentBasketCommand : shared::CommandMeta {
  std::string FulfillmentID;
  std::int64_t ExpectedVersion = 0;
  std::int64_t ExpectedRevision = 0;
  std::vector<LocalBasketLine> Lines;
};
NORVA_JSON_RECORD(ChangeFulfillmentBasketCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (FulfillmentID, "fulfillment_id"),
                  (ExpectedVersion, "expected_version"), (ExpectedRevision, "expected_revision"), (Lines, "lines"));

// What the operator reads before a basket change: the latest projection's basket and price with the
// bindings of its lines.
struct LocalBasketSnapshot {
  std::map<std::string, std::string> LineBindings;
  delivery::Fulfillment Fulfillment;
  std::int64_t Revision = 0;
  std::string Basket;  // raw JSON
  std::string Price;   // raw JSON
};
NORVA_JSON_RECORD(LocalBasketSnapshot, (LineBindings, "line_bindings"), (Fulfillment, "fulfillment"),
                  (Revision, "revision"), (Basket, "basket", kRawJSON), (Price, "price", kRawJSON));

// A provider's courier fact turned into a local action.
struct ExternalFulfillmentCommand {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string Action;
  std::string Reason;
  Time OccurredAt{};
};

}  // namespace norva::delivery::app
