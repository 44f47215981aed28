// Manual delivery and pickup orders on a migrated database through the services as the composition
// wires them: creation, replay and resolve, the projection events every change writes, courier
// requests and the settings view.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "backend/delivery/app/checkpoints.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/delivery/testing/manual_order_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/pricing/domain/codec.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"

namespace norva::delivery::app::manual_orders_test {

using namespace std::chrono_literals;
using namespace domainerror;
namespace fx = delivery::testing;

// The fixed clock stands at this instant, so expected times can be written as plain sums: ready in
// 20 minutes is 10:50, and an override that ended at 10:00 has lapsed.
const Time kNow = ParseRFC3339("2026-12-16T10:30:00Z").value();

// Builds the site on a migrated database for each test and wires the services through
// composition::Build, so the transactions, repositories and projections are exercised together.
// The clock is fixed while the ids are generated, which is why tests compare times with kNow but
// ids with returned ones.
class ManualOrdersTest : public ::testing::Test {
 protected:
  // The order matters: the site rows come first, then the repository with the order stores and the
  // delivery store, then the services built on it.
  void SetUp() override {
    db_.Exec(fx::ManualSiteSQL());
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(db_.db());
    stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db_.db())));
    repo_ = std::make_shared<posstore::Repository>(db_.db(), stores);
    deps_ = composition::Build(repo_, tx_, ids_, clock_, {});
    // The session epoch is known only once the services are built, so the seeded sessions are
    // brought to it afterwards, with their last use set to the fixed now.
    db_.Exec("UPDATE auth_sessions SET process_epoch = ?, last_seen_at = ?",
             {deps_->Auth->RuntimeSessionEpoch(), FormatRFC3339(kNow)});
    service_ = deps_->Delivery;
  }

  Result<ManualDeliveryOrderResult> Create(CreateManualDeliveryOrderCommand cmd) {
    return service_->CreateManualDeliveryOrderAsOperator(ctx_, std::move(cmd));
  }
  // The node id is set to the fixture's own because the projections refuse a change that names
  // another node, as the cancel test shows below.
  static shared::CommandMeta Operator() {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.NodeDeviceID = fx::kNodeID;
    return meta;
  }
  // The order's journal: "<event type>#<revision>/<previous>@<command id>" in journal order.
  std::vector<std::string> Journal(const std::string& edge_order_id) {
    // Joins the events in SQL and splits them again here. A first event has no previous revision
    // and shows a dash, so an opening reads like DeliveryManualOpened#1/-@cmd-create-1.
    std::vector<std::string> out;
    const std::string rows = db_.NullableText(
        "SELECT group_concat(event_type || '#' || json_extract(payload_json, '$.payload.data.revision') || '/' || "
        "IFNULL(json_extract(payload_json, '$.payload.data.previous_revision'), '-') || '@' || command_id, ' ') "
        "FROM (SELECT * FROM local_event_log WHERE aggregate_type = 'DeliveryOrder' AND aggregate_id = ? "
        "ORDER BY producer_sequence)",
        {edge_order_id});
    std::string token;
    // The added blank closes the last token; without it the newest event would be lost.
    for (char c : rows + " ") {
      if (c != ' ') {
        token += c;
      } else if (!token.empty()) {
        out.push_back(token);
        token.clear();
      }
    }
    return out;
  }
  // Reads the newest event whatever its type. After a checkpoint has been emitted that is the
  // checkpoint, so a test that needs the last change has to read it before running a batch.
  json::Json LastData(const std::string& edge_order_id) {
    return json::Json::parse(db_.Text("SELECT json_extract(payload_json, '$.payload.data') FROM local_event_log "
                                      "WHERE aggregate_id = ? ORDER BY producer_sequence DESC LIMIT 1",
                                      {edge_order_id}));
  }
  // One sum over six tables that a creation writes to. Comparing it before and after a call shows
  // whether a refusal or a replay left a row behind.
  std::int64_t Rows() {
    return db_.Count(
        "SELECT (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM fulfillments) + "
        "(SELECT COUNT(*) FROM fulfillment_events) + (SELECT COUNT(*) FROM local_event_log) + "
        "(SELECT COUNT(*) FROM delivery_manual_projection_state) + (SELECT COUNT(*) FROM order_lines)");
  }

  // Declaration order counts: tx_ is initialised from db_, and members are destroyed in reverse,
  // so the database outlives the services and repositories that use it.
  testkit::MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<idgen::Generator> ids_ = std::make_shared<idgen::UUIDGenerator>();
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<posstore::Repository> repo_;
  std::shared_ptr<composition::Deps> deps_;
  std::shared_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// Follows one command through creation, repetition and resolve. The opening is revision 1 without
// lines, each of the two lines adds a change that names its predecessor, and the state row ends at
// revision 3.
TEST_F(ManualOrdersTest, CreationJournalsTheOpeningThenOneChangePerLineAndReplaysWithoutWriting) {
  CreateManualDeliveryOrderCommand cmd = fx::ManualOrderCommand("cmd-create-1", "delivery", 2);
  cmd.ReadyAt = kNow + 5h;  // sent with ASAP: ignored
  auto created = Create(cmd);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->Replayed);
  const order::Order& o = created->Order;
  const Fulfillment& f = created->Fulfillment;
  EXPECT_EQ(o.Lines.size(), 2u);
  EXPECT_EQ(f.Origin, kOriginManual);
  EXPECT_EQ(f.ReadyAt, kNow + 20min) << "ASAP: now + pickup preparation minutes";
  ASSERT_TRUE(f.Number);
  EXPECT_EQ(f.Number->Display, "D-0001");
  EXPECT_EQ(f.State, kStatePreparing) << "release time is now";

  const std::vector<std::string> journal = Journal(o.EdgeOrderID);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], "DeliveryManualOpened#1/-@cmd-create-1");
  // The prefix of 24 characters covers the event name and revision, the next two the previous
  // revision. The command id behind the @ is generated, so it cannot be compared with a fixed
  // text.
  EXPECT_EQ(journal[1].substr(0, 24), "DeliveryManualChanged#2/");
  EXPECT_EQ(journal[1].substr(24, 2), "1@");
  EXPECT_EQ(journal[2].substr(0, 26), "DeliveryManualChanged#3/2@");
  EXPECT_NE(journal[1], journal[2]) << "each line under its own command id";
  EXPECT_EQ(db_.Count("SELECT revision FROM delivery_manual_projection_state WHERE order_id = ?", {o.ID}), 3);
  json::Json last = LastData(o.EdgeOrderID);
  EXPECT_EQ(last["settlement_children"], json::Json::array());
  EXPECT_EQ(last["cancel_reason_code"], "");
  // 300 + 150 = 450, and 10 % on top is 45, which makes 495; the order and the pricing part have
  // to agree on it.
  EXPECT_EQ(last["order"]["total"], 495) << "lines of 300 and 150 with 10 % VAT added";
  EXPECT_EQ(last["pricing"]["grand_total_minor"], 495);
  EXPECT_EQ(last["order_id"], o.EdgeOrderID);

  // The same command again, even with other lines: the first order, nothing written.
  const std::int64_t before = Rows();
  // The repeated command now has one line instead of two, yet it still has to return the first
  // order.
  cmd.Lines.resize(1);
  auto again = Create(cmd);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Replayed);
  EXPECT_EQ(again->Order.ID, o.ID);
  EXPECT_EQ(again->Fulfillment.ID, f.ID);
  EXPECT_EQ(Rows(), before);
  auto resolved = service_->ResolveManualDeliveryOrderAsOperator(ctx_, Operator(), " cmd-create-1 ");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->Replayed);
  EXPECT_EQ(resolved->Order.ID, o.ID);
}

