#include "backend/edgeruntime/telemetry_collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/open.h"
#include "common/platform/telemetry/telemetry.h"
#include "testing/migrated_db.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::telemetry_collector_test {

using namespace std::chrono_literals;

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlite::OpenWithDriver(dir_.File("collector.db"), nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    auto started = telemetry::New("test");
    ASSERT_TRUE(started.has_value());
    rt_ = started->runtime;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  void CreateTables() {
    ASSERT_NO_FATAL_FAILURE(testkit::Exec(
        *db_,
        "CREATE TABLE pos_sync_outbox (id TEXT PRIMARY KEY, status TEXT NOT NULL, sync_direction TEXT NOT NULL, "
        "created_at TEXT NOT NULL)"));
    ASSERT_NO_FATAL_FAILURE(testkit::Exec(*db_, "CREATE TABLE print_jobs (id TEXT PRIMARY KEY, status TEXT NOT NULL)"));
  }
  // The value of a series without labels, or -1 when it is absent.
  double Gauge(std::string_view name) const {
    const std::string text = rt_->MetricsText();
    const std::string prefix = "\n" + std::string(name) + " ";
    auto at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + prefix.size()));
  }
  std::string Health() const {
    const std::string text = rt_->MetricsText();
    const std::string prefix = "norva_pos_worker_health{component=\"telemetry-collector\"} ";
    auto at = text.find(prefix);
    return at == std::string::npos ? "" : text.substr(at + prefix.size(), 1);
  }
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

  testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<telemetry::Runtime> rt_;
};

TEST_F(CollectorTest, EmptyQueuesGiveZeros) {
  CreateTables();
  ASSERT_TRUE(collectEdgeTelemetry(Context::Background(), *db_, Summary(0, 0), rt_.get()).has_value());
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 0);
  EXPECT_EQ(Gauge("norva_pos_outbox_oldest_age_seconds"), 0);
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 0);
}

TEST_F(CollectorTest, OnlyEdgeToCloudRowsWaitingOrInProgressCount) {
  CreateTables();
  auto ago = [](int seconds) {
    return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(seconds) + " seconds')";
  };
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO pos_sync_outbox VALUES ('a', 'pending', 'edge_to_cloud', " + ago(10) + ")"));
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO pos_sync_outbox VALUES ('b', 'processing', 'edge_to_cloud', " + ago(5) + ")"));
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO pos_sync_outbox VALUES ('c', 'sent', 'edge_to_cloud', " + ago(9000) + ")"));
  // Rows that never leave the node stay pending for good; they must not age the queue.
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO pos_sync_outbox VALUES ('d', 'pending', 'local_only', " + ago(3600) + ")"));
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO pos_sync_outbox VALUES ('e', 'pending', 'cloud_to_edge', " + ago(7200) + ")"));
  ASSERT_NO_FATAL_FAILURE(
      testkit::Exec(*db_, "INSERT INTO print_jobs VALUES ('p1', 'pending'), ('p2', 'processing'), ('p3', 'printed')"));

  ASSERT_TRUE(collectEdgeTelemetry(Context::Background(), *db_, Summary(1, 1), rt_.get()).has_value());
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 2);  // pending + processing of the edge-to-cloud summary
  const double age = Gauge("norva_pos_outbox_oldest_age_seconds");
  EXPECT_GE(age, 9.5);
  EXPECT_LT(age, 100);
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 2);
}

TEST_F(CollectorTest, FailedPassesAreDegradedAndLeaveLaterGaugesAlone) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  auto previous = logging::SetDefault(logging::NewJSONLogger(capture, logging::kLevelInfo));
  CreateTables();
  rt_->SetPrintQueue(42);
  const syncStatusReader broken = [](const Context&) -> Result<exchange::SyncStatus> {
    return Fail(Error::New("outbox summary failed"));
  };
  Status failed = collectEdgeTelemetry(Context::Background(), *db_, broken, rt_.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "outbox summary failed");
  EXPECT_EQ(Gauge("norva_pos_print_queue_depth"), 42);

  // The collector task: the first pass at once, "degraded" and a WARN record; "stopping" at the end.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread task([&, ctx = ctx] { runEdgeTelemetryCollector(ctx, db_, broken, rt_.get(), 0s); });
  for (int i = 0; i < 5000 && capture->Text().find("edge telemetry collector failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(Health(), "0");
  cancel();
  task.join();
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
  CreateTables();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread task([&, ctx = ctx] { runEdgeTelemetryCollector(ctx, db_, Summary(3, 0), rt_.get(), 1h); });
  for (int i = 0; i < 5000 && Health() != "1"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Health(), "1");
  EXPECT_EQ(Gauge("norva_pos_outbox_depth"), 3);
  cancel();
  task.join();
  EXPECT_EQ(Health(), "0");
}

}  // namespace norva::edgeruntime::telemetry_collector_test
