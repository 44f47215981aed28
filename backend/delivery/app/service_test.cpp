// The delivery service on a migrated database: operator fulfilment actions with their replays and
// refusals, the operator facts of provider orders, the scheduler's release, the cancel-reason list,
// the preparation override and the operator views.

#include "backend/delivery/app/service.h"

#include <gtest/gtest.h>

#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/reference/store/repository.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/pricing/store/repository.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::delivery::app::service_test {

using namespace std::chrono_literals;
using namespace domainerror;
namespace fx = delivery::testing;

// Checks the delivery service against a real migrated SQLite database: a test seeds rows, sends
// operator or scheduler calls to the service, then reads the outcome back through the store or by
// counting rows. The fixture owns the database, repositories, a fixed clock and the service, and
// all of them work on the same database handle, so raw SQL changes are visible to the next service
// call. Versions carry the flow: a stored change raises the version by one and the following
// command must name the new value. This instant is the clock's starting time, and seeded
// acceptance times are offsets from it.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

class DeliveryServiceTest : public ::testing::Test {
 protected:
  // The site is seeded before anything that refers to it. The two publishers are attached here and
  // not in the member initialisers, and they share the service's repository, ids and clock, so the
  // outbox rows the tests count land in the same database.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Grant({kPermissionManage, kPermissionCreate, kPermissionPrepOverride});
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    db_.Exec(fx::kCancelReasonsSQL);
    service_->WithOperatorFactsPublisher(NewOperatorFactsPublisher(repo_, ids_, clock_))
        .WithPrepOverridePublisher(NewPrepOverridePublisher(repo_, ids_, clock_));
  }

  // A fulfilment of a new order; a system one gets its accepted intake first.
  Fulfillment Seed(const std::string& id, const std::string& origin, const std::string& mode,
                   const std::string& state = kStateScheduled, Time accepted = kNow - 1h) {
    // The order goes in first because the fulfilment and the intake both refer to its id, which is
    // the fulfilment id with an "o-" prefix: "f1" belongs to order "o-f1".
    db_.Exec(fx::OrderSQL("o-" + id, mode));
    Fulfillment f = fx::FulfillmentRecord(id, "o-" + id, origin, mode, accepted, state);
    // Only a system record has its DeliveryOrderID read here; for a manual one the optional is
    // left alone.
    if (origin == kOriginSystem) db_.Exec(fx::AcceptedIntakeSQL(*f.DeliveryOrderID, f.OrderID, mode));
    Status created = store_->CreateFulfillment(ctx_, f);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(created) << created.error().message();
    return f;
  }
  static FulfillmentActionCommand Action(std::string command, std::string fulfillment, std::string action,
                                         std::int64_t version, std::string code = "", std::string reason = "") {
    FulfillmentActionCommand cmd;
    // Copies only the CommandMeta base part of the operator. It comes first so that it cannot
    // overwrite any field set below.
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = std::move(command);
    cmd.FulfillmentID = std::move(fulfillment);
    cmd.Action = std::move(action);
    cmd.ExpectedVersion = version;
    cmd.ReasonCode = std::move(code);
    cmd.Reason = std::move(reason);
    return cmd;
  }
  // Tells a stored action from a refused or replayed one, since only a stored action adds an event
  // row.
  std::int64_t Events(const std::string& fulfillment) {
    return db_.Count("SELECT COUNT(*) FROM fulfillment_events WHERE fulfillment_id = ?", {fulfillment});
  }
  // Scans one text column per row, so the query must select exactly one value, and the result
  // keeps the query's order.
  std::vector<std::string> Texts(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db_.db()->QueryContext(ctx_, sql);
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string text;
      EXPECT_TRUE(rows->Scan(text));
      out.push_back(std::move(text));
    }
    rows->Close();
    return out;
  }
  // Published events are queued under their event type in the command_type column, so an event
  // constant can be passed straight in.
  std::int64_t Outbox(const std::string& type) {
    return db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ?", {type});
  }

  testkit::MigratedDb db_;
  // Members are initialised in declaration order. The database must stay above the store, the
  // store above the repository, and the repository, transaction manager, ids and clock above the
  // service, because each initialiser uses the ones before it.
  std::shared_ptr<store::Repository> store_ = store::NewRepository(db_.db());
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithOrderRepository(order::store::NewRepository(db_.db())),
      posstore::WithPricingRepository(pricing::store::NewRepository(db_.db())),
      posstore::WithDeliveryRepository(store_));
  // The service, its sessions and the publishers hold this same clock, so one Set call moves time
  // for all of them together.
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<idgen::Generator> ids_ = std::make_shared<idgen::UUIDGenerator>();
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<Service> service_ =
      NewService({repo_, tx_, ids_, clock_}, ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_)});
  Context ctx_ = Context::Background();
};

