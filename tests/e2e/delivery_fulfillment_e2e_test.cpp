// Delivery fulfilments end to end over HTTP on the running back-end: the scheduler releases a due
// fulfilment to the kitchen, the operator moves it through ready, hand-over and completion, a provider
// fulfilment publishes its operator facts with every change, the views, the cancel-reason catalogue,
// the configuration and the preparation override answer; replays, refusals that write nothing, and
// parallel commands on one fulfilment. A process killed inside an action leaves every fulfilment at
// its old or its new version with exactly that version's events and provider projection. The site's
// ids are UUIDv7s and each provider fulfilment's order is journalled in the delivery inbox as an
// accepted one, so that the runtime's delivery projection follows its changes.

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/app/projection_sink.h"
#include "backend/delivery/app/service.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/delivery/testing/provider_projection_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"

namespace norva::edgeruntime::delivery_fulfillment_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fx = delivery::testing;

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The site with UUIDv7 ids, the paired node, the open shift, the operator's three delivery permissions
// and PIN, the published settings, the catalogue reasons and a second restaurant.
std::string SiteSQL() {
  return fx::Uuidified(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::kDiningSeedSQL +
                       testkit::GrantSQL({delivery::app::kPermissionManage, delivery::app::kPermissionCreate,
                                          delivery::app::kPermissionPrepOverride}) +
                       ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
                       fx::kPublishedSettingsSQL + fx::kCancelReasonsSQL + fx::kOtherRestaurantSQL);
}

// The provider order of the fulfilment of order "o-" + id.
std::string ProviderOrder(const std::string& id) { return fx::ProviderOrderID("o-" + id); }

class DeliveryFulfillmentEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The operator's headers and PIN login on the site's node.
  static httplib::Headers Operator(const std::string& session) {
    return {{"X-Node-Device-ID", fx::kNodeID},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", fx::kNodeID}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return Json::parse(r->body)["session"].value("id", "");
  }
  // The migrating run, the site and the given orders and fulfilments; the serving run is started
  // with the scheduler at one pass a second.
  void StartWith(const std::string& orders_sql, const std::vector<delivery::Fulfillment>& fulfillments) {
    ASSERT_NO_FATAL_FAILURE(Prepare(orders_sql, fulfillments));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // The same without the serving run.
  void Prepare(const std::string& orders_sql, const std::vector<delivery::Fulfillment>& fulfillments) {
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                         R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )"
                                         R"("POS_DELIVERY_SCHEDULER_INTERVAL": "1s"})");
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    ASSERT_NO_FATAL_FAILURE(ExecDb(SiteSQL() + orders_sql));
    ASSERT_NO_FATAL_FAILURE(Store(fulfillments));
  }
  // A manual fulfilment also gets its "accept" event and its order's journalled opening, as a
  // creation at the till leaves them: the manual projection changes no order without them.
  void Store(const std::vector<delivery::Fulfillment>& fulfillments) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto store = delivery::store::NewRepository(*db);
    delivery::store::InboxRepository inbox(*db);
    std::vector<posstore::Option> stores = order::app::OrderSiteStores(*db);
    stores.push_back(posstore::WithDeliveryRepository(store));
    auto repo = std::make_shared<posstore::Repository>(*db, stores);
    auto tx = std::make_shared<sqlite::TxManager>(*db);
    auto deps = composition::Build(repo, tx, std::make_shared<idgen::UUIDGenerator>(),
                                   std::make_shared<clock::SystemClock>(), {});
    for (const delivery::Fulfillment& f : fulfillments) {
      Status created = tx->WithinTx(ctx_, [&](const Context& c) -> Status {
        NORVA_TRY_VOID(store->CreateFulfillment(c, f));
        if (f.Origin != delivery::kOriginManual) return Ok();
        const std::string command = "accept-" + f.ID;
        NORVA_TRY_VOID(store->CreateFulfillmentEvent(
            c, delivery::FulfillmentEvent{.ID = "fe-" + f.ID, .FulfillmentID = f.ID, .CommandID = command,
                                          .Action = delivery::kActionAccept, .ToState = delivery::kStateScheduled,
                                          .Version = 1, .ActorType = delivery::kActorSystem,
                                          .OccurredAt = f.AcceptedAt}));
        NORVA_TRY(order::Order o, deps->Orders->HydrateOrder(c, f.OrderID));
        return deps->ManualProjections->RecordManualOpen(
            c, o, f,
            shared::CommandMeta{.CommandID = command, .NodeDeviceID = o.DeviceID, .DeviceID = o.DeviceID,
                                .Origin = shared::kOriginEdgeDevice},
            f.AcceptedAt);
      });
      ASSERT_TRUE(created) << f.ID << ": " << created.error().message();
      if (f.Origin != delivery::kOriginSystem) continue;
      Status journalled =
          fx::JournalAcceptedProviderOrder(ctx_, inbox, *tx, f, fx::ProviderEdgeOrderID(f.OrderID), fx::kNodeID,
                                           fx::kIntegrationID);
      ASSERT_TRUE(journalled) << f.ID << ": " << journalled.error().message();
    }
    (void)(*db)->Close();
  }

  // A fulfilment of a new delivery order "o-" + id of the restaurant; a provider one with its
  // accepted intake.
  static std::string OrderFor(const std::string& id, const std::string& origin,
                              const std::string& mode = delivery::kModeDelivery,
                              const std::string& restaurant = "rest-1") {
    std::string sql = fx::OrderSQL("o-" + id, mode, "open", "node-1", "sale", restaurant);
    if (origin == delivery::kOriginSystem) {
      sql += fx::AcceptedIntakeSQL(ProviderOrder(id), "o-" + id, mode) + "UPDATE orders SET edge_order_id = '" +
             fx::ProviderEdgeOrderID("o-" + id) + "' WHERE id = 'o-" + id + "';";
    }
    return fx::Uuidified(sql);
  }
  static delivery::Fulfillment Record(const std::string& id, const std::string& origin, const std::string& state,
                                      Time accepted, const std::string& mode = delivery::kModeDelivery) {
    return fx::FulfillmentRecord(id, "o-" + id, origin, mode, accepted, state, fx::kRestaurantID);
  }
  // The provider order's projection revisions, in order, as "revision:fulfilment state".
  std::string Projections(const std::string& id) {
    return TextDb("SELECT COALESCE(group_concat(r, ' '), '') FROM (SELECT edge_revision || ':' || "
                  "json_extract(projection_json, '$.fulfillment_state') AS r FROM delivery_projections "
                  "WHERE delivery_order_id = ? ORDER BY edge_revision)",
                  {ProviderOrder(id)});
  }

  // A POST of an action on the fulfilment; extra members are merged into the body.
  httplib::Result Act(const std::string& session, const std::string& fulfillment, const std::string& command,
                      const std::string& action, std::int64_t version, const Json& extra = Json::object()) {
    Json body = {{"command_id", command}, {"action", action}, {"expected_version", version}};
    body.update(extra);
    return Client().Post("/api/v1/delivery/fulfillments/" + fulfillment + "/actions", Operator(session), body.dump(),
                         "application/json");
  }

  std::int64_t Version(const std::string& fulfillment) {
    return CountDb("SELECT version FROM fulfillments WHERE id = ?", {fulfillment});
  }
  std::int64_t Events(const std::string& fulfillment) {
    return CountDb("SELECT COUNT(*) FROM fulfillment_events WHERE fulfillment_id = ?", {fulfillment});
  }
  std::int64_t Outbox(const std::string& type) {
    return CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ?", {type});
  }
  // Waits up to ten seconds for the fulfilment to reach the state.
  bool ReachesState(const std::string& fulfillment, const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      if (TextDb("SELECT state FROM fulfillments WHERE id = ?", {fulfillment}) == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(DeliveryFulfillmentEndToEndTest, ReleasedMovedThroughToCompletionAndViewed) {
  const Time now = Now();
  // Due now: ready twenty minutes after now, its twenty preparation minutes start now.
  delivery::Fulfillment due = Record("due", delivery::kOriginManual, delivery::kStateScheduled, now - 100min);
  ASSERT_LE(due.ReleaseAt, now);
  ASSERT_NO_FATAL_FAILURE(StartWith(
      OrderFor("due", delivery::kOriginManual) + OrderFor("prov", delivery::kOriginSystem) +
          OrderFor("later", delivery::kOriginManual),
      {due, Record("prov", delivery::kOriginSystem, delivery::kStatePreparing, now - 1h),
       Record("later", delivery::kOriginManual, delivery::kStateScheduled, now - 1h)}));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());

  // The scheduler's next pass releases the due one, and only that one.
  ASSERT_TRUE(ReachesState("due", delivery::kStatePreparing));
  EXPECT_EQ(Version("due"), 2);
  EXPECT_EQ(TextDb("SELECT actor_type || '/' || action FROM fulfillment_events WHERE fulfillment_id = 'due' AND "
                   "version = 2"),
            "schedule/release");
  EXPECT_FALSE(TextDb("SELECT released_at FROM fulfillments WHERE id = 'due'").empty());
  EXPECT_EQ(TextDb("SELECT state FROM fulfillments WHERE id = 'later'"), delivery::kStateScheduled);

  // Each action: 200, the version one up, one event more; the provider one also one outbox row of its
  // operator facts, the manual one none.
  for (const std::string id : {"due", "prov"}) {
    SCOPED_TRACE(id);
    std::int64_t version = Version(id);
    const std::int64_t events = Events(id);
    int step = 0;
    for (const std::string action :
         {delivery::kActionMarkReady, delivery::kActionHandOver, delivery::kActionComplete}) {
      Json done = Body(Act(session, id, "c-" + id + "-" + action, action, version), 200);
      EXPECT_EQ(done["fulfillment"]["version"], version + 1) << action;
      EXPECT_EQ(done["replayed"], false);
      version += 1;
      EXPECT_EQ(Events(id), events + ++step) << action;
    }
    EXPECT_EQ(TextDb("SELECT state FROM fulfillments WHERE id = ?", {id}), delivery::kStateCompleted);
  }
  EXPECT_EQ(Outbox(delivery::app::kEventOperatorFactsChanged), 3);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ? AND aggregate_id <> ?",
                    {delivery::app::kEventOperatorFactsChanged, ProviderOrder("prov")}),
            0);
  // The provider order's projection follows every change; the manual one has none.
  EXPECT_EQ(Projections("prov"), "1:preparing 2:ready 3:handed_over 4:completed");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id <> ?", {ProviderOrder("prov")}),
            0);
  // The envelope's data is the facts of the last change.
  Json facts = Json::parse(TextDb("SELECT payload_json FROM pos_sync_outbox WHERE command_type = ? ORDER BY "
                                  "producer_sequence DESC LIMIT 1",
                                  {delivery::app::kEventOperatorFactsChanged}))["payload"]["data"];
  EXPECT_EQ(facts["order_id"], ProviderOrder("prov"));
  EXPECT_EQ(facts["restaurant_id"], fx::kRestaurantID);
  EXPECT_EQ(facts["node_device_id"], fx::kNodeID);
  EXPECT_EQ(facts["version"], 4);
  EXPECT_EQ(facts["cancel_reason_code"], "");
  EXPECT_TRUE(facts.contains("accepted_at"));

  // The same command again: its answer replayed, no event more.
  Json again = Body(Act(session, "due", "c-due-complete", delivery::kActionComplete, 4), 200);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["fulfillment"]["version"], 5);
  EXPECT_EQ(Events("due"), 5) << "the seeded accept and four transitions";

  auto c = Client();
  Json view = Body(c.Get("/api/v1/orders/o-due/fulfillment", Operator(session)), 200);
  EXPECT_EQ(view["fulfillment"]["id"], "due");
  EXPECT_EQ(view["fulfillment"]["state"], delivery::kStateCompleted);
  ASSERT_EQ(view["events"].size(), 5u);
  std::vector<std::string> actions;
  for (const Json& e : view["events"]) actions.push_back(e["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{delivery::kActionAccept, delivery::kActionRelease, delivery::kActionMarkReady,
                                               delivery::kActionHandOver, delivery::kActionComplete}));
  EXPECT_EQ(view["completion_allowed"], true);
  EXPECT_EQ(view["commercial_changes_allowed"], true) << "a manual order stays open to commercial changes";
  EXPECT_EQ(view["recipient_change_allowed"], false) << "not after completion";
  EXPECT_EQ(view["external_facts"], Json::array());

  // Only the one still scheduled is active.
  Json active = Body(c.Get("/api/v1/delivery/fulfillments?limit=10", Operator(session)), 200);
  ASSERT_EQ(active.size(), 1u) << active.dump();
  EXPECT_EQ(active[0]["id"], "later");

  // The override from nothing: version 1 and its one event.
  Json set = Body(c.Put("/api/v1/delivery/prep-override", Operator(session),
                        R"({"command_id":"c-prep","expected_version":0,"extra_minutes":15,"duration_minutes":30,)"
                        R"("reason":"kitchen is busy"})",
                        "application/json"),
                  200);
  EXPECT_EQ(set["prep_override"]["version"], 1);
  EXPECT_EQ(set["prep_override"]["extra_minutes"], 15);
  EXPECT_EQ(set["replayed"], false);
  EXPECT_EQ(CountDb("SELECT version FROM delivery_prep_override WHERE restaurant_id = ?", {fx::kRestaurantID}), 1);
  EXPECT_EQ(Outbox(delivery::app::kEventPrepOverrideChanged), 1);

  Json configuration = Body(c.Get("/api/v1/delivery/configuration", Operator(session)), 200);
  EXPECT_EQ(configuration["restaurant_id"], fx::kRestaurantID);
  EXPECT_EQ(configuration["revision"], 4);
  EXPECT_EQ(configuration["published"], true);
  EXPECT_TRUE(configuration.contains("configuration"));

  Json reasons = Body(c.Get("/api/v1/delivery/cancel-reasons", Operator(session)), 200);
  ASSERT_EQ(reasons.size(), 3u) << reasons.dump();
  EXPECT_EQ(reasons[0]["code"], "guest_left");
}

