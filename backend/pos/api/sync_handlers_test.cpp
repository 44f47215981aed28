// The sync routes through the API tree over the real outbox service and a migrated database.

#include "backend/pos/api/sync_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"

namespace norva::posapi::sync_handlers_test {

using nlohmann::json;
using testkit::MigratedDb;

// The rights most tests start with. They leave out "sync.gap.resolve", which the retry by sequence
// test grants for itself.
constexpr char kPermissions[] = R"({"pos.sync.view":true,"pos.sync.retry_failed":true,"sync.gap.diagnose":true})";

// Runs the real service, repository and transaction manager on a migrated database, with a fixed
// clock and sequential ids. A test calls Mount first, since Serve goes through the tree that Mount
// builds, then uses Write to create events and Logged to look at the audit records.
class SyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Swaps the process-wide logger for one that writes into log_, at trace level so that the
    // audit records are captured too. The old logger is kept for TearDown to put back.
    previous_ = logging::SetDefault(logging::NewJSONLogger(log_, logging::kLevelTrace));
    db_.SeedSite();
    // There is no WHERE clause, so every seeded role gets these rights, whichever one the test
    // operator holds.
    db_.Exec(std::string("UPDATE roles SET permissions_json = '") + kPermissions + "'");
    repo_ = testkit::NewSiteTestRepository(db_.db());
    // Registers the producer and epoch that the recovery requests below name as "node-1" and
    // "epoch-1".
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(Context::Background(), "node-1", "epoch-1", "2024-05-01T09:00:00Z"));
    outbox_ = std::make_shared<shared::OutboxService>(
        shared::ServiceDeps<shared::OutboxServiceRepository>{repo_, tx_, ids_, clock_},
        testkit::SiteTestSessions(clock_));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  // Builds a fresh handler set and replaces the tree. The connection has to be set before
  // MountSyncHandlers, which copies it; setting it afterwards would have no effect. A null
  // function stands for a runtime that offers no connection state.
  void Mount(std::function<CloudConnectionState()> connection) {
    Handler handler;
    handler.CloudConnection = std::move(connection);
    MountSyncHandlers(handler, {.Outbox = outbox_,
                                .LocalEvents = repo_,
                                .Operators = repo_,
                                .Sessions = testkit::SiteTestSessions(clock_)});
    tree_ = NewRouter(handler);
  }

  // One committed command: its local event and its outbox row.
  void Write(const std::string& event_type, const std::string& aggregate_id) {
    // The event and its outbox row are written inside one transaction, so a failure leaves neither
    // of them behind.
    Status s = tx_->WithinTx(Context::Background(), [&](const Context& c) -> Status {
      return shared::WriteOutbox(c, *repo_, *ids_, *clock_,
                                 shared::OutboxWrite{.Meta = testkit::SiteTestOperator(),
                                                     .RestaurantID = "rest-1",
                                                     .AggregateType = "Order",
                                                     .AggregateID = aggregate_id,
                                                     .EventType = event_type,
                                                     .Payload = ::norva::json::RawJSON{R"({"n":1})"}});
    });
    ASSERT_TRUE(s) << s.error().message();
  }

  ApiRecorder Serve(std::string method, std::string path, HeaderList query = {}, std::string body = {}) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), std::move(query), std::move(body));
    ApiRecorder rec;
    // The tree writes into the recorder, which is returned by value so that a test can look at the
    // status and body afterwards.
    tree_(rec, req);
    return rec;
  }
  // Parses each captured line as JSON and keeps those whose msg matches exactly, in the order they
  // were logged. That order is what lets a test use back() for the latest record.
  std::vector<json> Logged(const std::string& msg) const {
    std::vector<json> found;
    for (const std::string& line : log_->Lines()) {
      json record = json::parse(line);
      if (record["msg"] == msg) found.push_back(record);
    }
    return found;
  }

  // Declared first because members are initialised in this order and tx_ takes its handle from
  // db_. It is also destroyed after the members below it.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_;
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<sqlite::TxManager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<shared::OutboxService> outbox_;
  HandlerFunc tree_;
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(SyncRoutesTest, TheStatusCarriesTheCloudConnection) {
  // The cases cover a default state, a full state and no connection function. The first expects
  // "unknown" with no time, so an unset observation time is left out of the answer.
  struct Case {
    std::function<CloudConnectionState()> connection;
    json want_state;  // null: the key is left out
    json want_time;
  } cases[] = {
      {[] { return CloudConnectionState{}; }, "unknown", nullptr},
      {[] { return CloudConnectionState{"update_required", ParseRFC3339("2024-05-01T09:59:00.5Z").value()}; },
       "update_required", "2024-05-01T09:59:00.5Z"},
      {nullptr, nullptr, nullptr},
  };
  Write("OrderCreated", "o-1");
  for (const Case& c : cases) {
    Mount(c.connection);
    ApiRecorder rec = Serve("GET", "/sync/status");
    ASSERT_EQ(rec.status(), 200) << rec.body();
    const json body = json::parse(rec.body());
    // value() returns a null json when the key is missing, which is how a null expectation checks
    // for an absent key.
    EXPECT_EQ(body.value("cloud_connection", json()), c.want_state) << rec.body();
    EXPECT_EQ(body.value("cloud_observed_at", json()), c.want_time) << rec.body();
    // The one event written before the loop is still waiting in every case, because reading the
    // status changes no row.
    EXPECT_EQ(body["pending"], 1);
  }
  // A refused status read does not ask for the connection.
  int asked = 0;
  // The lambda holds a reference to the local counter while tree_ belongs to the fixture, so this
  // tree must not be served once the test body has returned.
  Mount([&] {
    ++asked;
    return CloudConnectionState{};
  });
  // Takes away all rights after mounting. The 403 comes from the service, and its failed result is
  // what stops the handler from calling the connection function.
  db_.Exec("UPDATE roles SET permissions_json = '{}'");
  EXPECT_EQ(Serve("GET", "/sync/status").status(), 403);
  EXPECT_EQ(asked, 0);
}