// Walks a delivery from preparing through ready and handed over to completed, which takes the
// version from 1 to 4 and leaves three events.
TEST_F(DeliveryServiceTest, ActionsMoveTheFulfilmentWithOneEventEach) {
  Seed("f1", kOriginManual, kModeDelivery, kStatePreparing);
  std::int64_t version = 1;
  for (const std::string action : {kActionMarkReady, kActionHandOver, kActionComplete}) {
    // The command id contains the action, so each step is a new command and not a replay of the
    // one before.
    auto done = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-" + action, "f1", action, version));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_FALSE(done->Replayed);
    // The increment does two jobs: it gives the version expected after this step and the one the
    // next command must send.
    EXPECT_EQ(done->Fulfillment.Version, ++version);
  }
  auto stored = store_->GetFulfillment(ctx_, "f1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, kStateCompleted);
  auto events = store_->ListFulfillmentEvents(ctx_, "f1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  // Events are listed oldest first, so index 0 is the step out of preparing and index 2 is the
  // completion.
  EXPECT_EQ((*events)[0].FromState, kStatePreparing);
  EXPECT_EQ((*events)[2].ToState, kStateCompleted);
  EXPECT_EQ((*events)[2].EmployeeID, testkit::kEmployee);
  EXPECT_EQ((*events)[2].ActorType, kActorEmployee);
  EXPECT_EQ(Outbox(kEventOperatorFactsChanged), 0) << "a manual fulfilment publishes no operator facts";
}

// Covers one accepted command followed by a replay and three different conflicts, with the event
// count staying at one throughout.
TEST_F(DeliveryServiceTest, ReplayAnswersTheCurrentFulfilmentAndConflictsAreRefused) {
  Seed("f1", kOriginManual, kModePickup, kStatePreparing);
  ASSERT_TRUE(service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-1", "f1", kActionMarkReady, 1)));
  // The replay still names version 1 although the stored version is now 2. It succeeds, so a known
  // command id is answered before the version is compared.
  auto again = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-1", "f1", kActionMarkReady, 1));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Fulfillment.Version, 2);
  EXPECT_EQ(Events("f1"), 1);

  // The version here is current, but the id c-1 already belongs to a mark-ready command, so a
  // different action under it is refused.
  auto other = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-1", "f1", kActionComplete, 2));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrIdempotencyKeyReused));
  // A fresh id with expected version 1 against stored version 2 is refused as stale.
  auto stale = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-2", "f1", kActionComplete, 1));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrExpectedVersionStale));
  // Id and version are both good, so the refusal comes from the transition itself: a ready pickup
  // has no hand-over step, unlike the delivery in the previous test.
  auto disallowed = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-3", "f1", kActionHandOver, 2));
  ASSERT_FALSE(disallowed);
  EXPECT_TRUE(Is(disallowed.error(), kErrStateTransitionNotAllowed));
  EXPECT_EQ(Events("f1"), 1);
}

// Each case breaks one rule on an otherwise acceptable command, so the expected message points at
// that rule. The closing counts prove that no refusal left a trace.
TEST_F(DeliveryServiceTest, RefusalsWriteNothing) {
  Seed("f1", kOriginManual, kModeDelivery, kStatePreparing);
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't')");
  db_.Exec(fx::OrderSQL("o-x", "pickup", "open", "node-1", "sale", "rest-2"));
  Fulfillment foreign = fx::FulfillmentRecord("fx", "o-x", kOriginManual, kModePickup, kNow - 1h, kStatePreparing);
  // The fixture record is moved to the second restaurant before it is stored, so that it matches
  // its order and lies outside the operator's restaurant.
  foreign.RestaurantID = "rest-2";
  ASSERT_TRUE(store_->CreateFulfillment(ctx_, foreign));

  struct Case {
    const char* name;
    FulfillmentActionCommand cmd;
    const ErrorKind* kind;
    // A null message means that only the error kind is compared.
    const char* message;
  };
  // Takes the command by value, so the change is made to a copy that is then returned for use
  // inside the table.
  auto with = [](FulfillmentActionCommand cmd, auto change) {
    change(cmd);
    return cmd;
  };
  const std::string long_comment(1001, 'x');
  // Apart from the case without an expected version, the commands send version 1, so staleness
  // does not hide the rule under test. The long comment is paired with a code that needs no
  // disposition, and kitchen_late is used where the operator has to choose one.
  std::vector<Case> cases = {
      {"cancel without code", Action("r1", "f1", kActionCancel, 1, "", "guest gone"), &kErrInvalidDomainOperation,
       "invalid domain operation: reason_code is required"},
      {"problem without code", Action("r2", "f1", kActionReportProblem, 1), &kErrInvalidDomainOperation,
       "invalid domain operation: reason_code is required"},
      {"unknown code", Action("r3", "f1", kActionCancel, 1, "nope"), &kErrInvalidDomainOperation,
       "invalid domain operation: reason_code is unknown or inactive"},
      {"inactive code", Action("r4", "f1", kActionCancel, 1, "retired"), &kErrInvalidDomainOperation,
       "invalid domain operation: reason_code is unknown or inactive"},
      {"comment of 1001 bytes", Action("r5", "f1", kActionCancel, 1, "guest_left", long_comment),
       &kErrInvalidDomainOperation, "invalid domain operation: reason comment is too long"},
      {"ask without a disposition", Action("r6", "f1", kActionCancel, 1, "kitchen_late"), &kErrInvalidDomainOperation,
       "invalid domain operation: stock_disposition must be chosen for this reason"},
      {"another restaurant's fulfilment", Action("r7", "fx", kActionMarkReady, 1), &kErrNotFound, "not found"},
      {"unknown action", Action("r8", "f1", "explode", 1), &kErrInvalidDomainOperation,
       "invalid domain operation: fulfillment action is unsupported"},
      {"no expected version", Action("r9", "f1", kActionMarkReady, 0), &kErrInvalidDomainOperation,
       "invalid domain operation: command_id, fulfillment_id and expected_version are required"},
      {"cloud origin", with(Action("r10", "f1", kActionMarkReady, 1), [](auto& c) { c.Origin = "cloud_sync"; }),
       &kErrForbidden, "forbidden: fulfillment action requires edge operator origin"},
      {"no session", with(Action("r11", "f1", kActionMarkReady, 1), [](auto& c) { c.SessionID.clear(); }),
       &kErrInvalidDomainOperation, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->ApplyFulfillmentActionAsOperator(ctx_, c.cmd);
    // A command that is wrongly accepted ends the whole test here, since reading the error of a
    // successful result would be invalid.
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.kind)) << got.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM fulfillment_events"), 0);
  // Version 1 is the seeded value, so none of the cases above moved the fulfilment.
  EXPECT_EQ(store_->GetFulfillment(ctx_, "f1")->Version, 1);

  // Grant replaces the earlier set of permissions and does not add to it, which is how the manage
  // permission is lost here.
  db_.Grant({kPermissionCreate});
  auto denied = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("r12", "f1", kActionMarkReady, 1));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: permission pos.delivery.manage is required");
}

// The fulfilment itself is still preparing, a state from which mark-ready normally works, so the
// refusal comes from the order's status alone.
TEST_F(DeliveryServiceTest, ACancelledOrderAllowsOnlyCancel) {
  Seed("f1", kOriginManual, kModeDelivery, kStatePreparing);
  db_.Exec("UPDATE orders SET status = 'cancelled' WHERE id = 'o-f1'");
  auto ready = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-1", "f1", kActionMarkReady, 1));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(),
            "domain invariant violation: state transition is not allowed: order is cancelled");
  // Version 1 is still right because the refused command changed nothing.
  auto cancel = service_->ApplyFulfillmentActionAsOperator(ctx_, Action("c-2", "f1", kActionCancel, 1, "guest_left"));
  ASSERT_TRUE(cancel) << cancel.error().message();
  auto events = store_->ListFulfillmentEvents(ctx_, "f1");
  ASSERT_EQ(events->size(), 1u);
  // An empty comment is stored as no reason, not as an empty string.
  EXPECT_EQ((*events)[0].Reason, std::nullopt);
  EXPECT_EQ((*events)[0].ReasonCode, "guest_left");
  // The command named no disposition. This one comes from the guest_left reason, whereas
  // kitchen_late makes the operator choose.
  EXPECT_EQ((*events)[0].StockDisposition, "write_off");
}

