#pragma once
// A provider's delivery order as this node admitted it (the intake), what the provider asked for
// (the request), one event per change of an intake, and the commands that change it. The state table:
// born "accepted", "awaiting_price_approval", "awaiting_operator" or "rejected"; the two awaiting
// states are decided by an operator or expire; "accepted", "rejected" and "expired" are final.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/domain/basket.h"
#include "backend/delivery/domain/recipient.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"
#include "common/pricing/codec.h"
#include "common/pricing/types.h"

namespace norva::delivery {

// Intake states.
inline constexpr char kIntakeAwaitingOperator[] = "awaiting_operator";
inline constexpr char kIntakeAwaitingPriceApproval[] = "awaiting_price_approval";
inline constexpr char kIntakeAccepted[] = "accepted";
inline constexpr char kIntakeRejected[] = "rejected";
inline constexpr char kIntakeExpired[] = "expired";

// Intake event actions.
inline constexpr char kIntakeActionAutoAccept[] = "auto_accept";
inline constexpr char kIntakeActionReceive[] = "receive";
inline constexpr char kIntakeActionReject[] = "reject";
inline constexpr char kIntakeActionAccept[] = "accept";
inline constexpr char kIntakeActionApprovePrice[] = "approve_price";
inline constexpr char kIntakeActionExpire[] = "expire";

// Reason codes of rejected and expired intakes.
inline constexpr char kIntakeReasonOrderingUnavailable[] = "ordering_unavailable";
inline constexpr char kIntakeReasonCurrencyMismatch[] = "currency_mismatch";
inline constexpr char kIntakeReasonReadyAtExpired[] = "ready_at_expired";
inline constexpr char kIntakeReasonBasketInvalid[] = "basket_invalid";
inline constexpr char kIntakeReasonOperatorRejected[] = "operator_rejected";

// True for "accepted", "rejected" and "expired"; false for anything else, unknown text included.
bool IntakeTerminal(std::string_view state);
// True for the two awaiting states.
bool IntakeWaiting(std::string_view state);

struct IntakeRequest {
  std::string Mode;
  OffsetTime ReadyAt;  // with the offset the provider sent
  ::norva::delivery::Recipient Recipient;
  std::vector<BasketLine> Lines;
  Price DeclaredPrice;
  std::optional<pricing::ExternalPricingSnapshot> ExternalPricing;

  bool operator==(const IntakeRequest&) const = default;
};
NORVA_JSON_RECORD(IntakeRequest, (Mode, "fulfillment_mode"), (ReadyAt, "ready_at"), (Recipient, "recipient"),
                  (Lines, "lines"), (DeclaredPrice, "declared_price"),
                  (ExternalPricing, "external_pricing", kOmitEmpty));

struct Intake {
  std::string DeliveryOrderID;
  std::string CommandID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string PayloadHash;
  IntakeRequest Request;
  std::string State;
  std::int64_t Version = 0;
  std::int64_t SettingsRevision = 0;
  bool AutoAccept = false;
  std::optional<PriceComparison> Comparison;
  std::optional<std::string> ReasonCode;
  std::optional<std::string> OrderID;
  std::optional<std::string> FulfillmentID;  // read from the fulfilments, never stored here
  std::optional<std::string> DecidedActor;
  std::optional<std::string> DecidedEmployee;
  std::optional<std::string> DecisionReason;
  std::optional<std::string> ApprovedHash;
  Time ReceivedAt{};
  std::optional<Time> DecidedAt;
  Time UpdatedAt{};

