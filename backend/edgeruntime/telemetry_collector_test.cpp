/*
 * Runs the collector against a migrated database and reads the results back from the runtime's
 * metrics text. Direct calls to the single pass check which rows count and what a failure leaves
 * untouched; the last two tests run the looping task on a thread, poll for its effect, then cancel
 * and join it. The outbox summary is a stub with chosen numbers, while the outbox age and the
 * print queue come from real queries on the seeded rows.
 */
#include "backend/edgeruntime/telemetry_collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/outbox/store/repository.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/telemetry/telemetry.h"
#include "testing/migrated_db.h"

namespace norva::edgeruntime::telemetry_collector_test {

using namespace std::chrono_literals;

// The collector reads the shipped baseline schema: the outbox and the print queue as the back-end
// stores them.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = migrated_.db();
    migrated_.SeedSite();
    // Each test gets a fresh runtime, so a gauge set in one test cannot show up in another.
    auto started = telemetry::New("test");
    ASSERT_TRUE(started.has_value());
    rt_ = started->runtime;
  }
  // One outbox row of node-1, created at the time expression; an edge-to-cloud row carries its
  // producer tuple.
  void OutboxRow(const std::string& id, int sequence, const std::string& status, const std::string& direction,
                 const std::string& created_at) {
    // Edge-to-cloud rows get producer values and a 64-character digest; for the other directions
    // these columns are NULL.
    const bool edge = direction == "edge_to_cloud";
    // A processing row also gets a lock time and owner; rows in another status have NULL in both
    // columns.
    const bool locked = status == "processing";
    // Exec reports its failures as fatal assertions, which would end that helper alone. The
    // wrapper makes this method return too, and the tests wrap their own calls for the same
    // reason.
    ASSERT_NO_FATAL_FAILURE(testkit::Exec(
        *db_,
        "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, "
        "aggregate_id, command_type, sync_direction, payload_json, status, locked_at, locked_by, created_at, "
        "updated_at, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex) VALUES ('" +
            id + "', 'cmd-" + id + "', " + std::to_string(sequence) + ", 'edge_device', 'node-1', 'node-1', 'Order', " +
            "'o-1', 'OrderCreated', '" + direction + "', '{}', '" + status + "', " + (locked ? "'t', 'w'" : "NULL, NULL") +
            ", " + created_at + ", " + created_at + ", " +
            (edge ? "'node-1', 'e', " + std::to_string(sequence) : "NULL, NULL, NULL") + ", " +
            (edge ? "'" + std::string(64, '0') + "'" : "NULL") + ")"));
  }
  void PrintJob(const std::string& id, const std::string& status) {
    ASSERT_NO_FATAL_FAILURE(testkit::Exec(*db_,
                                          "INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, "
                                          "source_id, status, created_at, updated_at) VALUES ('" +
                                              id + "', 'rest-1', 'report', 'cash_session', 'cs-" + id + "', '" +
                                              status + "', 't', 't')"));
  }
  // The value of a series without labels, or -1 when it is absent.
  double Gauge(std::string_view name) const {
    const std::string text = rt_->MetricsText();
    // The leading newline and the trailing space make the match cover a whole series name at the
    // start of a line, so comment lines, longer names and labelled series do not match.
    const std::string prefix = "\n" + std::string(name) + " ";
    auto at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + prefix.size()));
  }
  std::string Health() const {
    const std::string text = rt_->MetricsText();
    const std::string prefix = "norva_pos_worker_health{component=\"telemetry-collector\"} ";
    auto at = text.find(prefix);
    // One character is enough because the tests compare with "0" and "1". An empty string means
    // the series is absent, which differs from both.
    return at == std::string::npos ? "" : text.substr(at + prefix.size(), 1);
  }
  // Sent and Failed are nonzero on purpose: if they leaked into the depth, Summary(1, 1) would
  // give 14 and not 2.
  static syncStatusReader Summary(std::int64_t pending, std::int64_t processing) {
    return [=](const Context&) -> Result<exchange::SyncStatus> {
      exchange::SyncStatus s;
      s.Pending = pending;
      s.Processing = processing;
      s.Sent = 7;
      s.Failed = 5;
      return s;
    };
  }

  // The outbox store's age of the rows above.
  outboxAgeReader Age() const {
    // The lambda owns the repository, so the reader stays usable after this method returns.
    return [store = outbox::store::NewRepository(db_)](const Context& c) {
      return store->OldestWaitingOutboxAgeSeconds(c);
    };
  }

  // Members are destroyed in reverse order, so the runtime and this handle to the database go
  // before the migrated database itself.
  testkit::MigratedDb migrated_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<telemetry::Runtime> rt_;
};

TEST_F(CollectorTest, EmptyQueuesGiveZeros) {
  ASSERT_TRUE(collectEdgeTelemetry(Context::Background(), *db_, Summary(0, 0), Age(), rt_.get()).has_value());
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 0);
  // With no waiting row the age is a plain zero and not an error, so the pass goes on to the print
  // queue.
  EXPECT_EQ(Gauge("norva_pos_outbox_oldest_age_seconds"), 0);
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 0);
}