// Reports a problem and then cancels out of it. Each change to a system fulfilment queues one
// fact, while the manual one in the first test queued none.
TEST_F(DeliveryServiceTest, ProviderChangesPublishOperatorFacts) {
  Seed("f1", kOriginSystem, kModeDelivery, kStatePreparing);
  auto problem_cmd = Action("c-1", "f1", kActionReportProblem, 1, "kitchen_late", "oven down");
  problem_cmd.StockDisposition = "write_off";
  auto reported = service_->ApplyFulfillmentActionAsOperator(ctx_, problem_cmd);
  ASSERT_TRUE(reported) << reported.error().message();
  auto cancel = Action("c-2", "f1", kActionCancel, 2, "kitchen_late", "still down");
  cancel.StockDisposition = "no_write_off";
  ASSERT_TRUE(service_->ApplyFulfillmentActionAsOperator(ctx_, cancel));
  EXPECT_EQ(Outbox(kEventOperatorFactsChanged), 2);
  // Row order in the event log is the order of publishing, so the first payload is the problem and
  // the second the cancellation.
  auto payloads = Texts("SELECT json_extract(payload_json, '$.payload.data') FROM local_event_log "
                        "WHERE event_type = 'DeliveryOperatorFactsChanged' ORDER BY rowid");
  ASSERT_EQ(payloads.size(), 2u);
  auto problem = json::ParseWhole(payloads[0]).value();
  // The problem was reported with the code kitchen_late, yet the cancel code stays empty: that
  // field is filled only when the fulfilment is cancelled.
  EXPECT_EQ(problem["cancel_reason_code"], "");
  // The payload carries the version after the change, 2 for a command that expected 1.
  EXPECT_EQ(problem["version"], 2);
  // The fact names the order by the provider's id, not by the local order id.
  EXPECT_EQ(problem["order_id"], fx::ProviderOrderID("o-f1"));
  auto cancelled = json::ParseWhole(payloads[1]).value();
  EXPECT_EQ(cancelled["cancel_reason_code"], "kitchen_late");
  EXPECT_EQ(cancelled["cancel_reason_comment"], "still down");
  EXPECT_EQ(cancelled["node_device_id"], "node-1");
  auto events = store_->ListFulfillmentEvents(ctx_, "f1");
  // The operator's choice in the cancel command is kept, although the earlier problem report chose
  // write_off.
  EXPECT_EQ((*events)[1].StockDisposition, "no_write_off");
}