// Eight threads send the same command id. Lookup and creation run in one transaction, so one
// thread finds no event and creates, while the other seven find its event and replay. A call that
// loses the race may not answer with an error.
TEST_F(ManualOrdersTest, ParallelCreationsOfOneCommandMakeOneOrder) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, replayed{0}, failed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = Create(fx::ManualOrderCommand("cmd-parallel", "pickup", 1));
      if (!r) {
        ++failed;
      } else if (r->Replayed) {
        ++replayed;
      } else {
        ++created;
      }
    });
  }
  // Joining comes before the counters are read, and also before they go out of scope, as the
  // threads hold references to them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(replayed.load(), 7);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM fulfillments"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'DeliveryManualOpened'"), 1);
}

// The second of two lines names a missing menu item, so the failure comes after the order, number,
// event, opening and first line were written. The unchanged sum shows that they went back
// together.
TEST_F(ManualOrdersTest, AFailingLineLeavesNothingOfTheCreation) {
  const std::int64_t before = Rows();
  CreateManualDeliveryOrderCommand cmd = fx::ManualOrderCommand("cmd-create-bad", "pickup", 2);
  cmd.Lines[1].MenuItemID = "mi-missing";
  auto created = Create(cmd);
  ASSERT_FALSE(created);
  EXPECT_EQ(Rows(), before);
  // The number sequence is not part of the sum, so it is checked by itself: still at 1, it will
  // give the next order the number this one had taken.
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks"), 1) << "the number is not spent";
}

// Each case starts from an otherwise acceptable delivery command and breaks it through edit, or
// breaks the site through sql. Both the kind and a part of the message are checked because several
// refusals share a kind.
TEST_F(ManualOrdersTest, CreationRefusals) {
  struct Case {
    std::string name;
    std::function<void(CreateManualDeliveryOrderCommand&)> edit;
    std::string sql;   // run before the command
    std::string undo;  // and after it
    const ErrorKind* kind;
    std::string message;  // a part of it
  };
  // 101 lines is one past the limit of 100, and they are copies of a valid line so that the count
  // alone decides. Where sql damages the site, undo restores it, since the cases share one
  // database and a later case must fail for its own reason.
  const std::vector<Case> cases = {
      {"101 lines", [](auto& c) { c.Lines.resize(101, c.Lines[0]); }, "", "", &kErrInvalidDomainOperation,
       "command_id and ready_at are required"},
      {"blank command id", [](auto& c) { c.CommandID = "  "; }, "", "", &kErrInvalidDomainOperation,
       "command_id and ready_at are required"},
      {"neither ASAP nor ready time", [](auto& c) { c.ASAP = false; }, "", "", &kErrInvalidDomainOperation,
       "command_id and ready_at are required"},
      {"cloud origin", [](auto& c) { c.Origin = "cloud_sync"; }, "", "", &kErrForbidden,
       "manual delivery order requires edge operator origin"},
      {"anonymous pickup with a guest profile",
       [](auto& c) {
         c.FulfillmentMode = "pickup";
         c.Recipient = Recipient{.DisplayName = "Guest", .ContactStatus = "not_provided"};
         c.GuestProfileID = "gp-1";
       },
       "", "", &kErrInvalidDomainOperation, "anonymous pickup cannot have a guest profile"},
      {"ASAP without pickup minutes", nullptr,
       "UPDATE restaurant_delivery_settings SET ordering_json = json_remove(ordering_json, "
       "'$.pickup_preparation_minutes')",
       "UPDATE restaurant_delivery_settings SET ordering_json = json_set(ordering_json, "
       "'$.pickup_preparation_minutes', 20)",
       &kErrDeliveryOrderingUnavailable, "delivery ordering is unavailable"},
      {"settings not published", nullptr, "DELETE FROM restaurant_delivery_settings", fx::PublishedSettingsSQL(false),
       &kErrDeliveryOrderingUnavailable, "delivery configuration is not published"},
      {"no open shift", nullptr, "UPDATE shifts SET status = 'closed'", "UPDATE shifts SET status = 'open'",
       &kErrDomainInvariantViolation,
       "open employee shift is required to create order"},
      {"address without a country in a zone without one",
       [](auto& c) { c.Recipient.Address->CountryCode = ""; }, "", "", &kErrInvalidDomainOperation,
       "address country is required for this restaurant time zone"},
      {"ready time outside the schedule's range", [](auto& c) {
         // ASAP has to be off, otherwise the ready time would be ignored and the creation would
         // succeed. The time sent is 10:29, one minute before the fixed now.
         c.ASAP = false;
         c.ReadyAt = kNow - 1min;
       },
       "", "", &kErrDeliveryReadyAtExpired, "ready_at has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) db_.Exec(c.sql);
    const std::int64_t before = Rows();
    // The case name makes the command id unique, so no case can be answered as a replay.
    CreateManualDeliveryOrderCommand cmd = fx::ManualOrderCommand("cmd-" + c.name, "delivery", 1);
    if (c.edit) c.edit(cmd);
    auto created = Create(cmd);
    ASSERT_FALSE(created);
    EXPECT_TRUE(Is(created.error(), *c.kind)) << created.error().message();
    EXPECT_NE(created.error().message().find(c.message), std::string::npos) << created.error().message();
    EXPECT_EQ(Rows(), before);
    if (!c.undo.empty()) db_.Exec(c.undo);
  }
}

// Shows two uses of the restaurant's zone: it supplies a missing address country, and the ready
// time is turned into its offset before the schedule judges it. The command is not ASAP, so the
// sent ready time is used.
TEST_F(ManualOrdersTest, AddressCountryComesFromTheZoneAndReadyTimesAreTakenInTheRestaurantsOffset) {
  db_.Exec("UPDATE restaurants SET timezone = 'Europe/Moscow'");
  CreateManualDeliveryOrderCommand cmd = fx::ManualOrderCommand("cmd-msk", "delivery", 0, false);
  cmd.Recipient.Address->CountryCode = "";
  // 12:00 at -05:00 is 17:00 UTC, or 20:00 in Moscow; the stored ready time has to be that same
  // instant.
  cmd.ReadyAt = ParseRFC3339("2026-12-16T12:00:00-05:00").value();  // any offset: the instant counts
  auto created = Create(cmd);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Fulfillment.Recipient.Address->CountryCode, "RU");
  EXPECT_EQ(created->Fulfillment.ReadyAt, cmd.ReadyAt);
  EXPECT_EQ(Journal(created->Order.EdgeOrderID).size(), 1u) << "no lines: the opening only";
}