TEST_F(CollectorTest, OnlyEdgeToCloudRowsWaitingOrInProgressCount) {
  // Returns an SQL expression, not a timestamp. It is spliced unquoted into the INSERT, so the
  // database's own clock dates the row.
  auto ago = [](int seconds) {
    return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(seconds) + " seconds')";
  };
  ASSERT_NO_FATAL_FAILURE(OutboxRow("a", 1, "pending", "edge_to_cloud", ago(10)));
  ASSERT_NO_FATAL_FAILURE(OutboxRow("b", 2, "processing", "edge_to_cloud", ago(5)));
  ASSERT_NO_FATAL_FAILURE(OutboxRow("c", 3, "sent", "edge_to_cloud", ago(9000)));
  // Rows that never leave the node stay pending for good; they must not age the queue.
  ASSERT_NO_FATAL_FAILURE(OutboxRow("d", 4, "pending", "local_only", ago(3600)));
  ASSERT_NO_FATAL_FAILURE(OutboxRow("e", 5, "pending", "cloud_to_edge", ago(7200)));
  // Jobs waiting or in progress count; finished ones do not.
  for (const auto& [id, status] : {std::pair{"p1", "pending"}, std::pair{"p2", "processing"}, std::pair{"p3", "succeeded"},
                                   std::pair{"p4", "failed"}, std::pair{"p5", "cancelled"}}) {
    ASSERT_NO_FATAL_FAILURE(PrintJob(id, status));
  }

  ASSERT_TRUE(collectEdgeTelemetry(Context::Background(), *db_, Summary(1, 1), Age(), rt_.get()).has_value());
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 2);  // pending + processing of the edge-to-cloud summary
  const double age = Gauge("norva_pos_outbox_oldest_age_seconds");
  // Row "a", 10 seconds old, is the oldest that counts. The lower bound leaves room for rounding
  // and the upper one for a slow run, yet stays far below the 3600, 7200 and 9000 seconds of the
  // rows that must be ignored.
  EXPECT_GE(age, 9.5);
  EXPECT_LT(age, 100);
  // These are p1 and p2; the other three jobs are finished.
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 2);
}

TEST_F(CollectorTest, FailedPassesAreDegradedAndLeaveLaterGaugesAlone) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  // The default logger is global to the process, so the old one is kept and put back at the end of
  // the test.
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  // A marker value: if it is still 42 after a failed pass, the print queue gauge was not written.
  rt_->SetPrintQueue(42);
  const syncStatusReader broken = [](const Context&) -> Result<exchange::SyncStatus> {
    return Fail(Error::New("outbox summary failed"));
  };
  Status failed = collectEdgeTelemetry(Context::Background(), *db_, broken, Age(), rt_.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "outbox summary failed");
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 42);

  // The collector task: the first pass at once, "degraded" and a WARN record; "stopping" at the end.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The interval of 0s selects the 15 s default, so the task normally makes one failed pass and is
  // waiting when it is cancelled.
  std::thread task([&, ctx = ctx] { runEdgeTelemetryCollector(ctx, db_, broken, Age(), rt_.get(), 0s); });
  // Polls for up to 5000 sleeps of 1 ms, so a collector that never logs fails the checks below and
  // does not hang the test.
  for (int i = 0; i < 5000 && capture->Text().find("edge telemetry collector failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The collector sets its state before it logs, so once the record is visible the health value is
  // already in place.
  EXPECT_EQ(Health(), "0");
  cancel();
  task.join();
  // Degraded and stopping both read as "0", so this check alone does not tell them apart.
  EXPECT_EQ(Health(), "0");
  const std::string log = capture->Text();
  EXPECT_NE(log.find(R"("level":"WARN","msg":"edge telemetry collector failed","operation":"telemetry.collect",)"
                     R"("action":"read_aggregate_metrics","result":"failed","error_code":"TELEMETRY_COLLECT_FAILED",)"
                     R"("internal_error":"outbox summary failed")"),
            std::string::npos)
      << log;
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 42);
  logging::SetDefault(previous);
}

TEST_F(CollectorTest, AGoodPassIsHealthyAndTheEndIsStopping) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // With an interval of one hour a single pass runs, and the join below returns promptly because
  // cancelling ends the wait.
  std::thread task([&, ctx = ctx] { runEdgeTelemetryCollector(ctx, db_, Summary(3, 0), Age(), rt_.get(), 1h); });
  for (int i = 0; i < 5000 && Health() != "1"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Health(), "1");
  // The gauge is set during the pass and the healthy state after it, so a health of "1" means the
  // depth, 3 + 0, is already there.
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 3);
  cancel();
  task.join();
  // The change from "1" to "0" shows that the final state was recorded although the context had
  // been cancelled.
  EXPECT_EQ(Health(), "0");
}

}  // namespace norva::edgeruntime::telemetry_collector_test