// Four scheduled fulfilments go through one pass: one due, one too early, one whose order was
// cancelled and one that cannot be read.
TEST_F(DeliveryServiceTest, ReleaseStartsDueFulfilmentsAndCancelsThoseOfCancelledOrders) {
  // Accepted at 08:20 and released 1 h 40 min later, this one falls exactly on the clock's 10:00,
  // so it shows that a release time equal to now counts as due.
  Seed("due", kOriginManual, kModeDelivery, kStateScheduled, kNow - 2h + 20min);  // release at now
  Seed("later", kOriginManual, kModeDelivery, kStateScheduled, kNow);            // release in 1 h 40 min
  Seed("gone", kOriginSystem, kModePickup, kStateScheduled, kNow);
  db_.Exec("UPDATE orders SET status = 'cancelled' WHERE id = 'o-gone'");
  Seed("broken", kOriginManual, kModePickup, kStateScheduled, kNow - 3h);
  // The recipient must decode from a JSON object, so an array makes this row unreadable. It is
  // there to show that one bad row does not stop the others.
  db_.Exec("UPDATE fulfillments SET recipient_snapshot_json = '[]' WHERE id = 'broken'");

  ReleaseReport report = service_->ReleaseDueFulfillments(ctx_, 100);
  // The count covers the started fulfilment and the cancelled one. The error is returned beside
  // it, so a report can hold both progress and a failure.
  EXPECT_EQ(report.Count, 2);
  ASSERT_TRUE(report.Err.has_value()) << "the unreadable fulfilment is reported";
  EXPECT_NE(report.Err->message().find("decode fulfillment recipient"), std::string::npos);

  auto due = store_->GetFulfillment(ctx_, "due");
  EXPECT_EQ(due->State, kStatePreparing);
  EXPECT_EQ(due->ReleasedAt, kNow);
  EXPECT_EQ(store_->GetFulfillment(ctx_, "later")->State, kStateScheduled);
  auto gone = store_->ListFulfillmentEvents(ctx_, "gone");
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_EQ((*gone)[0].ToState, kStateCancelled);
  // The scheduler acts without an employee, so the event has its own actor type, a fixed reason
  // and no employee id.
  EXPECT_EQ((*gone)[0].ActorType, kActorSchedule);
  EXPECT_EQ((*gone)[0].Reason, "order_cancelled");
  EXPECT_FALSE((*gone)[0].EmployeeID.has_value());
  // Two fulfilments changed but only the cancelled one has system origin, hence one fact.
  EXPECT_EQ(Outbox(kEventOperatorFactsChanged), 1);

  ReleaseReport second = service_->ReleaseDueFulfillments(ctx_, 100);
  // A second pass finds nothing new: one is already preparing, one is already cancelled, and the
  // clock has not reached the later one.
  EXPECT_EQ(second.Count, 0);
}

