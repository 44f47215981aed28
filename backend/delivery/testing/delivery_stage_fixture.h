#pragma once
// For the delivery stage's tests: a migrated back-end database with the delivery inbox and the
// diagnostics store over it, a create executor that writes into the real inbox the way the delivery
// create executor does (in one transaction: the envelope, its first result "succeeded" and the
// order's first projection; a command seen before answers its stored result), the DeliveryExchange
// port over both, and the sender over the stub cloud through the real exchange client. Include only
// in test files.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/exchange/httpclient/client.h"
#include "backend/exchange/outbound/worker.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/sync_diagnostic_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/exchange/testing/worker_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/migrations/required_schema.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "testing/migrated_db.h"
#include "testing/temp_dir.h"

namespace norva::exchange::delivery_stage_test {

namespace docs = delivery_documents;
using docs::Doc;
using docs::Id;

class TestCreateExecutor {
 public:
  TestCreateExecutor(std::shared_ptr<delivery::store::InboxRepository> inbox, std::shared_ptr<sqldb::Db> db)
      : inbox_(std::move(inbox)), tx_(std::move(db)) {}

  Result<DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope, std::string_view restaurant_id,
                                       std::string_view node_id, std::int64_t generation) {
    ++calls;
    if (fail) return Fail(*fail);
    return tx_.WithinTx(ctx, [&](const Context& c) -> Result<DeliveryResult> {
      NORVA_TRY(delivery::inbox::PersistedCommand stored,
                inbox_->Persist(c, envelope, restaurant_id, node_id, generation, kAt));
      if (!stored.Inserted) {
        ++replays;
        return inbox_->LatestResult(c, stored.Command.CommandID);
      }
      const docs::Assignment a{std::string(restaurant_id), std::string(node_id), generation};
      const std::string& command = stored.Command.CommandID;
      const std::string& order = stored.Command.DeliveryOrderID;
      Doc projection = docs::ProjectionDocument(a, Id('p', ++projections_), order, 1, command);
      if (projection_padding > 0) {
        projection["recipient"]["note"] = std::string(projection_padding, 'n');
        projection = docs::Sealed(projection, "projection_hash");
      }
      NORVA_TRY(DeliveryResult result,
                inbox_->RecordResult(c, docs::Text(docs::ResultDocument(a, command, order, 1))));
      NORVA_TRY_VOID(inbox_->RecordProjection(c, docs::Text(projection)));
      return result;
    });
  }

  int calls = 0;
  int replays = 0;
  std::size_t projection_padding = 0;  // bytes added to each projection's recipient
  std::optional<Error> fail;
  static inline const Time kAt = ParseRFC3339("2026-12-16T10:00:00Z").value();

 private:
  std::shared_ptr<delivery::store::InboxRepository> inbox_;
  sqlite::TxManager tx_;
  std::uint64_t projections_ = 0;
};

// The DeliveryExchange port as the runtime fills it: the inbox's operations and the create executor.
class InboxExchange final : public outbound::DeliveryExchange {
 public:
  InboxExchange(std::shared_ptr<delivery::store::InboxRepository> inbox, std::shared_ptr<TestCreateExecutor> creates)
      : inbox_(std::move(inbox)), creates_(std::move(creates)) {}
  Result<DeliveryAssignmentHint> CurrentAssignment(const Context& ctx, std::string_view r, std::string_view n) override {
    return inbox_->CurrentAssignment(ctx, r, n);
  }
  Result<std::vector<DeliveryResult>> PendingResultsForAssignment(const Context& ctx, std::string_view r,
                                                                  std::string_view n, std::int64_t g,
                                                                  int limit) override {
    return inbox_->PendingResultsForAssignment(ctx, r, n, g, limit);
  }
  Result<std::vector<DeliveryProjection>> PendingProjectionsForAssignment(const Context& ctx, std::string_view r,
                                                                          std::string_view n, std::int64_t g,
                                                                          int limit) override {
    return inbox_->PendingProjectionsForAssignment(ctx, r, n, g, limit);
  }
  Result<std::vector<std::int64_t>> PendingOutcomeAssignments(const Context& ctx, std::string_view r,
                                                              std::string_view n, std::int64_t cursor,
                                                              int limit) override {
    return inbox_->PendingOutcomeAssignments(ctx, r, n, cursor, limit);
  }
  Status AcknowledgeResult(const Context& ctx, std::string_view id, std::int64_t rev, std::string_view hash,
                           Time at) override {
    ++result_acks;
    return inbox_->AcknowledgeResult(ctx, id, rev, hash, at);
  }
  Status AcknowledgeProjection(const Context& ctx, std::string_view id, std::int64_t rev, std::string_view hash,
                               Time at) override {
    return inbox_->AcknowledgeProjection(ctx, id, rev, hash, at);
  }
  Result<DeliveryResult> ExecuteCreate(const Context& ctx, std::string_view envelope, std::string_view r,
                                       std::string_view n, std::int64_t g) override {
    return creates_->ExecuteCreate(ctx, envelope, r, n, g);
  }
  int result_acks = 0;

 private:
  std::shared_ptr<delivery::store::InboxRepository> inbox_;
  std::shared_ptr<TestCreateExecutor> creates_;
};

