#pragma once
// The fulfilment of a delivery or pickup order: its schedule, recipient, preparation state and order
// number, and the event each change writes. The state machine below is the only way a fulfilment's
// state changes; the record changes (recipient, ready time) raise the version the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/delivery/domain/recipient.h"
#include "backend/delivery/domain/schedule.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// Fulfilment states; the last two are final.
inline constexpr char kStateScheduled[] = "scheduled";
inline constexpr char kStatePreparing[] = "preparing";
inline constexpr char kStateReady[] = "ready";
inline constexpr char kStateHandedOver[] = "handed_over";
inline constexpr char kStateProblem[] = "problem";
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateCancelled[] = "cancelled";

// The seven state actions, and the actions of record changes and of creation that events carry.
inline constexpr char kActionRelease[] = "release";
inline constexpr char kActionMarkReady[] = "mark_ready";
inline constexpr char kActionHandOver[] = "hand_over";
inline constexpr char kActionComplete[] = "complete";
inline constexpr char kActionReportProblem[] = "report_problem";
inline constexpr char kActionResolveProblem[] = "resolve_problem";
inline constexpr char kActionCancel[] = "cancel";
inline constexpr char kActionAccept[] = "accept";
inline constexpr char kActionChangeRecipient[] = "change_recipient";
inline constexpr char kActionChangeReadyAt[] = "change_ready_at";
inline constexpr char kActionChangeBasket[] = "change_basket";

// Who caused a change.
inline constexpr char kActorEmployee[] = "employee";
inline constexpr char kActorSchedule[] = "schedule";
inline constexpr char kActorIntegration[] = "integration";
inline constexpr char kActorSystem[] = "system";

struct FulfillmentNumber {
  std::string Display;
  std::string Short;
  std::int64_t Seq = 0;
  std::string Period;

  bool operator==(const FulfillmentNumber&) const = default;
};
NORVA_JSON_RECORD(FulfillmentNumber, (Display, "display"), (Short, "short"), (Seq, "seq"), (Period, "period"));

struct Fulfillment {
  std::string ID;
  std::string OrderID;
  std::string RestaurantID;
  std::optional<std::string> DeliveryOrderID;  // present exactly for origin "system"
  std::string Origin;                          // "system" or "manual"
  std::string Mode;                            // "delivery" or "pickup"
  std::string State;
  std::optional<std::string> ProblemFromState;  // present exactly while the state is "problem"
  std::int64_t Version = 0;
  Time ReadyAt{};
  Time ReleaseAt{};
  std::int64_t PreparationMinutes = 0;
  std::int64_t ConfigRevision = 0;
  AcceptedSchedule Schedule;
  ::norva::delivery::Recipient Recipient;
  std::string AcceptedActor;  // "system" or "employee"
  std::optional<std::string> AcceptedEmployeeID;
  Time AcceptedAt{};
  std::optional<Time> ReleasedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<FulfillmentNumber> Number;

  bool operator==(const Fulfillment&) const = default;

  // False for "completed" and "cancelled".
  bool Active() const;
  // Whether the recipient may change now: the state, or the state a problem came from, is
  // "scheduled", "preparing" or "ready".
  bool CanChangeRecipient() const;
  // Applies a state action at the time (reason required for "report_problem" and "cancel"); returns
  // the state before the change. A disallowed action is the state conflict
  // "...: fulfillment <action> is not allowed from <state>".
  Result<std::string> Apply(std::string_view action, std::string_view reason, Time at);
  // Replace the recipient of a manual, respectively provider, fulfilment while it may change.
  Status ChangeRecipient(Time at, const ::norva::delivery::Recipient& recipient);
  Status ChangeSystemRecipient(Time at, const ::norva::delivery::Recipient& recipient);
  // Moves a provider fulfilment that has not become ready yet to the new admitted schedule.
  Status ChangeSystemReadyAt(Time at, const AcceptedSchedule& schedule);

 private:
  Status changeRecipient(Time at, const ::norva::delivery::Recipient& recipient);
};
NORVA_JSON_RECORD(Fulfillment, (ID, "id"), (OrderID, "order_id"), (RestaurantID, "restaurant_id"),
                  (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (Origin, "origin"), (Mode, "mode"),
                  (State, "state"), (ProblemFromState, "problem_from_state", kOmitEmpty), (Version, "version"),
                  (ReadyAt, "ready_at"), (ReleaseAt, "release_at"), (PreparationMinutes, "preparation_minutes"),
                  (ConfigRevision, "config_revision"), (Schedule, "schedule"), (Recipient, "recipient"),
                  (AcceptedActor, "accepted_actor"), (AcceptedEmployeeID, "accepted_employee_id", kOmitEmpty),
                  (AcceptedAt, "accepted_at"), (ReleasedAt, "released_at", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (Number, "number", kOmitEmpty));

struct FulfillmentEvent {
  std::string ID;
  std::string FulfillmentID;
  std::string CommandID;
  std::string Action;
  std::optional<std::string> FromState;  // absent on the creation event
  std::string ToState;
  std::int64_t Version = 0;
  std::string ActorType;
  std::optional<std::string> EmployeeID;  // present exactly for actor "employee"
  std::optional<std::string> Reason;
  std::optional<std::string> ReasonCode;
  std::optional<std::string> StockDisposition;
  Time OccurredAt{};

  bool operator==(const FulfillmentEvent&) const = default;
};
NORVA_JSON_RECORD(FulfillmentEvent, (ID, "id"), (FulfillmentID, "fulfillment_id"), (CommandID, "command_id"),
                  (Action, "action"), (FromState, "from_state", kOmitEmpty), (ToState, "to_state"),
                  (Version, "version"), (ActorType, "actor_type"), (EmployeeID, "employee_id", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty), (ReasonCode, "reason_code", kOmitEmpty),
                  (StockDisposition, "stock_disposition", kOmitEmpty), (OccurredAt, "occurred_at"));

// The trimmed action when it is one of the seven state actions; else
// "invalid domain operation: fulfillment action is unsupported".
Result<std::string> ParseFulfillmentAction(std::string_view text);

// The state an action leads to from the fulfilment's state and mode, or none when it is not allowed.
std::optional<std::string> NextFulfillmentState(const Fulfillment& fulfillment, std::string_view action);

struct NewFulfillmentInput {
  std::string ID;
  std::string OrderID;
  std::string RestaurantID;
  std::optional<std::string> DeliveryOrderID;
  std::string Origin;
  std::string Mode;
  AcceptedSchedule Schedule;
  ::norva::delivery::Recipient Recipient;
  std::string AcceptedActor;
  std::optional<std::string> AcceptedEmployeeID;
  Time AcceptedAt{};
};

// A fulfilment at acceptance: "scheduled" with version 1, or "preparing" (released at acceptance)
// when the release time is not after the acceptance time; no number yet.
Result<Fulfillment> NewFulfillment(const NewFulfillmentInput& in);

}  // namespace norva::delivery