TEST_F(DeliveryServiceTest, CancelReasonsAndViewsNeedAnEdgeOperator) {
  auto reasons = service_->ListCancelReasonsAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(reasons);
  // The operator's list includes the inactive reason, marked as such, even though a cancel command
  // that uses it is refused.
  ASSERT_EQ(reasons->size(), 3u);
  EXPECT_EQ((*reasons)[2].Code, "retired");
  EXPECT_FALSE((*reasons)[2].Active);

  shared::CommandMeta cloud = testkit::SiteTestOperator();
  cloud.Origin = shared::kOriginCloudSync;
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->ListCancelReasonsAsOperator(ctx_, cloud)), kErrForbidden));
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->ListActiveFulfillmentsAsOperator(ctx_, 10, cloud)), kErrForbidden));
  // This test seeds no order o-1, yet the answer is forbidden and not a missing record, because
  // the origin is refused first.
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->GetFulfillmentByOrderAsOperator(ctx_, "o-1", cloud)), kErrForbidden));
  EXPECT_TRUE(Is(testkit::RefusalOf(service_->GetConfigurationAsOperator(ctx_, cloud)), kErrForbidden));
}

TEST_F(DeliveryServiceTest, ActiveListClampsItsLimit) {
  auto empty = service_->ListActiveFulfillmentsAsOperator(ctx_, 0, testkit::SiteTestOperator());
  ASSERT_TRUE(empty);
  // No fulfilments gives an empty JSON array, not null, which is what a client of the list sees.
  EXPECT_EQ(json::EncodeText(*empty), "[]");
  // Starting at 100 keeps the ids unique and equally long, f100 to f154. With 55 rows, the
  // fallback limit of 50 can be told apart from a full list.
  for (int i = 0; i < 55; ++i) Seed("f" + std::to_string(100 + i), kOriginManual, kModePickup, kStatePreparing);
  Seed("done", kOriginManual, kModePickup, kStateCompleted);
  // A limit outside 1 to 200 falls back to 50 and is not cut to the nearest bound: cutting 201 to
  // 200 would return 55 rows here.
  for (int limit : {0, -5, 201}) {
    EXPECT_EQ(service_->ListActiveFulfillmentsAsOperator(ctx_, limit, testkit::SiteTestOperator())->size(), 50u)
        << limit;
  }
  // The largest accepted limit returns 55 of the 56 seeded rows, because the completed one is not
  // active.
  EXPECT_EQ(service_->ListActiveFulfillmentsAsOperator(ctx_, 200, testkit::SiteTestOperator())->size(), 55u);
}

