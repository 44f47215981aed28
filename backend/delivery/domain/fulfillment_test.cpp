/*
 * Checks the state machine, creation, recipient and ready-time rules of a fulfilment on plain
 * values. Make builds a valid fulfilment through NewFulfillment and then overwrites State and
 * ProblemFromState, so a test can start in a given state without walking there. One table crosses
 * the states with the seven actions in both modes; the other tests cover the order of checks, the
 * release bookkeeping and the refusals. Times are offsets from kAccepted, so no result depends on
 * the clock.
 */
#include "backend/delivery/domain/fulfillment.h"

#include <gtest/gtest.h>

#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/refusal.h"

namespace norva::delivery::fulfillment_test {

using namespace std::chrono_literals;

// 480000 hours is 20000 whole days after Time{}, a fixed instant that can't be mistaken for an
// unset time.
const Time kAccepted = Time{} + std::chrono::hours(480000);

// ReleaseAt is derived from the same minutes that go into the configuration, because a schedule
// whose two times disagree with it is refused. With the default 20 minutes, a ready time of
// kAccepted + 2h gives a release at kAccepted + 1h40m.
AcceptedSchedule Schedule(Time ready, std::int64_t minutes = 20) {
  ScheduleConfiguration config{.RestaurantID = "rest-1", .Revision = 3, .Timezone = "Europe/Moscow"};
  config.PickupPreparationMinutes = minutes;
  return AcceptedSchedule{.ReadyAt = ready, .ReleaseAt = ready - std::chrono::minutes(minutes),
                          .Configuration = config};
}

// Returns equal values on each call, which the "recipient is unchanged" check relies on. It has no
// address; Make adds one for delivery.
Recipient PickupRecipient() {
  return Recipient{.DisplayName = "Анна", .Contacts = {Contact{.Kind = "phone", .Value = "+7999", .Source = "customer"}}};
}

// The overwrite bypasses Apply, so Version stays 1 and ReleasedAt stays empty even when the state
// asked for is "preparing" or later. The release time lies 1h40m after acceptance, so
// NewFulfillment itself starts in "scheduled".
Fulfillment Make(std::string mode, std::string state, std::optional<std::string> from = std::nullopt) {
  Recipient r = PickupRecipient();
  if (mode == kModeDelivery) r.Address = Address{.Formatted = "Тверская 1", .CountryCode = "RU"};
  auto f = NewFulfillment(NewFulfillmentInput{.ID = "f1", .OrderID = "o1", .RestaurantID = "rest-1",
                                              .Origin = kOriginManual, .Mode = mode,
                                              .Schedule = Schedule(kAccepted + 2h), .Recipient = r,
                                              .AcceptedActor = kActorEmployee, .AcceptedEmployeeID = "emp-1",
                                              .AcceptedAt = kAccepted});
  EXPECT_TRUE(f.has_value());
  f->State = std::move(state);
  f->ProblemFromState = std::move(from);
  return *f;
}

// The whole table: for each mode, state (with P for "problem") and action, the next state or "no".
TEST(FulfillmentStateMachine, EveryStateActionAndMode) {
  // The position in this list is the column index into the two vectors of a Row, so a reordering
  // here must be repeated in the whole table.
  const std::vector<std::string> actions = {kActionRelease,       kActionMarkReady,      kActionHandOver,
                                            kActionComplete,      kActionReportProblem, kActionResolveProblem,
                                            kActionCancel};
  // from is the ProblemFromState and is set just in the "problem" rows.
  struct Row {
    std::string state;
    std::optional<std::string> from;
    std::vector<std::string> delivery;  // per action, "" for not allowed
    std::vector<std::string> pickup;
  };
  // Ten rows, two modes and seven actions make 140 cases. In the "ready" row, hand_over leads to
  // "handed_over" for delivery but is refused for pickup, while complete is the other way round. A
  // problem keeps the rules of the state it came from: one from "handed_over" can't be cancelled,
  // just as "handed_over" itself can't.
  const std::vector<Row> rows = {
      {"scheduled", {}, {"preparing", "", "", "", "problem", "", "cancelled"},
       {"preparing", "", "", "", "problem", "", "cancelled"}},
      {"preparing", {}, {"", "ready", "", "", "problem", "", "cancelled"},
       {"", "ready", "", "", "problem", "", "cancelled"}},
      {"ready", {}, {"", "", "handed_over", "", "problem", "", "cancelled"},
       {"", "", "", "completed", "problem", "", "cancelled"}},
      {"handed_over", {}, {"", "", "", "completed", "problem", "", ""}, {"", "", "", "", "problem", "", ""}},
      {"problem", "scheduled", {"", "", "", "", "", "scheduled", "cancelled"},
       {"", "", "", "", "", "scheduled", "cancelled"}},
      {"problem", "preparing", {"", "", "", "", "", "preparing", "cancelled"},
       {"", "", "", "", "", "preparing", "cancelled"}},
      {"problem", "ready", {"", "", "", "", "", "ready", "cancelled"},
       {"", "", "", "completed", "", "ready", "cancelled"}},
      {"problem", "handed_over", {"", "", "", "completed", "", "handed_over", ""},
       {"", "", "", "", "", "handed_over", ""}},
      {"completed", {}, {"", "", "", "", "", "", ""}, {"", "", "", "", "", "", ""}},
      {"cancelled", {}, {"", "", "", "", "", "", ""}, {"", "", "", "", "", "", ""}},
  };
  for (const Row& row : rows) {
    for (const std::string mode : {kModeDelivery, kModePickup}) {
      const auto& want = mode == kModeDelivery ? row.delivery : row.pickup;
      for (std::size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(mode + " " + row.state + "/" + row.from.value_or("-") + " " + actions[i]);
        // A fresh fulfilment for each cell, since Apply changes state and version and would carry
        // them into the next action.
        Fulfillment f = Make(mode, row.state, row.from);
        auto previous = f.Apply(actions[i], "reason", kAccepted + 1h);
        // A refusal must leave the version at 1. Its message names the current state, so a refused
        // action on a problem says "problem" and not the state the problem came from.
        if (want[i].empty()) {
          ASSERT_FALSE(previous.has_value());
          EXPECT_TRUE(Is(previous.error(), domainerror::kErrStateTransitionNotAllowed));
          EXPECT_EQ(previous.error().message(), "domain invariant violation: state transition is not allowed: fulfillment " +
                                                    actions[i] + " is not allowed from " + row.state);
          EXPECT_EQ(f.Version, 1);
          continue;
        }
        ASSERT_TRUE(previous.has_value()) << previous.error().message();
        EXPECT_EQ(*previous, row.state);
        EXPECT_EQ(f.State, want[i]);
        EXPECT_EQ(f.Version, 2);
        // Resolving, completing or cancelling a problem must also clear ProblemFromState.
        EXPECT_EQ(f.ProblemFromState.has_value(), f.State == kStateProblem);
      }
    }
  }
}

// Cancel is refused from "completed" in any case, so the message shows which check runs first.
// Three spaces count as no reason.
TEST(FulfillmentStateMachine, ReasonIsCheckedBeforeTheTransition) {
  Fulfillment done = Make(kModePickup, kStateCompleted);
  auto got = done.Apply(kActionCancel, "   ", kAccepted);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid domain operation: fulfillment cancel requires reason");
  Fulfillment ready = Make(kModeDelivery, kStateReady);
  EXPECT_FALSE(ready.Apply(kActionReportProblem, "", kAccepted).has_value());
  EXPECT_TRUE(ready.Apply(kActionReportProblem, "late", kAccepted).has_value());
}

// Reporting and resolving a problem must not look like a release. The three accepted actions take
// the version from 1 to 4, and ReleasedAt takes the time of the release action, not the planned
// ReleaseAt.
TEST(FulfillmentStateMachine, ProblemFromScheduledKeepsReleasedAtUntilRelease) {
  Fulfillment f = Make(kModeDelivery, kStateScheduled);
  ASSERT_TRUE(f.Apply(kActionReportProblem, "late", kAccepted + 1min).has_value());
  EXPECT_EQ(f.ProblemFromState, kStateScheduled);
  ASSERT_TRUE(f.Apply(kActionResolveProblem, "", kAccepted + 2min).has_value());
  EXPECT_EQ(f.State, kStateScheduled);
  EXPECT_FALSE(f.ProblemFromState.has_value());
  EXPECT_FALSE(f.ReleasedAt.has_value());
  ASSERT_TRUE(f.Apply(kActionRelease, "", kAccepted + 3min).has_value());
  EXPECT_EQ(f.ReleasedAt, kAccepted + 3min);
  EXPECT_EQ(f.Version, 4);
  EXPECT_EQ(f.UpdatedAt, kAccepted + 3min);
}

TEST(NewFulfillment, StartsPreparingWhenTheReleaseTimeHasCome) {
  // Ready in 10 minutes with 20 minutes of preparation puts the release 10 minutes before
  // acceptance. The fulfilment therefore starts in "preparing", with ReleasedAt set to the
  // acceptance time rather than to that earlier release time.
  NewFulfillmentInput in{.ID = "f1", .OrderID = "o1", .RestaurantID = "rest-1", .Origin = kOriginManual,
                         .Mode = kModePickup, .Schedule = Schedule(kAccepted + 10min, 20),
                         .Recipient = PickupRecipient(), .AcceptedActor = kActorSystem, .AcceptedAt = kAccepted};
  auto f = NewFulfillment(in);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->State, kStatePreparing);
  EXPECT_EQ(f->ReleasedAt, kAccepted);
  EXPECT_FALSE(f->Apply(kActionRelease, "", kAccepted).has_value());