// The command id is looked up before the shift. With the shifts closed a repeated creation still
// succeeds, and an id that belongs to another order is answered as reused and not as a missing
// shift.
TEST_F(ManualOrdersTest, ReplayNeedsNoShiftButAnotherCommandsIdIsAConflict) {
  auto created = Create(fx::ManualOrderCommand("cmd-first", "pickup", 1));
  ASSERT_TRUE(created) << created.error().message();
  db_.Exec("UPDATE shifts SET status = 'closed'");
  auto replayed = Create(fx::ManualOrderCommand("cmd-first", "pickup", 1));
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(replayed->Replayed);

  // A provider order's acceptance under a command id.
  db_.Exec(fx::Uuidified(fx::OrderSQL("o-prov", "delivery") + fx::AcceptedIntakeSQL(fx::ProviderOrderID("o-prov"), "o-prov")));
  // The provider's fulfilment lies in the same restaurant and its event is an acceptance too, so
  // the origin is what tells it from a manual creation.
  Fulfillment provider = fx::FulfillmentRecord("f-prov", "o-prov", kOriginSystem, "delivery", kNow);
  provider.RestaurantID = fx::kRestaurantID;
  ASSERT_TRUE(repo_->CreateFulfillment(ctx_, provider));
  ASSERT_TRUE(repo_->CreateFulfillmentEvent(ctx_, FulfillmentEvent{.ID = "fe-prov", .FulfillmentID = "f-prov",
                                                                    .CommandID = "cmd-provider", .Action = "accept",
                                                                    .ToState = kStateScheduled, .Version = 1,
                                                                    .ActorType = kActorSystem, .OccurredAt = kNow}));
  auto reused = Create(fx::ManualOrderCommand("cmd-provider", "pickup", 1));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(Is(reused.error(), kErrIdempotencyKeyReused)) << reused.error().message();
  auto resolved = service_->ResolveManualDeliveryOrderAsOperator(ctx_, Operator(), "cmd-provider");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(Is(resolved.error(), kErrIdempotencyKeyReused));

  auto blank = service_->ResolveManualDeliveryOrderAsOperator(ctx_, Operator(), " ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(Is(blank.error(), kErrInvalidDomainOperation));
  // For an unknown id creation would go on and create, while resolve returns the not found error.
  auto unknown = service_->ResolveManualDeliveryOrderAsOperator(ctx_, Operator(), "cmd-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound));
}

// Covers three rules of the projection: a cancel is journalled with its reason, a change needs the
// opening in the journal, and a change under a foreign node id is refused.
TEST_F(ManualOrdersTest, ChangesNeedTheJournalledOpeningAndCarryTheCancelReason) {
  db_.Exec(fx::kCancelReasonsSQL);
  auto created = Create(fx::ManualOrderCommand("cmd-c", "delivery", 1));
  ASSERT_TRUE(created) << created.error().message();
  const order::Order& o = created->Order;

  FulfillmentActionCommand cancel;
  static_cast<shared::CommandMeta&>(cancel) = Operator();
  cancel.CommandID = "cmd-cancel";
  cancel.FulfillmentID = created->Fulfillment.ID;
  cancel.Action = "cancel";
  cancel.ExpectedVersion = created->Fulfillment.Version;
  cancel.ReasonCode = "guest_left";
  cancel.Reason = "changed their mind";
  auto cancelled = service_->ApplyFulfillmentActionAsOperator(ctx_, cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  json::Json last = LastData(o.EdgeOrderID);
  EXPECT_EQ(last["revision"], 3);
  EXPECT_EQ(last["previous_revision"], 2);
  EXPECT_EQ(last["cancel_reason_code"], "guest_left");
  EXPECT_EQ(last["cancel_reason_comment"], "changed their mind");
  EXPECT_EQ(last["fulfillment"]["state"], "cancelled");

  // Without its opening in the journal, an order is never changed.
  auto second = Create(fx::ManualOrderCommand("cmd-d", "delivery", 0));
  ASSERT_TRUE(second) << second.error().message();
  // With no lines, the opening is the one event of this order, journalled under the creation's
  // command id. Removing it leaves the order and its projection state in place.
  db_.Exec("DELETE FROM pos_sync_outbox WHERE command_id = 'cmd-d'; "
           "DELETE FROM local_event_log WHERE command_id = 'cmd-d'");
  const std::int64_t before = Rows();
  order::app::AddOrderLineCommand line;
  static_cast<shared::CommandMeta&>(line) = Operator();
  line.CommandID = "cmd-line-d";
  line.OrderID = second->Order.ID;
  line.MenuItemID = "mi-local";
  line.Quantity = 1;
  // The line itself has to go back too when its projection fails, which the sum shows because it
  // counts order_lines.
  auto added = deps_->Orders->AddOrderLine(ctx_, line);
  ASSERT_FALSE(added);
  EXPECT_TRUE(Is(added.error(), kErrDomainInvariantViolation)) << added.error().message();
  EXPECT_EQ(Rows(), before);

  // A change sent with another node's id is refused.
  auto hydrated = deps_->Orders->HydrateOrder(ctx_, o.ID);
  ASSERT_TRUE(hydrated);
  shared::CommandMeta other = Operator();
  other.NodeDeviceID = "0190f06e-0000-7000-8000-000000000099";
  // Calls the projection directly with the first order, whose opening is still in the journal, so
  // the refusal comes from the node id. Its error kind differs from the one for a missing opening.
  Status refused = tx_->WithinTx(ctx_, [&](const Context& c) {
    return deps_->ManualProjections->RecordManualChange(c, *hydrated, other, kNow);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
}

// The checks run first and the port answers last. The final case passes the checks and still
// fails, with the capability error, so each case expects an error and no written row.
TEST_F(ManualOrdersTest, CourierRequestsAreCheckedAndThenAnsweredAsUnavailable) {
  auto delivery_order = Create(fx::ManualOrderCommand("cmd-del", "delivery", 1));
  auto pickup_order = Create(fx::ManualOrderCommand("cmd-pick", "pickup", 1));
  ASSERT_TRUE(delivery_order && pickup_order);
  db_.Exec(fx::Uuidified(fx::OrderSQL("o-prov", "delivery") + fx::AcceptedIntakeSQL(fx::ProviderOrderID("o-prov"), "o-prov")));
  Fulfillment provider = fx::FulfillmentRecord("f-prov", "o-prov", kOriginSystem, "delivery", kNow);
  provider.RestaurantID = fx::kRestaurantID;
  ASSERT_TRUE(repo_->CreateFulfillment(ctx_, provider));
  // This fulfilment is manual and a delivery, as a courier request needs, so its restaurant is
  // what sets it apart. It is answered as not found and not as forbidden.
  db_.Exec(fx::Uuidified(fx::kOtherRestaurantSQL) + fx::OrderSQL("o-far", "delivery", "open", fx::kNodeID, "sale", "rest-2"));
  Fulfillment far = fx::FulfillmentRecord("f-far", "o-far", kOriginManual, "delivery", kNow);
  far.RestaurantID = "rest-2";
  ASSERT_TRUE(repo_->CreateFulfillment(ctx_, far));

  // The digit after the second hyphen gives the UUID version, 7 here. The version 4 case differs
  // from this id in that digit alone, and the upper case one only in the case of its letters.
  const std::string v7 = "01a280aa-85a3-7978-817a-ab7d0933f744";
  struct Case {
    std::string name, command_id, fulfillment_id, origin, sql;
    const ErrorKind* kind;
    std::string message;
  };
  const std::string manual = delivery_order->Fulfillment.ID;
  // The last two cases build on each other: one closes the shifts and the next opens them again,
  // so their order must be kept.
  const std::vector<Case> cases = {
      {"cloud origin", v7, manual, "cloud_sync", "", &kErrForbidden, "courier request requires edge operator origin"},
      {"blank id", " ", manual, "", "", &kErrInvalidDomainOperation, "courier intent_id must be UUIDv7"},
      {"upper case", "01A280AA-85A3-7978-817A-AB7D0933F744", manual, "", "", &kErrInvalidDomainOperation,
       "courier intent_id must be UUIDv7"},
      {"version 4", "01a280aa-85a3-4978-817a-ab7d0933f744", manual, "", "", &kErrInvalidDomainOperation,
       "courier intent_id must be UUIDv7"},
      {"another restaurant", v7, "f-far", "", "", &kErrNotFound, "not found"},
      {"provider order", v7, "f-prov", "", "", &kErrStateTransitionNotAllowed,
       "courier request requires a manual delivery order"},
      {"manual pickup", v7, pickup_order->Fulfillment.ID, "", "", &kErrStateTransitionNotAllowed,
       "courier request requires a manual delivery order"},
      {"no open shift", v7, manual, "", "UPDATE shifts SET status = 'closed'", &kErrDomainInvariantViolation,
       "open employee shift is required"},
      {"a valid request", v7, manual, "", "UPDATE shifts SET status = 'open'", &kErrCapabilityNotAvailable,
       "capability not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) db_.Exec(c.sql);
    const std::int64_t before = Rows();
    RequestCourierCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Operator();
    cmd.CommandID = c.command_id;
    cmd.Origin = c.origin;
    cmd.FulfillmentID = c.fulfillment_id;
    Status requested = service_->RequestCourierAsOperator(ctx_, cmd);
    ASSERT_FALSE(requested);
    EXPECT_TRUE(Is(requested.error(), *c.kind)) << requested.error().message();
    EXPECT_NE(requested.error().message().find(c.message), std::string::npos) << requested.error().message();
    EXPECT_EQ(Rows(), before);
  }
}

// The error of a call's result, if it failed.
template <class R>
std::optional<Error> ErrorOf(const R& result) {
  // Drops the value type, so calls with different results fit one function type in the table
  // below.
  if (result) return std::nullopt;
  return result.error();
}

// The operator keeps a permission that none of the listed calls asks for. The message has to name
// the missing permission, which also proves that the refusal came from the permission check and
// not from a later one.
TEST_F(ManualOrdersTest, EveryOperatorCallNeedsItsPermissionAndWritesNothingWithoutIt) {
  // Created while the permission is still there, so resolve has an order it could return and the
  // missing permission is the reason left for refusing it.
  ASSERT_TRUE(Create(fx::ManualOrderCommand("cmd-known", "pickup", 1)));
  db_.Exec(testkit::GrantSQL({"pos.order.view"}));
  const std::int64_t before = Rows();
  const struct {
    const char* call;
    std::function<std::optional<Error>()> run;
    const char* permission;
  } cases[] = {
      {"create", [&] { return ErrorOf(Create(fx::ManualOrderCommand("cmd-new", "pickup", 1))); }, "pos.delivery.create"},
      {"resolve", [&] { return ErrorOf(service_->ResolveManualDeliveryOrderAsOperator(ctx_, Operator(), "cmd-known")); },
       "pos.delivery.create"},
      {"checkpoints", [&] { return ErrorOf(service_->ListManualCurrentCheckpointsAsOperator(ctx_, 50, "", Operator())); },
       "pos.delivery.manage"},
      {"transfer evidence",
       [&] { return ErrorOf(service_->ListManualTransferReconciliationAsOperator(ctx_, 50, "", Operator())); },
       "pos.delivery.manage"},
      {"worklist", [&] { return ErrorOf(service_->ListWorklistAsOperator(ctx_, Operator(), WorklistQuery{})); },
       "pos.delivery.manage"},
      {"settings", [&] { return ErrorOf(service_->GetSettingsAsOperator(ctx_, Operator())); }, "pos.delivery.manage"},
  };
  for (const auto& c : cases) {
    std::optional<Error> err = c.run();
    ASSERT_TRUE(err) << c.call;
    EXPECT_TRUE(Is(*err, kErrForbidden)) << c.call << ": " << err->message();
    EXPECT_NE(err->message().find(std::string("permission ") + c.permission + " is required"), std::string::npos)
        << c.call << ": " << err->message();
  }
  EXPECT_EQ(Rows(), before);
}

// Reads the view three times over a changing site: published, then with a lapsed override and an
// unknown zone, then without an ordering document. None of these states may fail the call.
TEST_F(ManualOrdersTest, SettingsViewShowsWhatIsPublishedTheNumberingAndTheOverride) {
  auto view = service_->GetSettingsAsOperator(ctx_, Operator());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->Revision, 1);
  EXPECT_TRUE(view->Published);
  EXPECT_TRUE(view->OrderingEnabled);
  EXPECT_EQ(view->FulfillmentModes, (std::vector<std::string>{"delivery", "pickup"}));
  EXPECT_EQ(view->PickupPreparationMinutes, 20);
  EXPECT_EQ(view->Numbering, (NumberingStatus{.Available = true, .Remaining = 999, .Period = ""}));
  EXPECT_FALSE(view->PrepOverride);
  EXPECT_EQ(view->ServerNow, kNow);

  // A lapsed override is shown with no extra minutes in force; a zone that does not resolve leaves
  // the numbering unavailable and the view standing.
  db_.Exec(std::string("INSERT INTO delivery_prep_override (restaurant_id, node_device_id, change_id, version, "
                       "extra_minutes, set_at, expires_at, employee_id, reason) VALUES ('") +
           fx::kRestaurantID + "', '" + fx::kNodeID +
           "', 'chg-1', 1, 15, '2026-12-16T09:00:00.000000000Z', '2026-12-16T10:00:00.000000000Z', 'emp-1', 'rush');"
           "UPDATE restaurants SET timezone = 'Mars/Olympus'");
  view = service_->GetSettingsAsOperator(ctx_, Operator());
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_TRUE(view->PrepOverride);
  EXPECT_EQ(view->PrepOverride->ExtraMinutes, 15);
  // The override ended at 10:00 and the clock stands at 10:30, so its 15 minutes are reported but
  // not added.
  EXPECT_EQ(view->PreparationExtraMinutes, 0);
  // An unknown zone stops a creation with an error, but here it merely empties the numbering.
  EXPECT_EQ(view->Numbering, NumberingStatus{});

  // Settings with a revision but no ordering document are not published and show none of it.
  db_.Exec("UPDATE restaurant_delivery_settings SET ordering_json = NULL");
  view = service_->GetSettingsAsOperator(ctx_, Operator());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE(view->Published);
  EXPECT_FALSE(view->OrderingEnabled);
  EXPECT_TRUE(view->FulfillmentModes.empty());
  EXPECT_FALSE(view->PickupPreparationMinutes);
  // Checked on the encoded text because the form matters there: a missing alert value is written
  // as null, while an empty list of modes is an empty array.
  const json::Json doc = json::Json::parse(json::EncodeText(*view));
  EXPECT_TRUE(doc["alerts"]["alert_intake_wait_warn_minutes"].is_null());
  EXPECT_EQ(doc["fulfillment_modes"], json::Json::array());
}

// ---------------------------------------------------------------------------------------------
// current checkpoints

class ManualCheckpointsTest : public ManualOrdersTest {
 protected:
  // A manual order of one line whose only guest is transferred for payment, which closes it.
  order::Order Settled(const std::string& command_id, const std::string& mode = "delivery") {
    // A gtest ASSERT needs a void function, so this helper uses EXPECT and goes on after a failed
    // step.
    auto created = Create(fx::ManualOrderCommand(command_id, mode, 1));
    EXPECT_TRUE(created) << created.error().message();
    order::app::PreviewGuestTransferCommand preview_cmd;
    static_cast<shared::CommandMeta&>(preview_cmd) = Operator();
    preview_cmd.SourceOrderID = created->Order.ID;
    preview_cmd.GuestID = created->Order.Guests.at(0).ID;
    auto preview = deps_->Orders->PreviewGuestTransfer(ctx_, preview_cmd);
    EXPECT_TRUE(preview) << preview.error().message();
    order::app::TransferGuestForPaymentCommand transfer;
    static_cast<shared::CommandMeta&>(transfer) = Operator();
    transfer.CommandID = "transfer-" + command_id;
    transfer.SourceOrderID = created->Order.ID;
    transfer.GuestID = preview_cmd.GuestID;
    // Version and hash come from the preview, which binds the transfer to the state that was
    // previewed.
    transfer.ExpectedVersion = preview->SourceVersion;
    transfer.PreviewHash = preview->PreviewHash;
    auto moved = deps_->Orders->TransferGuestForPayment(ctx_, transfer);
    EXPECT_TRUE(moved) << moved.error().message();
    return moved->SourceOrder;
  }
  // Dereferences without a check, so the order must have a job already; Settled leaves one behind.
  ManualCurrentCheckpointJob Job(const order::Order& o) {
    return *repo_->GetManualCurrentCheckpointState(ctx_, o.RestaurantID, o.ID);
  }
  std::vector<json::Json> Checkpoints(const std::string& edge_order_id) {
    std::vector<json::Json> out;
    const std::string rows = db_.NullableText(
        "SELECT json_group_array(json(json_extract(payload_json, '$.payload.data'))) FROM (SELECT * FROM "
        "local_event_log WHERE event_type = 'DeliveryManualCurrentCheckpointed' AND aggregate_id = ? "
        "ORDER BY producer_sequence)",
        {edge_order_id});
    for (const json::Json& one : json::Json::parse(rows)) out.push_back(one);
    return out;
  }
  Status Enqueue(const order::Order& o, const std::string& trigger) {
    return tx_->WithinTx(ctx_, [&](const Context& c) {
      return repo_->EnqueueManualCurrentCheckpoint(c, o.ID, trigger, kNow + 1min);
    });
  }
};

// Follows one job through two rounds: pending, emitted, queued again by a new trigger, emitted
// again. QueueGeneration counts the queueings and CheckpointRevision the emitted checkpoints, so
// between the rounds they stand at 2 and 1.
TEST_F(ManualCheckpointsTest, TheLastTransferQueuesAJobThatTheBatchEmitsAndNewTriggersReQueue) {
  const order::Order source = Settled("cmd-s1");
  EXPECT_EQ(source.CloseReason, order::kCloseReasonAllGuestsTransferred);
  ManualCurrentCheckpointJob job = Job(source);
  EXPECT_EQ(job.Status, kCheckpointPending);
  EXPECT_EQ(job.QueueGeneration, 1);
  EXPECT_EQ(job.CheckpointRevision, 0);
  // Read before the batch runs, as the checkpoint will be the newest event of the same order
  // afterwards.
  json::Json change = LastData(source.EdgeOrderID);
  EXPECT_EQ(change["order"]["status"], "closed");
  EXPECT_EQ(change["settlement_children"].size(), 1u);

  CheckpointBatchReport report = deps_->ManualCheckpoints->RunBatch(ctx_, 25);
  EXPECT_FALSE(report.Err) << report.Err->message();
  EXPECT_EQ(report.Count, 1);
  std::vector<json::Json> emitted = Checkpoints(source.EdgeOrderID);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["checkpoint_revision"], 1);
  EXPECT_EQ(emitted[0]["previous_checkpoint_revision"], 0);
  EXPECT_EQ(emitted[0]["snapshot_scope"], "current_only");
  EXPECT_EQ(emitted[0]["source_order_id"], source.ID);
  EXPECT_EQ(emitted[0]["based_on_manual_revision"], change["revision"]);
  EXPECT_EQ(emitted[0]["settlement_children"].size(), 1u);
  job = Job(source);
  EXPECT_EQ(job.Status, kCheckpointEmitted);
  EXPECT_EQ(job.CheckpointRevision, 1);
  ASSERT_TRUE(job.CapturedAt);

  // The same trigger again changes nothing; a child's check closing re-queues under its command.
  ASSERT_TRUE(Enqueue(source, job.QueueGeneration == 1 ? "transfer-cmd-s1" : ""));
  // The whole job is compared, so a repeated trigger may not change the status or the generation
  // either.
  EXPECT_EQ(Job(source), job);
  EXPECT_EQ(deps_->ManualCheckpoints->RunBatch(ctx_, 25).Count, 0);
  shared::CommandMeta pay = Operator();
  pay.CommandID = "cmd-pay-child";
  // The settled child is found through the source's change event. The close is recorded for the
  // child, yet it is the source's job that is queued again.
  const std::string child = change["settlement_children"][0]["order"]["id"];
  ASSERT_TRUE(tx_->WithinTx(ctx_, [&](const Context& c) {
    return deps_->ManualProjections->RecordManualChildFinancialClose(c, child, pay, kNow + 2min);
  }));
  job = Job(source);
  EXPECT_EQ(job.Status, kCheckpointPending);
  EXPECT_EQ(job.QueueGeneration, 2);
  EXPECT_EQ(job.CheckpointRevision, 1) << "revisions survive re-queueing";
  EXPECT_EQ(deps_->ManualCheckpoints->RunBatch(ctx_, 25).Count, 1);
  emitted = Checkpoints(source.EdgeOrderID);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1]["checkpoint_revision"], 2);
  EXPECT_EQ(emitted[1]["previous_checkpoint_revision"], 1);
}

// Three jobs in one batch meet three fates: one fails with an error and stays pending, one is
// parked as a gap, one is emitted. The error is reported but does not undo the work on the others.
TEST_F(ManualCheckpointsTest, AnUnprovableSnapshotIsParkedAndABrokenJobHoldsBackNoOther) {
  const order::Order broken = Settled("cmd-b1");
  const order::Order lost = Settled("cmd-b2");
  const order::Order fine = Settled("cmd-b3");
  // For a batch that goes by ascending id, the broken job has to lie before the fine one,
  // otherwise its error could not show that the rest still runs.
  ASSERT_LT(broken.ID, fine.ID);
  // A settlement child of another mode than its source: an error that is none of the three outcomes.
  db_.Exec("UPDATE orders SET fulfillment_mode = 'pickup' WHERE source_order_id = ?", {broken.ID});
  // A projection row gone: the snapshot cannot be proven.
  db_.Exec("DELETE FROM delivery_manual_projection_state WHERE order_id = ?", {lost.ID});

  const std::int64_t events = db_.Count("SELECT COUNT(*) FROM local_event_log");
  CheckpointBatchReport report = deps_->ManualCheckpoints->RunBatch(ctx_, 25);
  ASSERT_TRUE(report.Err);
  EXPECT_TRUE(Is(*report.Err, kErrDomainInvariantViolation)) << report.Err->message();
  EXPECT_EQ(report.Count, 2) << "the gap parked and the fine one emitted";
  EXPECT_EQ(Job(broken).Status, kCheckpointPending);
  EXPECT_EQ(Job(lost).Status, kCheckpointGap);
  EXPECT_EQ(Job(lost).SafeReasonCode, "snapshot_unproven");
  EXPECT_EQ(Job(lost).CheckpointRevision, 0);
  EXPECT_EQ(Job(fine).Status, kCheckpointEmitted);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), events + 1);

  // Limits of 0 and 26 are refused, where 25 was accepted above.
  for (int limit : {0, 26}) {
    CheckpointBatchReport refused = deps_->ManualCheckpoints->RunBatch(ctx_, limit);
    ASSERT_TRUE(refused.Err);
    EXPECT_TRUE(Is(*refused.Err, kErrInvalidDomainOperation));
  }

  // The operators' listing: the restaurant's jobs by source order id, paged by the last id.
  auto page = service_->ListManualCurrentCheckpointsAsOperator(ctx_, 2, "", Operator());
  // Three jobs with a page of two give two and then one. The listing covers them whatever their
  // status: pending, gap or emitted.
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->NextCursor, page->Items[1].SourceOrderID);
  auto rest = service_->ListManualCurrentCheckpointsAsOperator(ctx_, 2, page->NextCursor, Operator());
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_EQ(rest->Items.size(), 1u);
  EXPECT_EQ(rest->NextCursor, "");
  auto whole = service_->ListManualCurrentCheckpointsAsOperator(ctx_, 3, "", Operator());
  ASSERT_TRUE(whole);
  // The cursor stands for a further row, unlike in the worklist, where a full page carries one
  // even if nothing follows.
  EXPECT_EQ(whole->NextCursor, "") << "a page of exactly the limit has no cursor";
  // Limits of 0 and 101 are refused and not adjusted. The cursor must be a bare UUIDv7: a leading
  // blank spoils even a real id, and the last one fails by its version digit.
  for (auto [limit, cursor] : std::vector<std::pair<int, std::string>>{
           {0, ""}, {101, ""}, {10, "abc"}, {10, " " + broken.ID}, {10, "01a280aa-85a3-4978-817a-ab7d0933f744"}}) {
    auto bad = service_->ListManualCurrentCheckpointsAsOperator(ctx_, limit, cursor, Operator());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), kErrInvalidDomainOperation));
  }
}