  bool operator==(const Intake&) const = default;
};
NORVA_JSON_RECORD(Intake, (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (CommandID, "command_id", kOmitEmpty),
                  (IntegrationID, "integration_id", kOmitEmpty), (RestaurantID, "restaurant_id", kOmitEmpty),
                  (PayloadHash, "payload_hash", kOmitEmpty), (Request, "request"), (State, "state", kOmitEmpty),
                  (Version, "version", kOmitEmpty), (SettingsRevision, "settings_revision", kOmitEmpty),
                  (AutoAccept, "auto_accept", kOmitEmpty), (Comparison, "price_comparison", kOmitEmpty),
                  (ReasonCode, "reason_code", kOmitEmpty), (OrderID, "order_id", kOmitEmpty),
                  (FulfillmentID, "fulfillment_id", kOmitEmpty), (DecidedActor, "decided_actor", kOmitEmpty),
                  (DecidedEmployee, "decided_employee_id", kOmitEmpty),
                  (DecisionReason, "decision_reason", kOmitEmpty), (ApprovedHash, "approved_price_hash", kOmitEmpty),
                  (ReceivedAt, "received_at", kOmitEmpty), (DecidedAt, "decided_at", kOmitEmpty),
                  (UpdatedAt, "updated_at", kOmitEmpty));

struct IntakeEvent {
  std::string ID;
  std::string DeliveryOrderID;
  std::string CommandID;
  std::string Action;
  std::optional<std::string> FromState;
  std::string ToState;
  std::int64_t Version = 0;
  std::string ActorType;
  std::optional<std::string> EmployeeID;
  std::optional<std::string> Reason;
  std::optional<std::string> PriceHash;
  std::optional<std::string> ReasonCode;
  std::optional<std::string> StockDisposition;
  Time OccurredAt{};

  bool operator==(const IntakeEvent&) const = default;
};
NORVA_JSON_RECORD(IntakeEvent, (ID, "id"), (DeliveryOrderID, "delivery_order_id"), (CommandID, "command_id"),
                  (Action, "action"), (FromState, "from_state", kOmitEmpty), (ToState, "to_state"),
                  (Version, "version"), (ActorType, "actor_type"), (EmployeeID, "employee_id", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (PriceHash, "price_hash", kOmitEmpty),
                  (ReasonCode, "reason_code", kOmitEmpty), (StockDisposition, "stock_disposition", kOmitEmpty),
                  (OccurredAt, "occurred_at"));

struct SubmitSystemIntakeCommand {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string NodeDeviceID;
  IntakeRequest Request;
};
NORVA_JSON_RECORD(SubmitSystemIntakeCommand, (CommandID, "command_id"), (DeliveryOrderID, "delivery_order_id"),
                  (IntegrationID, "integration_id"), (RestaurantID, "restaurant_id"),
                  (NodeDeviceID, "node_device_id"), (Request, "request"));

struct IntakeCommand : shared::CommandMeta {
  std::string DeliveryOrderID;
  std::int64_t ExpectedVersion = 0;
  std::string Reason;
  std::string ReasonCode;
  std::string StockDisposition;
};
NORVA_JSON_RECORD(IntakeCommand, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (Origin, "origin", kOmitEmpty),
                  (DeliveryOrderID, "delivery_order_id"), (ExpectedVersion, "expected_version"),
                  (Reason, "reason", kOmitEmpty), (ReasonCode, "reason_code", kOmitEmpty),
                  (StockDisposition, "stock_disposition", kOmitEmpty));

// The price approval: an intake decision with the approved comparison's hash and, for an operator
// without the approval right, a manager's PIN (never logged).
struct ApproveIntakePriceCommand : IntakeCommand {
  std::string PriceHash;
  std::string ManagerPIN;
};
NORVA_JSON_RECORD(ApproveIntakePriceCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (DeliveryOrderID, "delivery_order_id"),
                  (ExpectedVersion, "expected_version"), (Reason, "reason", kOmitEmpty),
                  (ReasonCode, "reason_code", kOmitEmpty), (StockDisposition, "stock_disposition", kOmitEmpty),
                  (PriceHash, "price_hash"), (ManagerPIN, "manager_pin", kOmitEmpty));

// One pairing of a provider line id with the local order line standing for it (no JSON form).
struct ExternalLineBinding {
  std::string ExternalLineID;
  std::string LocalLineID;

  bool operator==(const ExternalLineBinding&) const = default;
};
// External line id to local line id, exactly the ids asked for.
using ExternalLineBindingMap = std::map<std::string, std::string>;

}  // namespace norva::delivery