// The stage over the stub cloud: one migrated database file, the node Id('n', 1) of restaurant
// Id('r', 1), and a sender whose every pass makes a main exchange and then the delivery steps.
class DeliveryStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data/pos-edge.db");
    Open();
    testkit::Exec(*db_,
                  "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                  "VALUES (?, 'R', 'UTC', 'EUR', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                  {at_.RestaurantID});
    outbox_.state.NodeDeviceID = at_.NodeID;
    outbox_.state.RestaurantID = at_.RestaurantID;
  }
  void TearDown() override {
    worker_.reset();
    if (db_) (void)db_->Close();
  }
  // Opens (again) the database file with fresh stores over it, as a start of the back-end does.
  void Open() {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    db_ = sqlite::OpenWithDriver(path_, nullptr).value();
    static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
    ASSERT_TRUE(sqlite::MigrateFSWithPolicy(ctx_, db_, "", folder, "", "0.2.33", migrations::RequiredSchema(),
                                            nullptr, dir_.File("data/backups")));
    inbox_ = std::make_shared<delivery::store::InboxRepository>(db_);
    diagnostics_ = delivery::store::NewSyncDiagnosticRepository(db_);
    creates_ = std::make_shared<TestCreateExecutor>(inbox_, db_);
    exchange_ = std::make_shared<InboxExchange>(inbox_, creates_);
    worker_.reset();
  }
  outbound::Config Ports(bool diagnostics = true) {
    outbound::Config c;
    c.CloudPullInterval = std::chrono::nanoseconds(1);
    // An exchange of a few MiB takes seconds on a loaded machine: the calls' bound here only keeps a
    // pass from hanging.
    c.SendTimeout = std::chrono::seconds(60);
    c.AppVersion = "0.2.33";
    c.FenceBarrier = inbox_;
    c.AssignmentDiscovery = inbox_;
    c.DeliveryExchange = exchange_;
    if (diagnostics) c.DeliverySyncDiagnostics = diagnostics_;
    return c;
  }
  outbound::Worker& Worker(std::optional<outbound::Config> config = std::nullopt) {
    if (!worker_) {
      auto client = httpclient::NewClient(
          cloud_.URL() + "/api/v1/sync/exchange",
          {httpclient::WithHTTPClient(std::make_shared<httpcall::Client>(
              httpcall::Options{.Timeout = std::chrono::seconds(60), .AllowInsecureHTTP = true}))});
      worker_ = outbound::worker_test_support::MakeWorker(outbox_, client, config ? *config : Ports());
    }
    return *worker_;
  }
  // One pass a millisecond after the last, so that it makes its main exchange (an empty pull).
  Status Pass() {
    Advance(std::chrono::milliseconds(1));
    return Worker().RunOnce(ctx_);
  }
  void Advance(Duration d) { outbox_.clock.Advance(d); }

  sync_receiver_test::SyncReceiver& sync() { return cloud_.Sync(); }
  nlohmann::json Hint(const std::string& state, std::int64_t g) {
    if (state == "unassigned") return {{"state", state}};
    return {{"state", state}, {"target_node_id", at_.NodeID}, {"assignment_generation", g}};
  }
  nlohmann::json Fence(std::int64_t g, const std::string& state = "required") {
    return {{"target_node_id", at_.NodeID}, {"assignment_generation", g}, {"state", state}};
  }
  std::string Create(std::uint64_t n, std::int64_t g = 1) {
    docs::Assignment a = at_;
    a.Generation = g;
    return docs::Text(docs::CreateEnvelope(a, Id('c', n), Id('o', n)));
  }
  // Executes a create of generation g directly, as an earlier exchange would have.
  void Executed(std::uint64_t n, std::int64_t g = 1) {
    ASSERT_TRUE(creates_->ExecuteCreate(ctx_, Create(n, g), at_.RestaurantID, at_.NodeID, g));
  }
  void Record(const std::string& state, std::int64_t g) {
    ASSERT_TRUE(inbox_->RecordAssignmentHint(ctx_, at_.RestaurantID, at_.NodeID,
                                             {.State = state, .TargetNodeID = at_.NodeID, .AssignmentGeneration = g},
                                             TestCreateExecutor::kAt));
  }
  std::int64_t Count(std::string_view sql, const sqldb::Args& args = {}) { return testkit::Count(*db_, sql, args); }
  std::string Text(std::string_view sql, const sqldb::Args& args = {}) { return testkit::Text(*db_, sql, args); }
  // The stage name of a pass's error, or its message when it has none.
  static std::string StageOf(const Status& s) {
    if (s) return "ok";
    if (const auto* stage = As<outbound::DeliverySyncStage>(s.error())) return stage->Stage;
    return s.error().message();
  }

  const Context ctx_ = Context::Background();
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<delivery::store::InboxRepository> inbox_;
  std::shared_ptr<delivery::store::SyncDiagnosticRepository> diagnostics_;
  std::shared_ptr<TestCreateExecutor> creates_;
  std::shared_ptr<InboxExchange> exchange_;
  outbound::worker_test_support::TestOutbox outbox_;
  terminal::fake_cloud_test::FakeCloud cloud_;
  std::shared_ptr<outbound::Worker> worker_;
  docs::Assignment at_{Id('r', 1), Id('n', 1), 1};
};

}  // namespace norva::exchange::delivery_stage_test