// The real child and 1000 copies make 1001. Too many children end in a blocked state with a
// reason, nothing is emitted and the revision stays at 0.
TEST_F(ManualCheckpointsTest, MoreThanAThousandChildrenAreBlockedAsOversize) {
  const order::Order source = Settled("cmd-big", "pickup");
  // The real child is the template for the copies, which get suffixes from -1 to -1000 to keep
  // their ids distinct.
  const std::string child = db_.Text("SELECT child_order_id FROM order_guest_transfers WHERE source_order_id = ?",
                                     {source.ID});
  // 1000 more children: copies of the real one with their own transfers.
  db_.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, opened_at, "
      "created_at, updated_at, fulfillment_mode, purpose, source_order_id, currency_code, visit_id) "
      "SELECT o.id || '-' || i, o.edge_order_id || '-' || i, o.restaurant_id, o.device_id, o.status, '', 1, "
      "o.opened_at, o.created_at, o.updated_at, o.fulfillment_mode, o.purpose, o.source_order_id, o.currency_code, "
      "o.id || '-' || i FROM orders o, n WHERE o.id = ?;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO order_guest_transfers (command_id, restaurant_id, source_order_id, child_order_id, guest_id, "
      "payload_hash, preview_hash, source_version, split_mode, settings_revision, tax_delta_minor, source_closed, "
      "allocation_snapshot, actor_employee_id, created_at) "
      "SELECT t.command_id || '-' || i, t.restaurant_id, t.source_order_id, t.child_order_id || '-' || i, t.guest_id, "
      "t.payload_hash, t.preview_hash, t.source_version, t.split_mode, t.settings_revision, t.tax_delta_minor, 0, "
      "t.allocation_snapshot, t.actor_employee_id, t.created_at FROM order_guest_transfers t, n "
      "WHERE t.child_order_id = ?",
      {child, child});
  const std::int64_t events = db_.Count("SELECT COUNT(*) FROM local_event_log");
  CheckpointBatchReport report = deps_->ManualCheckpoints->RunBatch(ctx_, 25);
  EXPECT_FALSE(report.Err) << report.Err->message();
  // The blocked job counts as handled, though no event is written for it.
  EXPECT_EQ(report.Count, 1);
  const ManualCurrentCheckpointJob job = Job(source);
  EXPECT_EQ(job.Status, kCheckpointBlockedOversize);
  EXPECT_EQ(job.SafeReasonCode, "checkpoint_payload_too_large");
  EXPECT_EQ(job.CheckpointRevision, 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), events);
}