// Seeds four combinations of order status, origin and fulfilment state, then compares the three
// permissions that the view derives from them.
TEST_F(DeliveryServiceTest, ViewFlagsFollowTheOrder) {
  Seed("man", kOriginManual, kModePickup, kStateReady);
  db_.Exec("UPDATE orders SET status = 'closed' WHERE id = 'o-man'");
  Seed("sys", kOriginSystem, kModeDelivery, kStatePreparing);
  // The second device has to exist before the order can be moved to it.
  db_.Exec("INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
           "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Edge 2', 'edge-node', 1, 't', 't', 't')");
  db_.Exec("UPDATE orders SET device_id = 'node-2' WHERE id = 'o-sys'");
  Seed("prob", kOriginManual, kModeDelivery, kStateHandedOver);
  // The state is written directly, together with the state the problem arose in, so the view sees
  // a problem raised after hand-over.
  db_.Exec("UPDATE fulfillments SET state = 'problem', problem_from_state = 'handed_over' WHERE id = 'prob'");
  Seed("gone", kOriginManual, kModeDelivery, kStateReady);
  db_.Exec("UPDATE orders SET status = 'cancelled' WHERE id = 'o-gone'");

  struct Case {
    std::string order;
    bool completion, recipient, commercial;
  };
  // The flags are completion, recipient and commercial. A closed order still allows completion, a
  // problem after hand-over keeps the recipient fixed, and a cancelled order switches off all
  // three even though its fulfilment is ready.
  for (const Case& c : std::vector<Case>{{"o-man", true, true, true},
                                         {"o-sys", true, false, false},
                                         {"o-prob", true, false, true},
                                         {"o-gone", false, false, false}}) {
    SCOPED_TRACE(c.order);
    // The spaces around the id are deliberate: the lookup succeeds only if the service trims it.
    auto view = service_->GetFulfillmentByOrderAsOperator(ctx_, " " + c.order + " ", testkit::SiteTestOperator());
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->CompletionAllowed, c.completion);
    EXPECT_EQ(view->RecipientChangeAllowed, c.recipient);
    EXPECT_EQ(view->CommercialChangesAllowed, c.commercial);
    EXPECT_TRUE(view->ExternalFacts.empty());
  }
  EXPECT_TRUE(
      Is(testkit::RefusalOf(service_->GetFulfillmentByOrderAsOperator(ctx_, "o-none", testkit::SiteTestOperator())),
         kErrNotFound));
}

TEST_F(DeliveryServiceTest, ConfigurationReflectsThePublishedSettings) {
  auto unpublished = service_->GetConfigurationAsOperator(ctx_, testkit::SiteTestOperator());
  // Having no published settings is a normal answer with Published false and no configuration, not
  // an error.
  ASSERT_TRUE(unpublished) << unpublished.error().message();
  EXPECT_FALSE(unpublished->Published);
  EXPECT_FALSE(unpublished->Configuration.has_value());
  db_.Exec(fx::kPublishedSettingsSQL);
  // The same service instance sees the new row at once, so the earlier unpublished answer was not
  // kept.
  auto published = service_->GetConfigurationAsOperator(ctx_, testkit::SiteTestOperator());
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(published->Published);
  EXPECT_TRUE(published->AutoAccept);
  EXPECT_EQ(published->Revision, 4);
  ASSERT_TRUE(published->Configuration.has_value());
  EXPECT_EQ(published->Configuration->PickupPreparationMinutes, 20);
}

// --- the preparation override

class PrepOverrideTest : public DeliveryServiceTest {
 protected:
  // The default reason is there because a blank one is refused. Zero extra minutes with zero
  // duration is the command that clears the override.
  static PrepOverrideCommand Prep(std::string command, std::int64_t version, std::int64_t extra,
                                  std::int64_t duration, std::string reason = "kitchen is overloaded") {
    PrepOverrideCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = std::move(command);
    cmd.ExpectedVersion = version;
    cmd.ExtraMinutes = extra;
    cmd.DurationMinutes = duration;
    cmd.Reason = std::move(reason);
    return cmd;
  }
};

TEST_F(PrepOverrideTest, ClearingNeedsNoSettingsAndIsPublished) {
  // Expected version 0 means that no override has been stored yet; the first stored one, even a
  // clearing one, becomes version 1.
  auto cleared = service_->SetPrepOverrideAsOperator(ctx_, Prep("p-1", 0, 0, 0));
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(cleared->State.Version, 1);
  // With a duration of zero the override ends at the moment it is set, so no extra time is ever
  // active.
  EXPECT_EQ(cleared->State.ExpiresAt, cleared->State.SetAt);
  EXPECT_EQ(Outbox(kEventPrepOverrideChanged), 1);
  EXPECT_EQ(*service_->activePrepExtra(ctx_, testkit::kRestaurant, kNow), 0);

  // Version 1 is current here, so the refusal comes from the missing settings: adding time needs
  // them, clearing does not.
  auto unpublished = service_->SetPrepOverrideAsOperator(ctx_, Prep("p-2", 1, 10, 30));
  ASSERT_FALSE(unpublished);
  EXPECT_TRUE(Is(unpublished.error(), kErrDomainInvariantViolation));
}