TEST_F(DeliveryFulfillmentEndToEndTest, RefusalsWriteNothing) {
  const Time now = Now();
  ASSERT_NO_FATAL_FAILURE(StartWith(
      OrderFor("e", delivery::kOriginSystem) + OrderFor("used", delivery::kOriginManual, delivery::kModePickup) +
          OrderFor("far", delivery::kOriginManual, delivery::kModeDelivery, "rest-2"),
      {Record("e", delivery::kOriginSystem, delivery::kStatePreparing, now - 1h),
       Record("used", delivery::kOriginManual, delivery::kStatePreparing, now - 1h, delivery::kModePickup),
       [&] {
         delivery::Fulfillment far = Record("far", delivery::kOriginManual, delivery::kStatePreparing, now - 1h);
         far.RestaurantID = "rest-2";
         return far;
       }()}));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  // A command id that an applied action owns.
  ASSERT_TRUE(Body(Act(session, "used", "c-used", delivery::kActionMarkReady, 1), 200).is_object());

  const std::string long_comment(1001, 'x');
  struct Case {
    std::string name;
    std::string fulfillment;
    std::string command;
    std::string action;
    std::int64_t version;
    Json extra;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"stale version", "e", "c-1", delivery::kActionMarkReady, 2, Json::object(), 409, "VERSION_CONFLICT"},
      {"known command, other action", "used", "c-used", delivery::kActionComplete, 2, Json::object(), 409,
       "IDEMPOTENCY_CONFLICT"},
      {"known command, other fulfilment", "e", "c-used", delivery::kActionMarkReady, 1, Json::object(), 409,
       "IDEMPOTENCY_CONFLICT"},
      {"transition not allowed", "e", "c-2", delivery::kActionComplete, 1, Json::object(), 409, "STATE_CONFLICT"},
      {"cancel without reason code", "e", "c-3", delivery::kActionCancel, 1, Json::object(), 400,
       "VALIDATION_FAILED"},
      {"problem without reason code", "e", "c-4", delivery::kActionReportProblem, 1, Json::object(), 400,
       "VALIDATION_FAILED"},
      {"unknown reason code", "e", "c-5", delivery::kActionCancel, 1, {{"reason_code", "no_such"}}, 400,
       "VALIDATION_FAILED"},
      {"inactive reason code", "e", "c-6", delivery::kActionCancel, 1, {{"reason_code", "retired"}}, 400,
       "VALIDATION_FAILED"},
      {"comment of 1001 bytes", "e", "c-7", delivery::kActionCancel, 1,
       {{"reason_code", "guest_left"}, {"reason", long_comment}}, 400, "VALIDATION_FAILED"},
      {"ask without a disposition", "e", "c-8", delivery::kActionCancel, 1, {{"reason_code", "kitchen_late"}}, 400,
       "VALIDATION_FAILED"},
      {"unknown action", "e", "c-9", "teleport", 1, Json::object(), 400, "VALIDATION_FAILED"},
      {"unknown body key", "e", "c-10", delivery::kActionMarkReady, 1, {{"courier", "bob"}}, 400,
       "VALIDATION_FAILED"},
      {"another restaurant's fulfilment", "far", "c-11", delivery::kActionMarkReady, 1, Json::object(), 404, ""},
  };
  const std::int64_t events = CountDb("SELECT COUNT(*) FROM fulfillment_events");
  const std::int64_t outbox = CountDb("SELECT COUNT(*) FROM pos_sync_outbox");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json refused = Body(Act(session, c.fulfillment, c.command, c.action, c.version, c.extra), c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(refused["error"]["code"], c.code) << refused.dump();
    }
  }

  // No session, and a session whose role lost the permission.
  auto no_session = Client().Post("/api/v1/delivery/fulfillments/e/actions",
                                  {{"X-Node-Device-ID", fx::kNodeID}, {"X-Client-Device-ID", "pos-1"}},
                                  R"({"command_id":"c-12","action":"mark_ready","expected_version":1})",
                                  "application/json");
  Body(no_session, 401);
  ExecDb(testkit::GrantSQL({delivery::app::kPermissionCreate}));
  Body(Act(session, "e", "c-13", delivery::kActionMarkReady, 1), 403);
  Body(Client().Get("/api/v1/orders/o-e/fulfillment", Operator(session)), 403);
  ExecDb(testkit::GrantSQL({delivery::app::kPermissionManage}));

  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM fulfillment_events"), events);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox"), outbox);
  EXPECT_EQ(Version("e"), 1);
  EXPECT_EQ(Version("used"), 2);
  EXPECT_EQ(Version("far"), 1);
  Body(Client().Get("/api/v1/orders/o-far/fulfillment", Operator(session)), 404);

  // A body that claims the cloud as its origin is still the operator's command at the edge device.
  Json done = Body(Act(session, "e", "c-14", delivery::kActionMarkReady, 1, {{"origin", "cloud_sync"}}), 200);
  EXPECT_EQ(done["fulfillment"]["version"], 2);
  EXPECT_EQ(Events("e"), 1);
}