// Each settled order is listed with two separate proofs, one for the transfer snapshot and one for
// the opening event. Damaging a different one in each order shows that they are judged apart.
TEST_F(ManualCheckpointsTest, TransferEvidenceIsProvenUntilAByteChangesAndPagesWithoutLoss) {
  const order::Order first = Settled("cmd-r1");
  const order::Order second = Settled("cmd-r2", "pickup");
  const auto list = [&](int limit, const std::string& cursor) {
    return service_->ListManualTransferReconciliationAsOperator(ctx_, limit, cursor, Operator());
  };
  // Here a limit of 0 is accepted and returns both rows, while the checkpoint listing refuses it.
  auto page = list(0, "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 2u);
  for (const ManualTransferReconciliation& item : page->Items) {
    EXPECT_EQ(item.TransferSnapshotState, kSnapshotProven) << item.SourceOrderID;
    EXPECT_EQ(item.InitialOpenState, kOpenEventProven) << item.SourceOrderID;
    EXPECT_EQ(item.SettlementChildCount, 1);
  }
  EXPECT_EQ(page->NextCursor, "");

  // One byte of the closing change's payload, and the opening bound to another command id.
  db_.Exec("UPDATE local_event_log SET payload_json = replace(payload_json, '\"status\":\"closed\"', "
           "'\"status\":\"closeD\"') WHERE command_id = 'transfer-cmd-r1' AND event_type = 'DeliveryManualChanged'");
  // The opening stays in the journal under cmd-r2, but the fulfilment event no longer carries that
  // id, so the opening counts as missing while the transfer snapshot remains proven.
  db_.Exec("UPDATE fulfillment_events SET command_id = 'cmd-elsewhere' WHERE command_id = 'cmd-r2'");
  // Both transfers at the same instant: ordered by command id, paged without loss.
  db_.Exec("UPDATE order_guest_transfers SET created_at = '2026-12-16T10:30:00Z'");
  std::vector<ManualTransferReconciliation> seen;
  std::string cursor;
  // Two rows need at most three pages of one; the bound keeps a cursor that does not end from
  // hanging the test.
  for (int i = 0; i < 3; ++i) {
    auto p = list(1, cursor);
    ASSERT_TRUE(p) << p.error().message();
    for (const auto& item : p->Items) seen.push_back(item);
    cursor = p->NextCursor;
    if (cursor.empty()) break;
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].TransferCommandID, "transfer-cmd-r2") << "command ids descending";
  EXPECT_EQ(seen[0].TransferSnapshotState, kSnapshotProven);
  EXPECT_EQ(seen[0].InitialOpenState, kOpenEventMissing);
  EXPECT_EQ(seen[1].SourceOrderID, first.ID);
  EXPECT_EQ(seen[1].TransferSnapshotState, kSnapshotUnproven);
  EXPECT_EQ(seen[1].InitialOpenState, kOpenEventProven);
  (void)second;

  // Builds cursors in the proper encoding, so that the first three below are refused for what they
  // hold: each has one value that an acceptable cursor could not have. The other two are one byte
  // past 4096 and not base64.
  const auto cursor_of = [](const std::string& text) { return cryptotext::Base64URLEncode(text); };
  const std::string r = fx::kRestaurantID;
  for (const std::string& bad :
       {cursor_of(R"({"v":1,"r":"0190f072-0000-7000-8000-000000000002","at":"2026-12-16T10:30:00Z","c":"x"})"),
        cursor_of(R"({"v":2,"r":")" + r + R"(","at":"2026-12-16T10:30:00Z","c":"x"})"),
        cursor_of(R"({"v":1,"r":")" + r + R"(","at":"yesterday","c":"x"})"), std::string(4097, 'A'),
        std::string("*not base64*")}) {
    auto refused = list(10, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  }
}

// ---------------------------------------------------------------------------------------------
// the worklist

TEST(WorklistQueryTest, NormalizesOrRefuses) {
  // The entries are split at commas, trimmed, and freed of blanks and repeats in the order of
  // first appearance, which leaves ready, preparing and problem. A limit of 0 becomes 30, and 500
  // is cut to 100.
  WorklistQuery q{.States = {"ready, preparing,ready", ",,", " problem "}, .Mode = " pickup ", .Limit = 0};
  ASSERT_TRUE(q.Normalize());
  EXPECT_EQ(q.States, (std::vector<std::string>{"ready", "preparing", "problem"}));
  EXPECT_EQ(q.Mode, "pickup");
  EXPECT_EQ(q.Limit, 30);
  WorklistQuery big{.Limit = 500};
  ASSERT_TRUE(big.Normalize());
  EXPECT_EQ(big.Limit, 100);
  WorklistQuery one_day{.DateTo = "2026-12-16"};
  EXPECT_TRUE(one_day.Normalize());

  struct Case {
    WorklistQuery query;
    std::string message;
  };
  // The kind is not trimmed, so a leading blank makes it unknown, whereas the mode above lost its
  // blanks. State names are case-sensitive, 101 letters are one too many, and 30 February fails
  // although it has the right form.
  const std::vector<Case> cases = {
      {{.States = {"Ready"}}, "worklist state is unknown"},
      {{.Mode = "boat"}, "worklist mode is unknown"},
      {{.Kind = " intake"}, "worklist kind is unknown"},
      {{.Query = std::string(101, 'a')}, "worklist query is too long"},
      {{.DateFrom = "2026-02-30"}, "worklist date must use YYYY-MM-DD"},
      {{.DateFrom = "2026-12-17", .DateTo = "2026-12-16"}, "worklist date range is reversed"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.message);
    Status s = c.query.Normalize();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "invalid domain operation: " + c.message);
  }
  // 100 Cyrillic letters are 200 bytes and still fit.
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "я";
  WorklistQuery long_text{.Query = cyrillic};
  EXPECT_TRUE(long_text.Normalize());
}