TEST_F(SyncRoutesTest, RetryFailedAnswersTheCount) {
  Mount(nullptr);
  Write("OrderCreated", "o-1");
  Write("OrderCreated", "o-2");
  // The body is deliberately unreadable: a 200 shows that the route does not decode it. Both rows
  // are still pending, so the count is 0.
  ApiRecorder none = Serve("POST", "/sync/retry-failed", {}, "not even JSON");
  ASSERT_EQ(none.status(), 200) << none.body();
  EXPECT_EQ(json::parse(none.body()), json({{"retried", 0}}));
  // One row is put in each state that the retry picks up. Together they give the count of 2, and
  // both must be pending again afterwards.
  db_.Exec("UPDATE pos_sync_outbox SET status = 'suspended' WHERE aggregate_id = 'o-1'");
  db_.Exec("UPDATE pos_sync_outbox SET status = 'failed' WHERE aggregate_id = 'o-2'");
  EXPECT_EQ(json::parse(Serve("POST", "/sync/retry-failed").body()), json({{"retried", 2}}));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE status = 'pending'"), 2);
}

TEST_F(SyncRoutesTest, LocalEventsAreListedForAnOperatorWhoMayViewThem) {
  Mount(nullptr);
  Write("OrderCreated", "o-1");
  Write("OrderClosed", "o-1");
  // "many" is no number, so the limit becomes 0 and the default applies. The request is answered
  // with both events and not refused.
  ApiRecorder all = Serve("GET", "/sync/local-events", {{"limit", "many"}});
  ASSERT_EQ(all.status(), 200) << all.body();
  EXPECT_EQ(json::parse(all.body()).size(), 2u);
  ApiRecorder typed = Serve("GET", "/sync/local-events", {{"event_type", "OrderClosed"}});
  ASSERT_EQ(typed.status(), 200);
  ASSERT_EQ(json::parse(typed.body()).size(), 1u);
  EXPECT_EQ(json::parse(typed.body())[0]["event_type"], "OrderClosed");
  // Two lists have completed by now; back() picks the filtered one, whose count is 1 and not the 2
  // of the first.
  EXPECT_EQ(Logged("local events list completed").back()["event_count"], 1);

  // The role keeps another sync right but loses "pos.sync.view", so the refusal shows that this
  // exact right is needed.
  db_.Exec("UPDATE roles SET permissions_json = '{\"pos.sync.retry_failed\":true}'");
  ApiRecorder denied = Serve("GET", "/sync/local-events");
  EXPECT_EQ(denied.status(), 403) << denied.body();
  ASSERT_EQ(Logged("local events list denied").size(), 1u);
  EXPECT_EQ(Logged("local events list completed").size(), 2u);  // the journal was not read
}

TEST_F(SyncRoutesTest, OutboxListAndRecovery) {
  Mount(nullptr);
  Write("OrderCreated", "o-1");
  ApiRecorder listed = Serve("GET", "/sync/outbox", {{"limit", "5"}});
  ASSERT_EQ(listed.status(), 200) << listed.body();
  const json rows = json::parse(listed.body());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sync_direction"], "edge_to_cloud");

  // A lookup without a producer sequence is refused by the service.
  ApiRecorder lookup = Serve("GET", "/sync/recovery/local-event", {{"producer_id", "node-1"}, {"producer_epoch_id", "epoch-1"}});
  // The absent parameter reaches the service as sequence 0.
  EXPECT_EQ(lookup.status(), 400) << lookup.body();
  // The reconstruction body has exactly its five keys: a session id is refused there.
  ApiRecorder extra = Serve("POST", "/sync/recovery/outbox-reconstruct", {},
                            R"({"command_id":"c","producer_id":"node-1","producer_epoch_id":"epoch-1",)"
                            R"("producer_sequence":1,"reason":"rebuild it","session_id":"sess-1"})");
  // (The decoder's refusal names the session key, which the error mapping answers as 401.)
  EXPECT_TRUE(extra.status() == 400 || extra.status() == 401) << extra.body();
  // The refusal happens while decoding, before the service is called, so no recovery audit row may
  // exist.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_outbox_recovery_audit"), 0);
  // A retry by sequence that finds nothing to re-queue answers 0.
  db_.Exec("UPDATE roles SET permissions_json = '{\"sync.gap.resolve\":true}'");
  // The event's outbox row has been pending since it was written, so there is nothing to put back
  // in the queue. The answer is a plain 200 with 0 and not an error.
  ApiRecorder retried = Serve("POST", "/sync/recovery/outbox-retry", {},
                              R"({"producer_id":"node-1","producer_epoch_id":"epoch-1","producer_sequence":1,)"
                              R"("reason":"retry this event"})");
  ASSERT_EQ(retried.status(), 200) << retried.body();
  EXPECT_EQ(json::parse(retried.body()), json({{"retried", 0}}));
}

}  // namespace norva::posapi::sync_handlers_test