TEST_F(DeliveryFulfillmentEndToEndTest, ParallelCommandsOnOneFulfilment) {
  const Time now = Now();
  ASSERT_NO_FATAL_FAILURE(StartWith(
      OrderFor("same", delivery::kOriginSystem) + OrderFor("race", delivery::kOriginSystem),
      {Record("same", delivery::kOriginSystem, delivery::kStatePreparing, now - 1h),
       Record("race", delivery::kOriginSystem, delivery::kStatePreparing, now - 1h)}));
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  constexpr int kParallel = 8;

  // One command sent eight times at once: one change, and every answer shows it.
  {
    std::vector<int> status(kParallel, 0);
    std::vector<Json> answer(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) {
      threads.emplace_back([&, i] {
        auto r = Act(session, "same", "c-same", delivery::kActionMarkReady, 1);
        if (!r) return;
        status[i] = r->status;
        answer[i] = Json::parse(r->body, nullptr, false);
      });
    }
    for (std::thread& t : threads) t.join();
    int fresh = 0;
    for (int i = 0; i < kParallel; ++i) {
      ASSERT_EQ(status[i], 200) << answer[i].dump();
      EXPECT_EQ(answer[i]["fulfillment"]["version"], 2);
      EXPECT_EQ(answer[i]["fulfillment"]["state"], delivery::kStateReady);
      fresh += answer[i]["replayed"] == false ? 1 : 0;
    }
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(Events("same"), 1);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_id = ?", {ProviderOrder("same")}), 1);
    EXPECT_EQ(Projections("same"), "1:preparing 2:ready");
  }

  // Eight commands at the same expected version: one applies, the others are stale.
  {
    std::vector<int> status(kParallel, 0);
    std::vector<std::string> code(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) {
      threads.emplace_back([&, i] {
        auto r = Act(session, "race", "c-race-" + std::to_string(i), delivery::kActionMarkReady, 1);
        if (!r) return;
        status[i] = r->status;
        Json body = Json::parse(r->body, nullptr, false);
        if (r->status != 200 && body.is_object()) code[i] = body["error"].value("code", "");
      });
    }
    for (std::thread& t : threads) t.join();
    int applied = 0;
    for (int i = 0; i < kParallel; ++i) {
      if (status[i] == 200) {
        ++applied;
        continue;
      }
      EXPECT_EQ(status[i], 409);
      EXPECT_EQ(code[i], "VERSION_CONFLICT");
    }
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(Version("race"), 2);
    EXPECT_EQ(Events("race"), 1);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_id = ?", {ProviderOrder("race")}), 1);
    EXPECT_EQ(Projections("race"), "1:preparing 2:ready");
  }
}

