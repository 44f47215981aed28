/*
 * Declares the data that crosses the operator interface of manual orders, and how it maps to JSON.
 * A creation command brings a recipient and its lines and is answered with the order, its
 * fulfilment and a replay mark. A courier request becomes an intent handed to a port, and the
 * settings view is a snapshot with the server's time. The commands extend the shared command
 * metadata, whose fields their JSON records name as well.
 */
#pragma once
// The records of the operator's manual delivery and pickup orders, courier requests and the settings
// view: what the delivery service's operations of manual_orders.cpp, courier_requests.cpp and
// settings.cpp take and answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/domain/numbers.h"
#include "backend/delivery/domain/prep_override.h"
#include "backend/delivery/domain/recipient.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/sales/order/domain/line_modifiers.h"
#include "backend/sales/order/domain/order.h"
#include "backend/sales/pricing/domain/ordering_settings.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::delivery::app {

// The most lines one manual order may be created with.
inline constexpr std::size_t kMaxManualOrderLines = 100;

struct ManualOrderLine {
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::vector<order::SelectedModifierCommand> SelectedModifiers;
};
NORVA_JSON_RECORD(ManualOrderLine, (MenuItemID, "menu_item_id"), (Quantity, "quantity"),
                  (SelectedModifiers, "selected_modifiers", kOmitEmpty));

// A zero ReadyAt means none was sent; it is refused unless ASAP is set, and with ASAP a ReadyAt
// sent along is ignored.
struct CreateManualDeliveryOrderCommand : shared::CommandMeta {
  std::string FulfillmentMode;
  bool ASAP = false;
  Time ReadyAt{};
  // The type is qualified because the member takes the same name inside the struct.
  delivery::Recipient Recipient;
  std::string GuestProfileID;
  std::vector<ManualOrderLine> Lines;
};
NORVA_JSON_RECORD(CreateManualDeliveryOrderCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (FulfillmentMode, "fulfillment_mode"), (ASAP, "asap", kOmitEmpty),
                  (ReadyAt, "ready_at"), (Recipient, "recipient"), (GuestProfileID, "guest_profile_id", kOmitEmpty),
                  (Lines, "lines", kOmitEmpty));

// Replayed is true when the command id was already used, in which case Order and Fulfillment are
// the stored ones as they stand now.
struct ManualDeliveryOrderResult {
  order::Order Order;
  delivery::Fulfillment Fulfillment;
  bool Replayed = false;
};
NORVA_JSON_RECORD(ManualDeliveryOrderResult, (Order, "order"), (Fulfillment, "fulfillment"), (Replayed, "replayed"));

// ---- courier requests ----

struct RequestCourierCommand : shared::CommandMeta {
  std::string FulfillmentID;  // from the request path, never from the body
};
// FulfillmentID is left out of the record, which is what keeps a body from setting it.
NORVA_JSON_RECORD(RequestCourierCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty));

struct CourierRequestIntent {
  std::string IntentID;
  std::string RestaurantID;
  std::string OrderID;
  std::string FulfillmentID;
};

// Where a courier request goes.
class CourierRequestPort {
 public:
  // Lets an implementation be destroyed through a pointer to the port.
  virtual ~CourierRequestPort() = default;
  virtual Status RequestCourier(const Context& ctx, const CourierRequestIntent& intent) = 0;
};

// The only courier port there is: no courier service is connected, so every intent is answered with
// the capability-not-available error.
class UnavailableCourierRequestPort final : public CourierRequestPort {
 public:
  Status RequestCourier(const Context& ctx, const CourierRequestIntent& intent) override;
};

// ---- the settings view ----

struct Settings {
  std::string RestaurantID;
  std::int64_t Revision = 0;
  bool Published = false;
  bool OrderingEnabled = false;
  bool OrderingPaused = false;
  std::vector<std::string> FulfillmentModes;
  // Empty when the settings name no minutes; an ASAP order is then refused.
  std::optional<std::int64_t> PickupPreparationMinutes;
  std::optional<Time> AppliedAt;
  pricing::domain::AlertSettings Alerts;
  NumberingStatus Numbering;
  // A lapsed override is still shown here, while PreparationExtraMinutes counts what is in force:
  // an expired one of 15 minutes leaves it at 0.
  std::optional<deliveryprep::State> PrepOverride;
  std::int64_t PreparationExtraMinutes = 0;
  Time ServerNow{};
};
// Of the optional members, applied_at alone is marked to be omitted when empty. A new field has to
// be listed here to reach the document.
NORVA_JSON_RECORD(Settings, (RestaurantID, "restaurant_id"), (Revision, "revision"), (Published, "published"),
                  (OrderingEnabled, "ordering_enabled"), (OrderingPaused, "ordering_paused"),
                  (FulfillmentModes, "fulfillment_modes"), (PickupPreparationMinutes, "pickup_preparation_minutes"),
                  (AppliedAt, "applied_at", kOmitEmpty), (Alerts, "alerts"), (Numbering, "numbering"),
                  (PrepOverride, "prep_override"), (PreparationExtraMinutes, "preparation_extra_minutes"),
                  (ServerNow, "server_now"));

}  // namespace norva::delivery::app