TEST(WorklistCursorTest, RoundTripsAndRefusesWhatDoesNotDecode) {
  const WorklistCursor c{.Group = 3, .Sort = -1781600000, .ID = "f-1"};
  auto parsed = ParseWorklistCursor(c.Encode());
  // There are two layers: the result tells whether the text could be read, the optional inside it
  // whether there was a cursor. An empty text is therefore a success without a cursor.
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ(**parsed, c);
  EXPECT_FALSE(*ParseWorklistCursor(""));
  // A well-formed cursor is still refused past 4096 bytes, and read up to them.
  const std::string longest = WorklistCursor{.ID = std::string(3050, 'x')}.Encode();
  ASSERT_LE(longest.size(), 4096u);
  EXPECT_TRUE(ParseWorklistCursor(longest));
  const std::string too_long = WorklistCursor{.ID = std::string(3075, 'x')}.Encode();
  ASSERT_GT(too_long.size(), 4096u);
  // Text that is not base64, an object with members left out, an array, and a cursor past the
  // bound share one message.
  for (const std::string& bad : {std::string("!!"), cryptotext::Base64URLEncode("{\"g\":1}"), cryptotext::Base64URLEncode("[1]"), too_long}) {
    auto refused = ParseWorklistCursor(bad);
    ASSERT_FALSE(refused) << bad.size();
    EXPECT_EQ(refused.error().message(), "invalid domain operation: worklist cursor is invalid");
  }
}

