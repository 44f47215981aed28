/*
 * Runs the life of a fulfillment from acceptance to completion or cancellation. NewFulfillment
 * builds it in its first state, NextFulfillmentState holds the transition rules without changing
 * anything, and Apply carries out a permitted step. The recipient and ready-time changes have
 * guards of their own, based on origin and state. Every mutating method finishes its checks before
 * its first write, so a refusal leaves the object as it was, and a success raises Version by one
 * and stamps UpdatedAt.
 */
#include "backend/delivery/domain/fulfillment.h"

#include <array>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery {

namespace fulfillment {

using namespace domainerror;

// An action missing from this list is refused by ParseFulfillmentAction even if
// NextFulfillmentState knows it. The array size has to grow with the list.
constexpr std::array<std::string_view, 7> kActions{kActionRelease,       kActionMarkReady,      kActionHandOver,
                                                   kActionComplete,      kActionReportProblem, kActionResolveProblem,
                                                   kActionCancel};

// The state whose rules a recipient change follows: the state, or the one a problem came from.
std::optional<std::string> EffectiveState(const Fulfillment& f) {
  // Empty when a problem has no recorded origin; CanChangeRecipient then answers false.
  if (f.State == kStateProblem) return f.ProblemFromState;
  return f.State;
}

}  // namespace fulfillment

Result<std::string> ParseFulfillmentAction(std::string_view text) {
  const std::string_view action = TrimSpace(text);
  for (std::string_view known : fulfillment::kActions) {
    // Matching is case-sensitive and the trimmed text is returned. NextFulfillmentState compares
    // actions exactly, so it needs this result and not the raw input.
    if (known == action) return std::string(action);
  }
  return Fail(domainerror::kErrInvalidDomainOperation, "fulfillment action is unsupported");
}

// Returns the target state, or nothing when the step is not allowed. A delivery goes scheduled,
// preparing, ready, handed over, completed; a pickup goes from ready straight to completed.
std::optional<std::string> NextFulfillmentState(const Fulfillment& f, std::string_view action) {
  const bool pickup = f.Mode == kModePickup;
  const std::string& s = f.State;
  if (s == kStateScheduled) {
    if (action == kActionRelease) return kStatePreparing;
    if (action == kActionReportProblem) return kStateProblem;
    if (action == kActionCancel) return kStateCancelled;
  } else if (s == kStatePreparing) {
    if (action == kActionMarkReady) return kStateReady;
    if (action == kActionReportProblem) return kStateProblem;
    if (action == kActionCancel) return kStateCancelled;
  } else if (s == kStateReady) {
    if (action == kActionHandOver && f.Mode == kModeDelivery) return kStateHandedOver;
    if (action == kActionComplete && pickup) return kStateCompleted;
    if (action == kActionReportProblem) return kStateProblem;
    if (action == kActionCancel) return kStateCancelled;
  } else if (s == kStateHandedOver) {
    // There is no cancel branch here: once handed over, an order can only be completed or reported
    // as a problem.
    if (action == kActionComplete && !pickup) return kStateCompleted;
    if (action == kActionReportProblem) return kStateProblem;
  } else if (s == kStateProblem) {
    const std::string from = f.ProblemFromState.value_or("");
    // Completing out of a problem is allowed only where the state before it would have allowed it:
    // ready for a pickup, handed over for the rest.
    if (action == kActionComplete &&
        ((pickup && from == kStateReady) || (!pickup && from == kStateHandedOver))) {
      return kStateCompleted;
    }
    if (action == kActionResolveProblem && !from.empty()) return from;
    // Keeps the ban on cancelling after handover from being bypassed by reporting a problem first.
    if (action == kActionCancel && from != kStateHandedOver) return kStateCancelled;
  }
  return std::nullopt;
}

bool Fulfillment::Active() const { return State != kStateCompleted && State != kStateCancelled; }

bool Fulfillment::CanChangeRecipient() const {
  const std::optional<std::string> effective = fulfillment::EffectiveState(*this);
  return effective && (*effective == kStateScheduled || *effective == kStatePreparing || *effective == kStateReady);
}

Result<std::string> Fulfillment::Apply(std::string_view action, std::string_view reason, Time at) {
  using namespace domainerror;
  // The reason is only required to be non-blank here; it is not stored in the fulfillment.
  if ((action == kActionReportProblem || action == kActionCancel) && TrimSpace(reason).empty()) {
    return Fail(kErrInvalidDomainOperation, "fulfillment " + std::string(action) + " requires reason");
  }
  const std::optional<std::string> next = NextFulfillmentState(*this, action);
  if (!next) {
    return Fail(kErrStateTransitionNotAllowed,
                "fulfillment " + std::string(action) + " is not allowed from " + State);
  }
  // Copied before State is overwritten, because the caller gets the state that was left.
  std::string previous = State;
  // A problem cannot be reported from a problem, so the recorded origin is never the problem state
  // itself. From ready, a report records ready; resolving it returns there and clears the record,
  // as does every other way out.
  if (action == kActionReportProblem) {
    ProblemFromState = State;
  } else if (previous == kStateProblem) {
    ProblemFromState.reset();
  }
  // Only the first entry into preparing sets the time. Resolving a problem back to preparing keeps
  // the original release.
  if (*next == kStatePreparing && !ReleasedAt) ReleasedAt = at;
  State = *next;
  ++Version;
  UpdatedAt = at;
  return previous;
}