TEST_F(PrepOverrideTest, LimitsAndMalformedCommands) {
  db_.Exec(fx::kPublishedSettingsSQL);
  struct Case {
    const char* name;
    PrepOverrideCommand cmd;
    const ErrorKind* kind;  // nullptr: stored
  };
  // Refused commands do not raise the version, so the last case can still expect version 0. It
  // must stay last, because once it is stored the current version is 1 and the stale case would no
  // longer be stale. The accepted bounds are 60 extra minutes, 120 minutes of duration and 1000
  // characters of reason.
  std::vector<Case> cases = {
      {"no extra with a duration", Prep("a", 0, 0, 30), &kErrInvalidDomainOperation},
      {"extra above the maximum", Prep("b", 0, 61, 30), &kErrInvalidDomainOperation},
      {"duration above the maximum", Prep("c", 0, 30, 121), &kErrInvalidDomainOperation},
      {"no duration", Prep("d", 0, 30, 0), &kErrInvalidDomainOperation},
      {"reason of 1001 characters", Prep("e", 0, 30, 30, std::string(1001, 'r')), &kErrInvalidDomainOperation},
      {"blank reason", Prep("f", 0, 30, 30, "   "), &kErrInvalidDomainOperation},
      {"stale version", Prep("g", 1, 30, 30), &kErrDomainInvariantViolation},
      {"both maxima", Prep("h", 0, 60, 120, std::string(1000, 'r')), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->SetPrepOverrideAsOperator(ctx_, c.cmd);
    if (c.kind == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      // The accepted command has no error to look at, so the refusal checks are skipped.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.kind)) << got.error().message();
  }
  EXPECT_EQ(Outbox(kEventPrepOverrideChanged), 1);
  EXPECT_EQ(*service_->activePrepExtra(ctx_, testkit::kRestaurant, kNow), 60);
  // The end is exclusive: set at 10:00 for 120 minutes, the override already gives 0 at 12:00.
  EXPECT_EQ(*service_->activePrepExtra(ctx_, testkit::kRestaurant, kNow + 120min), 0);
}

TEST_F(PrepOverrideTest, ReplaysAnswerFromStorageAndForeignIdsAreRefused) {
  db_.Exec(fx::kPublishedSettingsSQL);
  auto first = service_->SetPrepOverrideAsOperator(ctx_, Prep("p-1", 0, 15, 30));
  ASSERT_TRUE(first) << first.error().message();
  // Moving the clock gives the second command a different time, so a replay that rebuilt its state
  // from the current time would not match the first answer.
  clock_->Set(kNow + 1min);
  ASSERT_TRUE(service_->SetPrepOverrideAsOperator(ctx_, Prep("p-2", 1, 0, 0)));
  auto replay = service_->SetPrepOverrideAsOperator(ctx_, Prep("p-1", 0, 15, 30));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  // The replay returns the state that p-1 stored, 15 extra minutes at version 1, although p-2 has
  // cleared it since. A replayed fulfilment action differs: it answers with the current record.
  EXPECT_EQ(replay->State, first->State);
  EXPECT_EQ(Outbox(kEventPrepOverrideChanged), 2);

  // The reason is part of what makes a command the same, so changing only the text under a used id
  // is refused.
  auto other_reason = service_->SetPrepOverrideAsOperator(ctx_, Prep("p-1", 0, 15, 30, "another reason"));
  ASSERT_FALSE(other_reason);
  EXPECT_TRUE(Is(other_reason.error(), kErrDomainInvariantViolation));

  // The second employee gets an active session on the same devices, so the command below can be
  // judged on who owns its id and not on a missing session.
  db_.Exec("INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
           "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, 't', 't');"
           "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
           "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-2', 'rest-1', "
           "'node-1', 'node-1', 'pos-1', 'emp-2', 'active', 't', 't', 't', 't', 'epoch-1');");
  PrepOverrideCommand boris = Prep("p-1", 0, 15, 30);
  boris.ActorEmployeeID = "emp-2";
  boris.SessionID = "sess-2";
  // The content equals the original p-1; only the employee and session differ. The answer is
  // forbidden, so one employee cannot obtain another's stored result by repeating the id.
  auto foreign = service_->SetPrepOverrideAsOperator(ctx_, boris);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), kErrForbidden)) << foreign.error().message();
  // Only p-1 and p-2 were stored; the replay and both refusals added no event.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_prep_override_events"), 2);
}

}  // namespace norva::delivery::app::service_test