TEST(WorklistTotalsTest, PaymentStateAndRemaining) {
  struct Case {
    std::string name;
    OrderPaymentFacts facts;
    std::optional<std::pair<std::int64_t, std::string>> calculated;
    std::optional<WorklistTotals> want;
  };
  // The calculated total is used when the payment facts hold none. Remaining is total less paid,
  // 500 - 200 = 300, but a compensated order has 0 left and not 400. A zero total stays unpaid,
  // and with neither source there are no totals.
  const std::vector<Case> cases = {
      {"calculated, unpaid", {}, std::pair<std::int64_t, std::string>{495, "RUB"},
       WorklistTotals{495, "RUB", 0, 495, "unpaid"}},
      {"no calculation", {}, std::nullopt, std::nullopt},
      {"paid check", {.HasTotal = true, .Currency = "RUB", .TotalMinor = 500, .PaidMinor = 500}, std::nullopt,
       WorklistTotals{500, "RUB", 500, 0, "paid"}},
      {"paid externally",
       {.HasTotal = true, .Currency = "RUB", .TotalMinor = 500, .PaidMinor = 500, .ExternalPaid = true}, std::nullopt,
       WorklistTotals{500, "RUB", 500, 0, "external"}},
      {"partial", {.HasTotal = true, .Currency = "RUB", .TotalMinor = 500, .PaidMinor = 200}, std::nullopt,
       WorklistTotals{500, "RUB", 200, 300, "partial"}},
      {"compensated", {.HasTotal = true, .Currency = "RUB", .TotalMinor = 500, .PaidMinor = 100, .Compensated = true},
       std::nullopt, WorklistTotals{500, "RUB", 100, 0, "compensated"}},
      {"zero total", {}, std::pair<std::int64_t, std::string>{0, "RUB"}, WorklistTotals{0, "RUB", 0, 0, "unpaid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worklistTotals(c.facts, c.calculated), c.want);
  }
}

// Adds the worklist call and a short form of a page, its display numbers in order, for comparing
// what was listed.
class WorklistTest : public ManualOrdersTest {
 protected:
  Result<WorklistPage> List(WorklistQuery q) { return service_->ListWorklistAsOperator(ctx_, Operator(), std::move(q)); }
  std::vector<std::string> Numbers(const WorklistPage& page) {
    std::vector<std::string> out;
    for (const WorklistItem& item : page.Items) out.push_back(item.Number.Display);
    return out;
  }
};

// Four delivery orders with the same ready time, the second of them with a problem, are listed,
// paged and searched. The revision marker has to differ after the creations and again after the
// problem.
TEST_F(WorklistTest, ListsPinsProblemsPagesByIdSearchesAndMovesItsMarker) {
  auto empty = service_->WorklistRevision(ctx_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "0.0.0.0.0.0.");

  db_.Exec(fx::kCancelReasonsSQL);
  std::vector<ManualDeliveryOrderResult> orders;
  for (int i = 0; i < 4; ++i) {
    CreateManualDeliveryOrderCommand cmd = fx::ManualOrderCommand("cmd-w" + std::to_string(i), "delivery", 2);
    // The fourth name holds a percent sign and an underscore, the wildcards of SQL LIKE, so the
    // searches below can show that they are matched as plain characters.
    if (i == 3) cmd.Recipient.DisplayName = "100%_Борис";
    auto created = Create(cmd);
    ASSERT_TRUE(created) << created.error().message();
    orders.push_back(*created);
  }
  const std::string marker = *service_->WorklistRevision(ctx_);
  EXPECT_NE(marker, *empty);
  // The second order gets a problem: pinned first, whatever the state filter.
  FulfillmentActionCommand problem;
  static_cast<shared::CommandMeta&>(problem) = Operator();
  problem.CommandID = "cmd-problem";
  problem.FulfillmentID = orders[1].Fulfillment.ID;
  problem.Action = "report_problem";
  problem.ExpectedVersion = orders[1].Fulfillment.Version;
  problem.ReasonCode = "kitchen_late";
  problem.StockDisposition = "no_write_off";
  problem.Reason = "oven down";
  ASSERT_TRUE(service_->ApplyFulfillmentActionAsOperator(ctx_, problem));
  EXPECT_NE(*service_->WorklistRevision(ctx_), marker) << "an action moves the marker";

  // No order is scheduled, since these ASAP orders begin as preparing. The one row returned is the
  // problem, which the filter does not hide.
  auto page = List({.States = {"scheduled"}});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_TRUE(page->Items[0].Pinned);
  ASSERT_TRUE(page->Items[0].Problem);
  EXPECT_EQ(page->Items[0].Problem->ReasonCode, "kitchen_late");

  page = List({});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 4u);
  EXPECT_EQ(page->Items[0].Number.Display, "D-0002");
  EXPECT_EQ(page->NextCursor, "") << "fewer rows than the limit";
  const WorklistItem& item = page->Items[1];
  EXPECT_FALSE(item.Pinned);
  EXPECT_EQ(item.Origin, "manual");
  EXPECT_EQ(item.Recipient.Name, "Анна Петрова");
  EXPECT_EQ(item.Recipient.Phone, "+7 (999) 123-45-67");
  EXPECT_EQ(item.Number.SourceName, "");
  ASSERT_TRUE(item.Totals);
  EXPECT_EQ(*item.Totals, (WorklistTotals{495, "RUB", 0, 495, "unpaid"}));
  EXPECT_EQ(item.Lines.Count, 2);
  ASSERT_EQ(item.Lines.Preview.size(), 2u);
  EXPECT_EQ(item.Lines.Preview[0].Name, "Local");
  EXPECT_EQ(page->Counters.Active, 4);
  EXPECT_EQ(page->Counters.ByState.at("problem"), 1);
  EXPECT_EQ(page->BusinessDate, "2026-12-16");

  // The same ready second throughout: paged by id, nothing lost or repeated.
  std::vector<std::string> seen;
  WorklistQuery q{.Limit = 1};
  // A page of one row is a full page and so carries a cursor, the fourth too; the fifth call comes
  // back empty and ends the loop.
  for (int i = 0; i < 5; ++i) {
    auto p = List(q);
    ASSERT_TRUE(p) << p.error().message();
    for (const std::string& n : Numbers(*p)) seen.push_back(n);
    if (p->NextCursor.empty()) break;
    q.Cursor = p->NextCursor;
  }
  EXPECT_EQ(seen, Numbers(*page));

  struct Search {
    std::string text;
    std::size_t found;
  };
  // The name matches without regard to case, also in Cyrillic, for the three orders that kept it.
  // The phone is found as written and in compact form in all four. The percent sign and underscore
  // match the fourth name alone, and x% finds nothing because it is taken literally. The order
  // number and a line's name are searched as well.
  for (const Search& s : std::vector<Search>{{"анна", 3},
                                             {"АННА", 3},
                                             {"аННа", 3},
                                             {"999) 123-45", 4},
                                             {"+79991234567", 4},
                                             {"%", 1},
                                             {"_Б", 1},
                                             {"0%_", 1},
                                             {"x%", 0},
                                             {"D-0003", 1},
                                             {"Side", 4}}) {
    SCOPED_TRACE(s.text);
    auto found = List({.Query = s.text});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Items.size(), s.found);
  }

  auto bad = List({.Cursor = std::string(4097, 'A')});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid domain operation: worklist cursor is invalid");
}