  // An employee actor without an employee id is refused. Each wrong value is put back before the
  // next one is tried, so a refusal has one cause.
  in.AcceptedActor = kActorEmployee;
  EXPECT_EQ(testkit::RefusalOf(NewFulfillment(in)).message(),
            "invalid domain operation: fulfillment acceptance actor is invalid");
  in.AcceptedActor = kActorSystem;
  in.Origin = "cloud";
  EXPECT_EQ(testkit::RefusalOf(NewFulfillment(in)).message(),
            "invalid domain operation: fulfillment origin is invalid");
  in.Origin = kOriginManual;
  in.Schedule.Configuration.PickupPreparationMinutes.reset();
  EXPECT_EQ(testkit::RefusalOf(NewFulfillment(in)).message(),
            "invalid domain operation: fulfillment acceptance data is incomplete");
}

TEST(FulfillmentRecipient, ChangesFollowTheEffectiveState) {
  Fulfillment f = Make(kModePickup, kStateProblem, kStatePreparing);
  EXPECT_TRUE(f.CanChangeRecipient());
  // While the state is "problem", the state it came from decides: "preparing" still allows a new
  // recipient, "handed_over" no longer does.
  f.ProblemFromState = kStateHandedOver;
  EXPECT_FALSE(f.CanChangeRecipient());
  auto refused = f.ChangeRecipient(kAccepted, PickupRecipient());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), domainerror::kErrStateTransitionNotAllowed));

  Fulfillment open = Make(kModePickup, kStateReady);
  EXPECT_EQ(testkit::RefusalOf(open.ChangeRecipient(kAccepted, PickupRecipient())).message(),
            "domain invariant violation: recipient is unchanged");
  Recipient other = PickupRecipient();
  // The spaces around the name are trimmed before it is stored.
  other.DisplayName = "  Борис ";
  ASSERT_TRUE(open.ChangeRecipient(kAccepted + 1min, other).has_value());
  EXPECT_EQ(open.Recipient.DisplayName, "Борис");
  EXPECT_EQ(open.Version, 2);
  EXPECT_FALSE(open.ChangeSystemRecipient(kAccepted, other).has_value());
}