// ---------------------------------------------------------------------------------------------
// a kill inside an action

constexpr int kCrashFulfillments = 10;
// The action inside which the child kills itself (0-based).
constexpr int kKilledAt = 6;

std::string CrashID(int i) { return "k-" + std::to_string(i); }

// The composite that kills the process once the chosen fulfilment's event has been written in its
// transaction, before its operator facts and the commit.
class KillingRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  Status CreateFulfillmentEvent(const Context& ctx, const delivery::FulfillmentEvent& event) override {
    Status written = posstore::Repository::CreateFulfillmentEvent(ctx, event);
    if (written && event.FulfillmentID == CrashID(kKilledAt)) std::raise(SIGKILL);
    return written;
  }
};

// The child's part: the delivery service over the database file, with the delivery projection as the
// runtime attaches it, marks the fulfilments ready one after another in the site operator's session;
// never returns.
[[noreturn]] void ActUntilKilled(const std::string& path) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(path, nullptr);
  if (!opened) std::_Exit(1);
  std::shared_ptr<sqldb::Db> db = *opened;
  std::vector<posstore::Option> stores = order::app::OrderSiteStores(db);
  stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(db)));
  auto repo = std::make_shared<KillingRepository>(db, stores);
  const auto clock = std::make_shared<clock::SystemClock>();
  const auto ids = std::make_shared<idgen::UUIDGenerator>();
  auto service = delivery::app::NewService({repo, std::make_shared<sqlite::TxManager>(db), ids, clock},
                                           {.Sessions = testkit::SiteTestSessions(clock)});
  service->WithOperatorFactsPublisher(delivery::app::NewOperatorFactsPublisher(repo, ids, clock));
  service->WithFulfillmentProjectionSink(std::make_shared<delivery::app::DeliveryFulfillmentProjectionSink>(
      std::make_shared<delivery::store::InboxRepository>(db)));
  const Context ctx = Context::Background();
  for (int i = 0; i < kCrashFulfillments; ++i) {
    delivery::app::FulfillmentActionCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.NodeDeviceID = fx::kNodeID;
    cmd.CommandID = "c-" + CrashID(i);
    cmd.FulfillmentID = CrashID(i);
    cmd.Action = delivery::kActionMarkReady;
    cmd.ExpectedVersion = 1;
    if (!service->ApplyFulfillmentActionAsOperator(ctx, cmd)) std::_Exit(1);
  }
  std::_Exit(3);
}