// Cancels one of two pickup orders and looks at what is listed by default, on request, by the
// state's name and by day.
TEST_F(WorklistTest, ClosedRowsNeedAskingAndAFullPageCarriesACursor) {
  db_.Exec(fx::kCancelReasonsSQL);
  auto first = Create(fx::ManualOrderCommand("cmd-x1", "pickup", 1));
  auto second = Create(fx::ManualOrderCommand("cmd-x2", "pickup", 1));
  ASSERT_TRUE(first && second);
  FulfillmentActionCommand cancel;
  static_cast<shared::CommandMeta&>(cancel) = Operator();
  cancel.CommandID = "cmd-x-cancel";
  cancel.FulfillmentID = first->Fulfillment.ID;
  cancel.Action = "cancel";
  cancel.ExpectedVersion = first->Fulfillment.Version;
  cancel.ReasonCode = "guest_left";
  ASSERT_TRUE(service_->ApplyFulfillmentActionAsOperator(ctx_, cancel));

  auto open = List({});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->Items.size(), 1u);
  EXPECT_EQ(open->Counters.ByState.at("cancelled"), 1) << "counted though not listed";
  auto with_closed = List({.IncludeClosed = true, .Limit = 2});
  ASSERT_TRUE(with_closed);
  ASSERT_EQ(with_closed->Items.size(), 2u);
  EXPECT_EQ(with_closed->Items[1].State, "cancelled");
  EXPECT_FALSE(with_closed->NextCursor.empty()) << "a full page has a cursor";
  // The page before was exactly full, so its cursor leads to an empty page, and that one ends the
  // paging.
  auto after = List({.IncludeClosed = true, .Cursor = with_closed->NextCursor, .Limit = 2});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Items.empty());
  EXPECT_EQ(after->NextCursor, "");
  auto named = List({.States = {"cancelled"}});
  ASSERT_TRUE(named);
  ASSERT_EQ(named->Items.size(), 1u) << "naming a closed state lists it without include_closed";
  // A start date alone stands for that single day; as an open range from the 15th it would include
  // the orders of the 16th.
  auto other_day = List({.DateFrom = "2026-12-15", .IncludeClosed = true});
  ASSERT_TRUE(other_day);
  EXPECT_TRUE(other_day->Items.empty()) << "the ready times lie on the 16th";
  // Manual orders are not of this kind, so the list is empty.
  auto intakes_only = List({.Kind = "intake"});
  ASSERT_TRUE(intakes_only);
  EXPECT_TRUE(intakes_only->Items.empty());
}

}  // namespace norva::delivery::app::manual_orders_test