Status Fulfillment::changeRecipient(Time at, const ::norva::delivery::Recipient& recipient) {
  using namespace domainerror;
  if (!CanChangeRecipient()) {
    return Fail(kErrStateTransitionNotAllowed, "recipient cannot be changed in fulfillment state");
  }
  // The comparison uses the normalized value, so input that normalizes to the current recipient is
  // refused as unchanged and does not raise the version. The type is fully qualified because the
  // member Recipient hides its name.
  NORVA_TRY(::norva::delivery::Recipient normalized, NormalizeRecipient(Mode, Origin, recipient));
  if (normalized == Recipient) return Fail(kErrDomainInvariantViolation, "recipient is unchanged");
  Recipient = std::move(normalized);
  ++Version;
  UpdatedAt = at;
  return Ok();
}

Status Fulfillment::ChangeRecipient(Time at, const ::norva::delivery::Recipient& recipient) {
  if (Origin != kOriginManual) {
    return Fail(domainerror::kErrStateTransitionNotAllowed, "recipient cannot be changed in fulfillment state");
  }
  return changeRecipient(at, recipient);
}

Status Fulfillment::ChangeSystemRecipient(Time at, const ::norva::delivery::Recipient& recipient) {
  if (Origin != kOriginSystem || !DeliveryOrderID) {
    return Fail(domainerror::kErrStateTransitionNotAllowed, "system recipient requires an external order");
  }
  return changeRecipient(at, recipient);
}

Status Fulfillment::ChangeSystemReadyAt(Time at, const AcceptedSchedule& schedule) {
  using namespace domainerror;
  const auto& config = schedule.Configuration;
  // The new schedule must keep the preparation time and the restaurant, and its release must be
  // exactly that many minutes before readiness. With 20 minutes and ready at 12:00, release is
  // 11:40. At 11:45 a scheduled order is refused because its release has passed, while one already
  // preparing may still move.
  const bool allowed =
      Origin == kOriginSystem && DeliveryOrderID && (State == kStateScheduled || State == kStatePreparing) &&
      schedule.ReadyAt != Time{} && schedule.ReadyAt > at && config.PickupPreparationMinutes &&
      *config.PickupPreparationMinutes == PreparationMinutes && config.RestaurantID == RestaurantID &&
      schedule.ReleaseAt == schedule.ReadyAt - std::chrono::minutes(PreparationMinutes) &&
      (State != kStateScheduled || schedule.ReleaseAt > at);
  if (!allowed) return Fail(kErrStateTransitionNotAllowed, "ready_at cannot be changed in fulfillment state");
  if (schedule.ReadyAt == ReadyAt) return Fail(kErrDomainInvariantViolation, "ready_at is unchanged");
  // These fields repeat parts of Schedule and have to change together with it. PreparationMinutes
  // needs no update, as the check above proved it equal.
  ReadyAt = schedule.ReadyAt;
  ReleaseAt = schedule.ReleaseAt;
  ConfigRevision = config.Revision;
  Schedule = schedule;
  ++Version;
  UpdatedAt = at;
  return Ok();
}

Result<Fulfillment> NewFulfillment(const NewFulfillmentInput& in) {
  using namespace domainerror;
  // The preparation minutes must be present because they are dereferenced below without another
  // test.
  if (in.ID.empty() || in.OrderID.empty() || in.RestaurantID.empty() || in.AcceptedAt == Time{} ||
      in.Schedule.ReadyAt == Time{} || !in.Schedule.Configuration.PickupPreparationMinutes) {
    return Fail(kErrInvalidDomainOperation, "fulfillment acceptance data is incomplete");
  }
  if (in.Origin != kOriginSystem && in.Origin != kOriginManual) {
    return Fail(kErrInvalidDomainOperation, "fulfillment origin is invalid");
  }
  // An employee acceptance needs a non-empty id, and a system one must have no id at all: even a
  // present but empty string is refused.
  const bool employee = in.AcceptedActor == kActorEmployee && in.AcceptedEmployeeID && !in.AcceptedEmployeeID->empty();
  const bool system = in.AcceptedActor == kActorSystem && !in.AcceptedEmployeeID;
  if (!employee && !system) return Fail(kErrInvalidDomainOperation, "fulfillment acceptance actor is invalid");
  NORVA_TRY(::norva::delivery::Recipient recipient, NormalizeRecipient(in.Mode, in.Origin, in.Recipient));

  Fulfillment f;
  f.ID = in.ID;
  f.OrderID = in.OrderID;
  f.RestaurantID = in.RestaurantID;
  f.DeliveryOrderID = in.DeliveryOrderID;
  f.Origin = in.Origin;
  f.Mode = in.Mode;
  f.State = kStateScheduled;
  f.Version = 1;
  f.ReadyAt = in.Schedule.ReadyAt;
  f.ReleaseAt = in.Schedule.ReleaseAt;
  f.PreparationMinutes = *in.Schedule.Configuration.PickupPreparationMinutes;
  f.ConfigRevision = in.Schedule.Configuration.Revision;
  f.Schedule = in.Schedule;
  f.Recipient = std::move(recipient);
  f.AcceptedActor = in.AcceptedActor;
  f.AcceptedEmployeeID = in.AcceptedEmployeeID;
  f.AcceptedAt = in.AcceptedAt;
  f.CreatedAt = in.AcceptedAt;
  f.UpdatedAt = in.AcceptedAt;
  // When release is due at or before acceptance, the order skips the scheduled state. Accepted at
  // 12:00 with a release of 11:55, it starts in preparing with ReleasedAt 12:00, still at version
  // 1.
  if (!(f.ReleaseAt > in.AcceptedAt)) {
    f.State = kStatePreparing;
    f.ReleasedAt = in.AcceptedAt;
  }
  return f;
}

}  // namespace norva::delivery