TEST_F(DeliveryFulfillmentEndToEndTest, AKillInsideAnActionKeepsEachFulfilmentWhole) {
  const Time now = Now();
  std::string orders;
  std::vector<delivery::Fulfillment> records;
  for (int i = 0; i < kCrashFulfillments; ++i) {
    orders += OrderFor(CrashID(i), delivery::kOriginSystem);
    records.push_back(Record(CrashID(i), delivery::kOriginSystem, delivery::kStatePreparing, now - 1h));
  }
  // No serving run before the child: the child acts in the site's own session.
  ASSERT_NO_FATAL_FAILURE(Prepare(orders, records));

  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(ActUntilKilled(DbPath()), ::testing::KilledBySignal(SIGKILL), "");

  // The runtime opens the file again and serves what was committed.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(TextDb("PRAGMA integrity_check"), "ok");
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  for (int i = 0; i < kCrashFulfillments; ++i) {
    const std::string id = CrashID(i);
    SCOPED_TRACE(id);
    const bool applied = i < kKilledAt;
    Json view = Body(Client().Get("/api/v1/orders/o-" + id + "/fulfillment", Operator(session)), 200);
    EXPECT_EQ(view["fulfillment"]["version"], applied ? 2 : 1);
    EXPECT_EQ(view["fulfillment"]["state"], applied ? delivery::kStateReady : delivery::kStatePreparing);
    EXPECT_EQ(view["events"].size(), applied ? 1u : 0u);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_id = ?", {ProviderOrder(id)}),
              applied ? 1 : 0);
    EXPECT_EQ(Projections(id), applied ? "1:preparing 2:ready" : "1:preparing");
  }
  // The killed action can be sent again and applies once.
  Json redone = Body(Act(session, CrashID(kKilledAt), "c-" + CrashID(kKilledAt), delivery::kActionMarkReady, 1), 200);
  EXPECT_EQ(redone["replayed"], false);
  EXPECT_EQ(redone["fulfillment"]["version"], 2);
  EXPECT_EQ(Events(CrashID(kKilledAt)), 1);
  EXPECT_EQ(Projections(CrashID(kKilledAt)), "1:preparing 2:ready");
}

}  // namespace norva::edgeruntime::delivery_fulfillment_e2e_test