TEST(FulfillmentReadyAt, ProviderFulfilmentMovesOnlyToAnAdmittedLaterTime) {
  Fulfillment f = Make(kModePickup, kStateScheduled);
  // Make builds a manual fulfilment, so it is turned into a provider one here, with the delivery
  // order id that goes with origin "system".
  f.Origin = kOriginSystem;
  f.DeliveryOrderID = "do-1";
  const Time now = kAccepted + 5min;
  EXPECT_EQ(testkit::RefusalOf(f.ChangeSystemReadyAt(now, Schedule(kAccepted + 2h))).message(),
            "domain invariant violation: ready_at is unchanged");
  AcceptedSchedule skewed = Schedule(kAccepted + 3h);
  // Ready and release are now 19 minutes apart while the configuration still says 20.
  skewed.ReleaseAt += 1min;
  EXPECT_TRUE(Is(testkit::RefusalOf(f.ChangeSystemReadyAt(now, skewed)), domainerror::kErrStateTransitionNotAllowed));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(f.ChangeSystemReadyAt(now, Schedule(now))), domainerror::kErrStateTransitionNotAllowed));
  ASSERT_TRUE(f.ChangeSystemReadyAt(now, Schedule(kAccepted + 3h)).has_value());
  EXPECT_EQ(f.ReadyAt, kAccepted + 3h);
  EXPECT_EQ(f.ReleaseAt, kAccepted + 3h - 20min);
  // Version 2 after one accepted change shows that the three refusals before it did not raise the
  // version.
  EXPECT_EQ(f.Version, 2);
}

}  // namespace norva::delivery::fulfillment_test
