// The storage lifecycle store on a migrated database seeded with closed days: the eligibility rule,
// the two scopes of blockers, and the destructive apply with its rollbacks and a kill in its middle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/json/codec.h"
#include "testing/closed_days_seed_fixture.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/statement_trace.h"
#include "testing/temp_dir.h"

namespace norva::posstore::storage_lifecycle {
// The sizing of the parts of the counts by given orders and the clock that times them
// (storage_lifecycle_operations.cpp).
std::size_t NextPartOrders(std::size_t orders, std::chrono::nanoseconds took, std::size_t most);
extern std::function<std::chrono::steady_clock::time_point()> PartClock;
}  // namespace norva::posstore::storage_lifecycle

namespace norva::posstore::storage_lifecycle_test {

// The composite with a step hook: what the test puts at one statement of the apply.
class HookedRepository final : public Repository {
 public:
  using Repository::Repository;
  std::function<Status(const Context&, int)> step;
  // The export's pages: their size, and what runs after each.
  std::size_t page_rows = kExportPageRows;
  std::function<Status(const Context&, int)> page;
  // The checks of one part of the export's listing of the eligible orders, and what runs after each.
  std::size_t listing_checks = kArchiveListingChecks;
  std::function<Status(const Context&, int)> listing_part;
  using Repository::listArchiveOrderIds;

 protected:
  Status StorageArchiveApplyStep(const Context& ctx, int statement) override {
    return step ? step(ctx, statement) : Ok();
  }
  Status StorageArchiveExportPage(const Context& ctx, int n) override { return page ? page(ctx, n) : Ok(); }
  Status StorageArchiveListingPart(const Context& ctx, int n) override {
    return listing_part ? listing_part(ctx, n) : Ok();
  }
  std::size_t exportPageRows() const override { return page_rows; }
  std::size_t archiveListingChecks() const override { return listing_checks; }
};

std::string SeedSQL() {
  std::string sql = std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::ClosedDaysBaseSQL();
  for (const std::string& s : testkit::ClosedDaysSQL({.Days = 3, .OrdersPerDay = 2})) sql += s + ";";
  return sql;
}

class StorageLifecycleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Exec(SeedSQL());
    repo_ = std::make_shared<HookedRepository>(db_.db(), std::vector<Option>{});
    // The parts of the counts are timed by the test's clock: each part's statement takes the next of
    // part_costs_ (in turn, from the first again after the last), none by default.
    storage_lifecycle::PartClock = [this] {
      if (part_ending_) now_ += part_costs_[part_++ % part_costs_.size()];
      part_ending_ = !part_ending_;
      return now_;
    };
  }
  void TearDown() override {
    storage_lifecycle::PartClock = [] { return std::chrono::steady_clock::now(); };
  }
  // What the parts' statements take from now on, in turn.
  void PartCosts(std::vector<std::chrono::milliseconds> costs) {
    part_costs_ = std::move(costs);
    part_ = 0;
  }
  std::int64_t Orders() { return db_.Count("SELECT COUNT(*) FROM orders"); }
  std::int64_t Triggers() {
    return db_.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                     "('financial_operations_no_delete', 'financial_operation_items_no_delete')");
  }

  testkit::SilencedLogger quiet_;
  testkit::MigratedDb db_;
  std::shared_ptr<HookedRepository> repo_;
  const Context ctx_ = Context::Background();
  std::vector<std::chrono::milliseconds> part_costs_{std::chrono::milliseconds{0}};
  std::size_t part_ = 0;
  bool part_ending_ = false;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(StorageLifecycleStoreTest, Eligibility) {
  // Payment evidence keeps o-1-0 back.
  db_.Exec("INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
           "merchant_account_id, external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, "
           "received_at, business_date_local, order_id, payload_hash, source_kind, application_state, created_at, "
           "updated_at) VALUES ('pe', 'rest-1', 'i', 'do', 'p', 'a', 'tx', 'payment', 1, 'RUB', 'card', 't', 't', "
           "'2024-04-02', 'o-1-0', '" + std::string(64, 'a') + "', 'integration', 'received', 't', 't')");
  // A guest transfer names its source (o-1-1) and its child (o-2-0): neither goes.
  db_.Exec("INSERT INTO order_guest_transfers (command_id, restaurant_id, source_order_id, child_order_id, guest_id, "
           "payload_hash, preview_hash, source_version, split_mode, settings_revision, tax_delta_minor, source_closed, "
           "allocation_snapshot, created_at) VALUES ('cmd-gt', 'rest-1', 'o-1-1', 'o-2-0', 'g-1-1', '" +
           std::string(64, 'a') + "', '" + std::string(64, 'b') + "', 1, 'proportional', 0, 0, 1, '{}', 't')");
  struct Case {
    std::string cutoff;
    std::int64_t closed_orders;
  } cases[] = {
      {"2024-04-01", 0},  // a check on the cut-off day stays
      {"2024-04-02", 2},  // the day before goes
      {"2024-04-03", 2},  // both orders of 2024-04-02 are excluded
      {"2024-04-04", 3},  // and the transfer's child of 2024-04-03
  };
  for (const Case& c : cases) {
    auto counts = repo_->DryRunStorageRetention(ctx_, c.cutoff);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->Eligible.ClosedOrders, c.closed_orders) << c.cutoff;
  }
  // Open, cancelled and check-less orders never go.
  db_.Exec("UPDATE orders SET status = 'cancelled', cancelled_at = 't' WHERE id = 'o-2-0'");
  db_.Exec("UPDATE orders SET status = 'open', closed_at = NULL WHERE id = 'o-2-1'");
  db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
           "guest_count, opened_at, closed_at, created_at, updated_at) VALUES ('o-nocheck', 'e-nocheck', 'rest-1', "
           "'node-1', 'sh-0', 'closed', 'tab-a', 'A1', 1, 't', 't', 't', 't')");
  auto after = repo_->DryRunStorageRetention(ctx_, "2024-04-04");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Eligible.ClosedOrders, 2);
  // The plan's range still covers the excluded orders' dates; the export scope's holds only its checks.
  auto plan = repo_->BuildStorageArchiveExportPlan(ctx_, "2024-04-04");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Manifest.BusinessDateRange.Newest, "2024-04-02");
  auto scope = repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", [](std::string_view, std::string_view) { return Ok(); });
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->BusinessDateRange.Oldest, "2024-04-01");
  EXPECT_EQ(scope->BusinessDateRange.Newest, "2024-04-01");
  EXPECT_EQ(scope->Counts.ClosedOrders, 2);
}

TEST_F(StorageLifecycleStoreTest, ScopedBlockersAgainstWholeDatabaseOnes) {
  // An open order of a later shift blocks the dry run but not the scope of an earlier cut-off.
  db_.Exec("INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
           "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-late', 'rest-1', 'node-1', 'emp-1', "
           "'open', '2024-04-09', 't', 0, 't', 't');"
           "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
           "guest_count, opened_at, created_at, updated_at) VALUES ('o-late', 'e-late', 'rest-1', 'node-1', 'sh-late', "
           "'open', 'tab-a', 'A1', 1, 't', 't', 't')");
  auto dry = repo_->DryRunStorageRetention(ctx_, "2024-04-04");
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->BlockReasons, (std::vector<std::string>{"active_orders", "open_shifts"}));
  auto sink = [](std::string_view, std::string_view) { return Ok(); };
  auto scope = repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", sink);
  ASSERT_TRUE(scope);
  EXPECT_FALSE(scope->Blocked);
  // Unsent outbox of a later order does not block; of an eligible payment it does.
  db_.Exec("INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, "
           "aggregate_id, command_type, payload_json, status, created_at, updated_at, producer_id, producer_epoch_id, "
           "producer_sequence, payload_sha256_hex) VALUES ('ob-late', 'c', 1, 'edge_device', 'node-1', 'node-1', "
           "'Order', 'o-late', 'OrderOpened', '{}', 'pending', 't', 't', 'node-1', 'e-late', 1, '" +
           std::string(64, 'b') + "')");
  scope = repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", sink);
  ASSERT_TRUE(scope);
  EXPECT_FALSE(scope->Blocked);
  db_.Exec("UPDATE pos_sync_outbox SET status = 'failed', sent_at = NULL WHERE id = 'ob-Payment-0-1'");
  // An open order of a shift dated before the cut-off is an open boundary of the scope.
  db_.Exec("UPDATE orders SET shift_id = 'sh-0' WHERE id = 'o-late'");
  scope = repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", sink);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->BlockReasons, (std::vector<std::string>{"pending_edge_to_cloud_outbox", "open_operational_boundary"}));
  auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "storage archive destructive apply blocked: pending_edge_to_cloud_outbox,open_operational_boundary");
  EXPECT_EQ(Orders(), 7);
}

// The apply's runtime scope: a scope that its blockers refuse is not counted (its apply is refused
// whatever the counts say), its own unsent count is the one its counts carry, and a quiet scope is
// counted whole.
TEST_F(StorageLifecycleStoreTest, TheApplyScopeCountsOnlyAQuietCutoffAndCarriesItsUnsentCount) {
  struct Case {
    std::string name;
    std::string sql;
    std::int64_t unsent;
    bool counted;
  };
  const std::string unsent_payment = "UPDATE pos_sync_outbox SET status = 'pending', sent_at = NULL "
                                     "WHERE id = 'ob-Payment-0-1';";
  const std::string unsent_check = "UPDATE pos_sync_outbox SET status = 'failed', sent_at = NULL "
                                   "WHERE id = (SELECT MIN(id) FROM pos_sync_outbox WHERE aggregate_type = 'Check');";
  const std::string open_shift = "UPDATE shifts SET status = 'open', closed_at = NULL WHERE id = 'sh-0';";
  const Case cases[] = {
      {"quiet", "", 0, true},
      {"one unsent row alone", unsent_payment, 1, false},
      {"two unsent rows alone", unsent_payment + unsent_check, 2, false},
      {"an open shift alone", open_shift, 0, false},
      {"an open shift and an unsent row", open_shift + unsent_payment, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::MigratedDb db;
    db.Exec(SeedSQL() + c.sql);
    Repository repo(db.db(), {});
    auto scope = repo.BuildStorageArchiveApplyRuntimeScope(ctx_, "2024-04-04");
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_EQ(scope->BlockingOutboxMessages, c.unsent);
    EXPECT_EQ(scope->Counts.BlockingOutboxMessages, c.unsent);
    EXPECT_EQ(scope->Counted, c.counted);
    if (c.counted) {
      EXPECT_EQ(scope->Counts.ClosedOrders, 6);
      EXPECT_FALSE(scope->Tables.empty());
    } else {
      EXPECT_EQ(scope->Counts.ArchivedRows, 0);
      EXPECT_EQ(scope->Counts.ClosedOrders, 0);
      EXPECT_TRUE(scope->Tables.empty());
      EXPECT_TRUE(scope->HeldOrders.empty());
    }
  }
}

// "Already applied" asks whether any order of the archive is still in the runtime database: the ids
// go a few hundred to a statement, and an order that remains is found in any of them.
TEST_F(StorageLifecycleStoreTest, AnOrderThatRemainsIsFoundWhereverTheArchiveListsIt) {
  constexpr std::size_t kIds = 1201;
  const std::optional<std::size_t> places[] = {std::nullopt, 0, 499, 500, 501, 999, 1000, kIds - 1};
  for (const std::optional<std::size_t>& at : places) {
    SCOPED_TRACE(at ? "the remaining order at " + std::to_string(*at) : std::string("no order remains"));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kIds; ++i) ids.push_back(at == i ? "o-0-0" : "gone-" + std::to_string(i));
    auto remain = repo_->StorageOrdersRemain(ctx_, ids);
    ASSERT_TRUE(remain) << remain.error().message();
    EXPECT_EQ(*remain, at.has_value());
  }
}

TEST_F(StorageLifecycleStoreTest, TheApplyDeletesTheCutoffWholeAndPutsTheGuardsBack) {
  auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-03");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->ClosedOrders, 4);
  EXPECT_EQ(applied->ArchivedRows, 4 * testkit::kArchivedRowsPerOrder + 2 * testkit::kArchivedRowsPerRefund);
  EXPECT_EQ(Orders(), 2);  // the cut-off day stays, with every row of it
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), 6);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations"), 1);
  EXPECT_EQ(Triggers(), 2);
  auto refused = db_.db()->ExecContext(ctx_, "DELETE FROM financial_operations");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("financial_operations are append-only"), std::string::npos);
  auto again = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-03");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ArchivedRows, 0);
}

TEST_F(StorageLifecycleStoreTest, AFailedApplyRollsEverythingBack) {
  struct Case {
    std::string name;
    std::string setup;
    std::function<Status(const Context&, int)> step;
    std::string want;
    std::string cleanup;
  } cases[] = {
      // A table the apply does not know that still names an archived order: the commit refuses it and
      // the error names the key.
      {"a row of another table that names an archived order",
       "CREATE TABLE order_notes (id TEXT PRIMARY KEY, order_id TEXT NOT NULL REFERENCES orders(id));"
       "INSERT INTO order_notes VALUES ('n-1', 'o-0-0')",
       nullptr, "rows outside the archive still reference deleted rows (order_notes.order_id -> orders.id)",
       "DROP TABLE order_notes"},
      {"a delete the database refuses",
       "CREATE TRIGGER kitchen_tickets_kept BEFORE DELETE ON kitchen_tickets BEGIN "
       "SELECT RAISE(ABORT, 'kitchen tickets are kept'); END",
       nullptr, "delete from kitchen_tickets: kitchen tickets are kept", "DROP TRIGGER kitchen_tickets_kept"},
      {"a leftover row before the re-count", "",
       [this](const Context& c, int statement) -> Status {
         if (statement != Repository::StorageArchiveApplyStatements()) return Ok();
         return sqlite::Exec(sqlite::StatementRunner(c, *db_.db()), c,
                             "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, "
                             "aggregate_type, aggregate_id, device_id, node_device_id, payload_json, occurred_at, "
                             "created_at) VALUES ('late', 'late', 'late', 'v1', 'OrderNoted', 'Order', 'o-0-0', "
                             "'node-1', 'node-1', '{}', 't', 't')");
       },
       "storage archive destructive apply left 1 eligible rows", ""},
      // A journal row of an archived check, once the checks are gone: the re-count still knows the
      // check as a reference of the listed orders.
      {"a leftover journal row of a deleted check", "",
       [this](const Context& c, int statement) -> Status {
         if (statement != Repository::StorageArchiveApplyStatements()) return Ok();
         return sqlite::Exec(sqlite::StatementRunner(c, *db_.db()), c,
                             "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, "
                             "aggregate_type, aggregate_id, device_id, node_device_id, payload_json, occurred_at, "
                             "created_at) VALUES ('late-check', 'late-check', 'late-check', 'v1', 'CheckNoted', "
                             "'Check', 'c-0-0', 'node-1', 'node-1', '{}', 't', 't')");
       },
       "storage archive destructive apply left 1 eligible rows", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) {
      auto set = db_.db()->ExecContext(ctx_, c.setup);
      ASSERT_TRUE(set) << set.error().message();
    }
    repo_->step = c.step;
    auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04");
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message().find(c.want), std::string::npos) << applied.error().message();
    EXPECT_EQ(Orders(), 6);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operation_items"), 3);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log"), 18);
    EXPECT_EQ(Triggers(), 2);
    if (!c.cleanup.empty()) db_.Exec(c.cleanup);
  }
  repo_->step = nullptr;
  auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Orders(), 0);
}

// Every guard the apply passes is put back as the schema wrote it, in the same transaction.
TEST_F(StorageLifecycleStoreTest, TheApplyPutsEveryGuardBackAsTheSchemaWroteIt) {
  db_.Exec(testkit::DeliveryOrderSQL());
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == "financial_compensation_commands" || c.Table == "delivery_external_line_bindings" ||
        c.Table == "delivery_external_fulfillment_facts") {
      db_.Exec(c.Setup);
    }
  }
  db_.Exec("INSERT INTO delivery_external_shipments (integration_id, provider_id, merchant_account_id, shipment_key, "
           "delivery_order_id, created_at) VALUES ('int-1', 'prov-1', 'acc-1', 'ship-1', 'do-0-1', 't')");
  const std::string kTriggers = "SELECT group_concat(name || ':' || sql, '|') FROM "
                                "(SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name)";
  const std::string before = testkit::Text(*db_.db(), kTriggers);
  auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Orders(), 0);
  EXPECT_EQ(testkit::Text(*db_.db(), kTriggers), before);
  for (const char* table : {"financial_compensations", "financial_compensation_commands",
                            "financial_compensation_completions", "delivery_external_line_bindings",
                            "delivery_external_shipments", "delivery_external_fulfillment_facts"}) {
    EXPECT_EQ(db_.Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

// Why closed orders before the cut-off stay, counted by reason: the rule's exclusions, a row still in
// use, and an order that stays naming one it reverses.
TEST_F(StorageLifecycleStoreTest, HeldOrdersAreCountedByReason) {
  db_.Exec(testkit::DeliveryOrderSQL());
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == "ticket_units" || c.Table == "orders (a reopened order still open)") db_.Exec(c.Setup + c.Live);
  }
  db_.Exec("UPDATE ticket_units SET order_id = 'o-1-0', check_id = 'c-1-0', order_line_id = 'l-1-0-1'");
  auto dry = repo_->DryRunStorageRetention(ctx_, "2024-04-04");
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->HeldOrders, (std::vector<storage::ArchiveHeldOrders>{{"active_ticket_unit", 1},
                                                                       {"referenced_by_kept_order", 1}}));
  EXPECT_EQ(dry->Eligible.ClosedOrders, 4);
  auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx_, "2024-04-04");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->HeldOrders, dry->HeldOrders);
  ASSERT_FALSE(scope->Tables.empty());
  EXPECT_EQ(scope->Tables.front(), (storage::ArchiveTableRowCount{"orders", 4}));
  std::int64_t rows = 0;
  for (const auto& t : scope->Tables) rows += t.Rows;
  EXPECT_EQ(rows, scope->Counts.ArchivedRows);
  auto applied = repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE id IN ('o-0-1', 'o-1-0', 'o-r-0-1')"), 3);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ticket_units"), 1);
}

std::vector<std::string> PlanOf(sqldb::Db& db, const std::string& sql, const sqldb::Args& args = {"2024-04-04"}) {
  std::vector<std::string> plan;
  auto rows = db.QueryContext(Context::Background(), "EXPLAIN QUERY PLAN " + sql, args);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return plan;
  while (rows->Next()) {
    std::int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    EXPECT_TRUE(rows->Scan(id, parent, unused, detail));
    plan.push_back(detail);
  }
  rows->Close();
  return plan;
}

// The export's first statement, the journal rows of the archived aggregates in archive order, reads
// the index alone: no row of local_event_log, whose payloads sit before created_at.
TEST_F(StorageLifecycleStoreTest, TheJournalListingReadsOnlyAnIndex) {
  const std::string sql = Repository::StorageArchiveRowidsStatement("local_event_log_summary");
  ASSERT_FALSE(sql.empty());
  std::vector<std::string> journal;
  for (const std::string& detail : PlanOf(*db_.db(), sql)) {
    if (detail.find("local_event_log") != std::string::npos) journal.push_back(detail);
  }
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal[0].starts_with("SEARCH local_event_log USING COVERING INDEX local_event_log_aggregate_created_at"))
      << journal[0];
}

// The plan of a statement as it stands (no value bound), each step's detail, on the connection.
std::vector<std::string> PlanUnbound(sqlite3* db, const std::string& sql) {
  std::vector<std::string> plan;
  sqlite3_stmt* stmt = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(db, explain.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    return plan;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  sqlite3_finalize(stmt);
  return plan;
}

// The archive's reads of the archived aggregates' outbox rows (the unsent counts by the ids of the
// orders the export and the readiness listed and by the apply's list, the references' count and the
// export's listing)
// read pos_sync_outbox_aggregate_status_sequence alone, never a row and its payload; every other read
// of the outbox that these operations, the sender and the sync status run has the same plan with that
// index as without it.
TEST_F(StorageLifecycleStoreTest, TheUnsentOutboxCountsReadTheirIndexAndOtherOutboxReadsKeepTheirPlans) {
  // One row waits, so that the readiness' scoped count runs too.
  db_.Exec("UPDATE pos_sync_outbox SET status = 'pending', sent_at = NULL WHERE id = 'ob-Payment-0-1'");
  const testkit::StatementTrace trace(*db_.db());
  ASSERT_TRUE(trace.ok());
  auto sink = [](std::string_view, std::string_view) { return Ok(); };
  ASSERT_TRUE(repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", sink));
  ASSERT_TRUE(repo_->BuildStorageArchiveApplyRuntimeScope(ctx_, "2024-04-04"));
  // The apply refuses the scope after its own count by its list.
  ASSERT_FALSE(repo_->ApplyStorageArchiveDestructive(ctx_, "2024-04-04"));
  ASSERT_TRUE(repo_->GetStorageLifecycleStatus(ctx_));
  ASSERT_TRUE(repo_->DryRunStorageRetention(ctx_, "2024-04-04"));
  ASSERT_TRUE(repo_->CountUnsentOutbox(ctx_));
  ASSERT_TRUE(repo_->OldestWaitingOutboxAgeSeconds(ctx_));
  ASSERT_TRUE(repo_->GetSyncStatus(ctx_));
  ASSERT_TRUE(repo_->ClaimPendingOutbox(ctx_, 10, "sender-1", "2024-04-10T10:00:00Z"));
  std::set<std::string> reads;
  for (const std::string& sql : trace.Texts()) {
    if (sql.find("pos_sync_outbox") != std::string::npos && !sql.starts_with("DELETE")) reads.insert(sql);
  }
  // The listed orders' statements name the temporary lists, which the apply drops with its rollback.
  db_.Exec("CREATE TEMP TABLE IF NOT EXISTS _tmp_eligible_order_ids (id TEXT PRIMARY KEY);"
           "CREATE TEMP TABLE IF NOT EXISTS _tmp_eligible_refs (aggregate_type TEXT NOT NULL, aggregate_id TEXT NOT "
           "NULL, PRIMARY KEY (aggregate_type, aggregate_id)) WITHOUT ROWID");
  auto conn = db_.db()->GetConn(ctx_);
  ASSERT_TRUE(conn);
  sqlite3* raw = conn->Driver()->raw();
  int scoped = 0, listings = 0, claim = 0;
  for (const std::string& sql : reads) {
    SCOPED_TRACE(sql.substr(sql.size() > 200 ? sql.size() - 200 : 0));
    const std::vector<std::string> with = PlanUnbound(raw, sql);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN; DROP INDEX pos_sync_outbox_aggregate_status_sequence", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::vector<std::string> without = PlanUnbound(raw, sql);
    ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // The archive's reads of the archived aggregates' rows: the unsent counts, the references' count
    // and the listing in archive order.
    if (sql.find("FROM pos_sync_outbox WHERE (aggregate_type, aggregate_id) IN") != std::string::npos ||
        sql.find("status <> 'sent' AND (aggregate_type, aggregate_id) IN") != std::string::npos) {
      const bool unsent = sql.find("status <> 'sent'") != std::string::npos;
      const bool listing = sql.find("SELECT rowid FROM pos_sync_outbox") != std::string::npos;
      scoped += unsent;
      listings += listing;
      std::string outbox;
      for (const std::string& step : with) {
        if (step.find("pos_sync_outbox") != std::string::npos) outbox += step + "\n";
      }
      const std::string index = "SEARCH pos_sync_outbox USING COVERING INDEX pos_sync_outbox_aggregate_status_sequence ";
      if (unsent) {
        EXPECT_EQ(outbox, index + "(aggregate_type=? AND aggregate_id=? AND sync_direction=?)\n");
      } else if (listing) {
        EXPECT_EQ(outbox, index + "(aggregate_type=? AND aggregate_id=?)\n");
      } else {
        // The references' count needs no column of the row either (the smaller aggregate index holds it).
        EXPECT_TRUE(outbox.starts_with("SEARCH pos_sync_outbox USING COVERING INDEX ")) << outbox;
      }
      continue;
    }
    claim += sql.find("SET status = 'processing'") != std::string::npos;
    EXPECT_EQ(with, without);
    for (const std::string& step : with) EXPECT_EQ(step.find("pos_sync_outbox_aggregate_status_sequence"), std::string::npos);
  }
  (void)conn->Close();
  EXPECT_EQ(scoped, 2) << "the count by the listed orders' ids (the export's and the readiness') and the apply's";
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(claim, 1);
  EXPECT_GE(reads.size(), 8u);
}

// The rule walks the orders that name another (a refund's reopened order, a guest settlement) by
// their indexes: a scan of orders would read every order's frozen menu to reach source_order_id.
TEST_F(StorageLifecycleStoreTest, TheRuleScansNoOrdersRows) {
  const std::vector<std::string> plan = PlanOf(*db_.db(), Repository::StorageArchiveOrdersListingStatement());
  std::string all;
  for (const std::string& detail : plan) {
    all += detail + "\n";
    // r: the orders that name another one; their lookups go through the indexes on the naming columns.
    if (detail.starts_with("SCAN r") && detail.find("COVERING INDEX") == std::string::npos) ADD_FAILURE() << detail;
  }
  EXPECT_FALSE(plan.empty());
  std::cerr << all;
}

// A part of the export's listing reads the checks of its key range by their index on (business date,
// close time, id) and each one's order by its id: it reads no more of the database than its part.
TEST_F(StorageLifecycleStoreTest, AListingPartReadsOnlyItsChecks) {
  const std::vector<std::string> plan =
      PlanOf(*db_.db(), Repository::StorageArchiveOrdersListingPartStatement(),
             {"2024-04-04", "2024-04-01", "2024-04-01T12:00:00Z", "c-0-1", "2024-04-02", "2024-04-02T12:00:00Z",
              "c-1-1"});
  std::string all;
  bool checks_by_key = false;
  for (const std::string& detail : plan) {
    all += detail + "\n";
    if (detail.starts_with("SCAN o") || detail.starts_with("SCAN c ") || detail == "SCAN c") ADD_FAILURE() << detail;
    if (detail.starts_with("SEARCH r") && detail.find("INDEX") == std::string::npos) ADD_FAILURE() << detail;
    checks_by_key |= detail.starts_with("SEARCH c USING INDEX checks_business_date_closed_at ((business_date_local,"
                                        "closed_at,id)>(?,?,?)");
  }
  EXPECT_TRUE(checks_by_key) << all;
}

// The export's listing, a part of the checks at a time, gives the ids of the rule's one statement,
// in its order, for parts of every size: parts that end inside a day of checks closed at the same
// moment (their ids decide), a check of a business day closed after midnight and one of the next
// day closed before the others, an excluded order between two listed ones, a given-up reopened order
// listed with the order it reverses (its id sorts after every other), and cut-offs that list none,
// some and all of the days.
TEST_F(StorageLifecycleStoreTest, TheListingInPartsGivesTheOneStatementsIds) {
  db_.Exec(testkit::DeliveryOrderSQL());
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == "financial_compensation_completions") db_.Exec(c.Setup);
  }
  ASSERT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE reversed_from_order_id = 'o-0-1'"), 1);
  db_.Exec("UPDATE checks SET closed_at = '2024-04-03T01:30:00Z' WHERE id = 'c-1-1'");
  db_.Exec("UPDATE checks SET closed_at = '2024-04-02T23:59:00Z' WHERE id = 'c-2-0'");
  db_.Exec("INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
           "merchant_account_id, external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, "
           "received_at, business_date_local, order_id, payload_hash, source_kind, application_state, created_at, "
           "updated_at) VALUES ('pe', 'rest-1', 'i', 'do', 'p', 'a', 'tx', 'payment', 1, 'RUB', 'card', 't', 't', "
           "'2024-04-02', 'o-1-0', '" + std::string(64, 'a') + "', 'integration', 'received', 't', 't')");
  const auto one_statement = [&](const std::string& cutoff) {
    nlohmann::json ids = nlohmann::json::array();
    auto rows = db_.db()->QueryContext(ctx_, Repository::StorageArchiveOrdersListingStatement(), {cutoff});
    EXPECT_TRUE(rows) << rows.error().message();
    while (rows && rows->Next()) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      ids.push_back(id);
    }
    if (rows) rows->Close();
    return ids;
  };
  for (const std::string cutoff : {"2024-04-01", "2024-04-02", "2024-04-03", "2024-04-04"}) {
    const nlohmann::json expected = one_statement(cutoff);
    if (cutoff == "2024-04-04") {
      ASSERT_EQ(expected, nlohmann::json::parse(R"(["o-0-0","o-0-1","o-1-1","o-2-0","o-2-1","o-r-0-1"])"))
          << "the seed's cases";
    }
    for (std::size_t checks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                               std::size_t{100}, Repository::kArchiveListingChecks}) {
      repo_->listing_checks = checks;
      auto listed = repo_->listArchiveOrderIds(ctx_, cutoff);
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(nlohmann::json::parse(*listed), expected) << cutoff << ", " << checks << " checks a part";
    }
  }
}

// The seed of the listing's cases: a delivery order, a compensation's completion, a given-up reopened
// order listed with the order it reverses, checks of a business day closed after midnight and before
// the others, and an order held back by payment evidence.
void SeedListingCases(testkit::MigratedDb& db) {
  db.Exec(testkit::DeliveryOrderSQL());
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == "financial_compensation_completions") db.Exec(c.Setup);
  }
  db.Exec("UPDATE checks SET closed_at = '2024-04-03T01:30:00Z' WHERE id = 'c-1-1'");
  db.Exec("UPDATE checks SET closed_at = '2024-04-02T23:59:00Z' WHERE id = 'c-2-0'");
  db.Exec("INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
          "merchant_account_id, external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, "
          "received_at, business_date_local, order_id, payload_hash, source_kind, application_state, created_at, "
          "updated_at) VALUES ('pe', 'rest-1', 'i', 'do', 'p', 'a', 'tx', 'payment', 1, 'RUB', 'card', 't', 't', "
          "'2024-04-02', 'o-1-0', '" + std::string(64, 'a') + "', 'integration', 'received', 't', 't')");
}

// The dry run, the export plan and the apply's runtime scope (the readiness) list the eligible orders
// a part of the checks at a time and count every set by their ids, each statement by itself; inside a
// transaction they list them in one statement and count by that list. Both give the same answer, for
// parts of every size, quiet scopes and scopes an unsent outbox row blocks, every cut-off.
TEST_F(StorageLifecycleStoreTest, EvaluationsInPartsGiveTheAnswersOfTheOneStatementListing) {
  SeedListingCases(db_);
  const auto in_transaction = [&](auto evaluate) {
    auto conn = db_.db()->GetConn(ctx_);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->ExecContext(ctx_, "BEGIN"));
    auto result = evaluate(tx::WithRunner(ctx_, &*conn));
    EXPECT_TRUE(conn->ExecContext(ctx_, "ROLLBACK"));
    (void)conn->Close();
    return result;
  };
  struct Answers {
    std::string dry_run, plan, scope;
  };
  const auto answers = [&](const Context& ctx, const std::string& cutoff) {
    Answers a;
    auto dry = repo_->DryRunStorageRetention(ctx, cutoff);
    auto plan = repo_->BuildStorageArchiveExportPlan(ctx, cutoff);
    auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx, cutoff);
    EXPECT_TRUE(dry && plan && scope);
    if (!dry || !plan || !scope) return a;
    a.dry_run = json::EncodeText(*dry);
    a.plan = json::EncodeText(*plan);
    a.scope = json::EncodeText(scope->Counts) + json::EncodeText(scope->Tables) + json::EncodeText(scope->HeldOrders) +
              fmt::format(" {} {} {} {} {}", scope->ActiveOrders, scope->OpenShifts, scope->OpenCashSessions,
                          scope->BlockingOutboxMessages, scope->Counted);
    return a;
  };
  for (const std::string blocker : {"", "UPDATE pos_sync_outbox SET status = 'pending', sent_at = NULL "
                                        "WHERE id = 'ob-Payment-0-1'"}) {
    if (!blocker.empty()) db_.Exec(blocker);
    for (const std::string cutoff : {"2024-04-01", "2024-04-02", "2024-04-03", "2024-04-04"}) {
      repo_->listing_checks = Repository::kArchiveListingChecks;
      const Answers one = in_transaction([&](const Context& tx_ctx) { return answers(tx_ctx, cutoff); });
      ASSERT_FALSE(one.scope.empty());
      if (cutoff == "2024-04-04" && blocker.empty()) {
        ASSERT_NE(one.dry_run.find("\"held_orders\":[{\"reason\":\"payment_evidence\",\"orders\":1}]"),
                  std::string::npos)
            << one.dry_run;
      }
      for (std::size_t checks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, Repository::kArchiveListingChecks}) {
        SCOPED_TRACE(cutoff + ", " + std::to_string(checks) + " checks a part" + (blocker.empty() ? "" : ", blocked"));
        repo_->listing_checks = checks;
        const Answers parts = answers(ctx_, cutoff);
        EXPECT_EQ(parts.dry_run, one.dry_run);
        EXPECT_EQ(parts.plan, one.plan);
        EXPECT_EQ(parts.scope, one.scope);
      }
    }
  }
}

// Rows of the two sets that match by either of two columns, each naming two listed orders: an
// override's audit of o-0-1 with the precheck of o-2-1, and a binding of o-0-1's delivery to a line of
// o-2-0 (written past the binding's insert trigger: its keys allow it), beside one of each that names
// o-0-1 alone and an audit of o-0-1 with the precheck of the held o-1-0. Listed, in id order: o-0-0,
// o-0-1, o-1-1, o-2-0, o-2-1, o-r-0-1 (cut-off 2024-04-04).
void SeedRowsOfTwoOrders(testkit::MigratedDb& db) {
  for (const testkit::ReferencingRowCase& c : testkit::ReferencingRowCases()) {
    if (c.Table == "manager_override_audit" || c.Table == "delivery_external_line_bindings") db.Exec(c.Setup);
  }
  db.Exec("INSERT INTO manager_override_audit (id, command_id, restaurant_id, device_id, node_device_id, order_id, "
          "precheck_id, manager_employee_id, action, reason, occurred_at, created_at) VALUES "
          "('moa-two', 'cmd-moa-two', 'rest-1', 'node-1', 'node-1', 'o-0-1', 'p-2-1', 'emp-1', 'cancel_precheck', "
          "'wrong table', 't', 't'), ('moa-held', 'cmd-moa-held', 'rest-1', 'node-1', 'node-1', 'o-0-1', 'p-1-0', "
          "'emp-1', 'cancel_precheck', 'wrong table', 't', 't')");
  db.Exec("DROP TRIGGER delivery_external_line_bindings_insert_scope");
  db.Exec("INSERT INTO delivery_external_line_bindings (delivery_order_id, external_line_id, local_line_id, "
          "first_bound_command_id, first_edge_revision, created_at) VALUES ('do-0-1', 'ext-two', 'l-2-0-1', "
          "'cmd-b-two', 1, 't')");
}

// The next part of a count from the part before: halved after a part that took longer than a page of
// the export (20 ms), down to one order; doubled after one under half of it, up to the most; else the
// same, never more than the most.
TEST(StorageLifecycleParts, APartsCostSizesTheNext) {
  using std::chrono::milliseconds;
  struct Case {
    std::size_t orders;
    milliseconds took;
    std::size_t most, next;
  } cases[] = {
      {64, milliseconds{21}, 500, 32},  {64, milliseconds{400}, 500, 32}, {3, milliseconds{21}, 500, 1},
      {1, milliseconds{400}, 500, 1},   {64, milliseconds{20}, 500, 64},  {64, milliseconds{10}, 500, 64},
      {64, milliseconds{9}, 500, 128},  {1, milliseconds{0}, 500, 2},     {256, milliseconds{0}, 500, 500},
      {500, milliseconds{0}, 500, 500}, {500, milliseconds{15}, 2, 2},    {8, milliseconds{30}, 2, 2},
      {1, milliseconds{0}, 1, 1},       {1, milliseconds{0}, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage_lifecycle::NextPartOrders(c.orders, c.took, c.most), c.next)
        << c.orders << " orders took " << c.took.count() << " ms, " << c.most << " at most";
  }
}

// The parts each statement of the counts by given orders bound, in the order they ran, with the ids
// of each part: from the traced statements' texts with their values (the part a JSON array of ids).
std::map<std::string, std::vector<std::vector<std::string>>> BoundParts(const testkit::StatementTrace& trace) {
  std::map<std::string, std::vector<std::vector<std::string>>> parts;
  const std::vector<std::string> texts = trace.Texts();
  const std::vector<std::string> values = trace.Expanded();
  for (std::size_t i = 0; i < texts.size() && i < values.size(); ++i) {
    if (texts[i].find("json_each(?") == std::string::npos) continue;
    const std::size_t from = values[i].find("'[\"");
    const std::size_t to = values[i].find("\"]'", from);
    std::vector<std::string> ids;
    if (from != std::string::npos && to != std::string::npos) {
      for (const auto& id : nlohmann::json::parse(values[i].substr(from + 1, to + 2 - from - 1))) ids.push_back(id);
    }
    parts[texts[i]].push_back(std::move(ids));
  }
  return parts;
}

// The counts by the listed orders go a part of the list a statement and add up the parts: for parts
// of every size, also when the size changes in the middle of the list as the parts' statements take
// more or less than a page of the export, they are the counts of the apply's transaction, one
// statement a set by the list in _tmp_eligible_order_ids (the same rule text), and a row that names
// orders of two parts counts once. Each statement's parts are the list, each id once, in id order, in
// each of the evaluations that ran it.
TEST_F(StorageLifecycleStoreTest, CountsInPartsAreTheOneStatementsCountsAlsoForARowOfTwoParts) {
  SeedListingCases(db_);
  SeedRowsOfTwoOrders(db_);
  const std::string cutoff = "2024-04-04";
  struct Answers {
    std::string tables, counts, retention, plan, held;
  };
  const auto answers = [&](const Context& ctx) {
    Answers a;
    auto dry = repo_->DryRunStorageRetention(ctx, cutoff);
    auto plan = repo_->BuildStorageArchiveExportPlan(ctx, cutoff);
    auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx, cutoff);
    EXPECT_TRUE(dry && plan && scope);
    if (!dry || !plan || !scope) return a;
    EXPECT_TRUE(scope->Counted);
    EXPECT_EQ(json::EncodeText(dry->EligibleTables), json::EncodeText(scope->Tables));
    a.tables = json::EncodeText(scope->Tables);
    a.counts = json::EncodeText(scope->Counts);
    a.retention = json::EncodeText(dry->Eligible);
    a.plan = json::EncodeText(plan->ArchiveSet);
    a.held = json::EncodeText(dry->HeldOrders) + json::EncodeText(scope->HeldOrders);
    return a;
  };
  Answers one;
  {
    auto conn = db_.db()->GetConn(ctx_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecContext(ctx_, "BEGIN"));
    one = answers(tx::WithRunner(ctx_, &*conn));
    ASSERT_TRUE(conn->ExecContext(ctx_, "ROLLBACK"));
    (void)conn->Close();
  }
  // The fixture's rows are counted once each by the one statement.
  ASSERT_NE(one.tables.find("{\"name\":\"manager_override_audit\",\"rows\":3}"), std::string::npos) << one.tables;
  ASSERT_NE(one.tables.find("{\"name\":\"delivery_external_line_bindings\",\"rows\":2}"), std::string::npos)
      << one.tables;
  ASSERT_NE(one.held.find("payment_evidence"), std::string::npos) << one.held;
  auto listed_text = repo_->listArchiveOrderIds(ctx_, cutoff);
  ASSERT_TRUE(listed_text) << listed_text.error().message();
  std::vector<std::string> listed;
  for (const auto& id : nlohmann::json::parse(*listed_text)) listed.push_back(id);
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed.size(), 6u);
  using std::chrono::milliseconds;
  const milliseconds fast{0}, slow{25};
  const std::vector<milliseconds> costs[] = {
      {fast},                    // parts of 1, 2, 4, ... orders
      {slow},                    // one order a part throughout
      {fast, slow, fast, fast},  // 1, 2, then 1 again, then 2, ... in the middle of the list
      {fast, fast, slow, milliseconds{15}, slow, fast, fast},
  };
  bool shrank_mid_list = false;
  std::set<std::size_t> sizes;
  for (std::size_t c = 0; c < std::size(costs); ++c) {
    for (std::size_t orders : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                               std::size_t{6}, std::size_t{7}, Repository::kArchiveListingChecks}) {
      SCOPED_TRACE(std::to_string(orders) + " a part at most, costs " + std::to_string(c));
      repo_->listing_checks = orders;
      PartCosts(costs[c]);
      testkit::StatementTrace trace(*db_.db());
      ASSERT_TRUE(trace.ok());
      const Answers parts = answers(ctx_);
      const auto bound_parts = BoundParts(trace);
      EXPECT_EQ(parts.tables, one.tables);
      EXPECT_EQ(parts.counts, one.counts);
      EXPECT_EQ(parts.retention, one.retention);
      EXPECT_EQ(parts.plan, one.plan);
      EXPECT_EQ(parts.held, one.held);
      ASSERT_GE(bound_parts.size(), 38u);  // every set's count, and the held orders' part
      for (const auto& [sql, runs] : bound_parts) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < runs.size(); ++i) {
          EXPECT_LE(runs[i].size(), orders) << sql;
          sizes.insert(runs[i].size());
          if (i > 0 && i + 1 < runs.size() && runs[i].size() < runs[i - 1].size()) shrank_mid_list = true;
          ids.insert(ids.end(), runs[i].begin(), runs[i].end());
        }
        // The dry run, the plan and the readiness each ran the statement over the whole list.
        ASSERT_EQ(ids.size() % listed.size(), 0u) << sql;
        for (std::size_t from = 0; from < ids.size(); from += listed.size()) {
          EXPECT_EQ(std::vector<std::string>(ids.begin() + from, ids.begin() + from + listed.size()), listed) << sql;
        }
      }
    }
  }
  // The cuts were many: parts of one, two and three orders (a count's first part is one order, and a
  // part at most doubles the one before), and a part smaller than the one before in the middle of the
  // list.
  EXPECT_TRUE(shrank_mid_list);
  EXPECT_EQ(sizes, (std::set<std::size_t>{1, 2, 3}));
}

// Each part of the listing covers exactly its number of checks before the cut-off, eligible or not:
// with k checks a part and n checks, n / k parts end at a check and one more lists the rest (none
// when k divides n).
TEST_F(StorageLifecycleStoreTest, EachPartOfTheListingCoversExactlyItsChecks) {
  SeedListingCases(db_);
  for (const std::string cutoff : {"2024-04-02", "2024-04-04"}) {
    const std::int64_t n = db_.Count("SELECT COUNT(*) FROM checks WHERE business_date_local < '" + cutoff + "'");
    ASSERT_GE(n, 2);
    for (std::int64_t k = 1; k <= n + 1; ++k) {
      repo_->listing_checks = static_cast<std::size_t>(k);
      int parts = 0;
      repo_->listing_part = [&](const Context&, int part) {
        parts = part;
        return Ok();
      };
      auto listed = repo_->listArchiveOrderIds(ctx_, cutoff);
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(parts, n / k + 1) << cutoff << ": " << n << " checks, " << k << " a part";
    }
  }
}

// A terminal that writes one row each time it is let go, on a thread of its own.
class Terminal {
 public:
  explicit Terminal(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)), thread_([this] { Run(); }) {}
  ~Terminal() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Lets the next write go and waits until it is in line for the connection or done.
  void WriteAndQueue() {
    int want = 0;
    {
      std::lock_guard lock(mu_);
      want = ++allowed_;
    }
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db_->Waiting() == 0 && returned_.load() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  // Waits until every write let go has returned.
  void WaitForAll() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return returned_.load() == allowed_; });
  }
  bool failed() const { return failed_.load(); }

 private:
  void Run() {
    for (int done = 0;; ++done) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stop_ || allowed_ > done; });
        if (allowed_ <= done) return;
      }
      if (!db_->ExecContext(Context::Background(), "INSERT INTO between_statements VALUES (?)", {done + 1})) {
        failed_ = true;
      }
      {
        std::lock_guard lock(mu_);
        returned_.fetch_add(1);
      }
      changed_.notify_all();
    }
  }
  std::shared_ptr<sqldb::Db> db_;
  std::mutex mu_;
  std::condition_variable changed_;
  int allowed_ = 0;
  bool stop_ = false;
  std::atomic<int> returned_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// A terminal's write that comes while the listing of the eligible orders runs waits for one of its
// statements at most, also when the caller runs the evaluation in a request's lease scope: the write
// let go after a part, once it is in line, has committed by the time the next part is done, though
// the listing goes on at once (a scope's parked connection goes to a waiter only after a pause).
TEST_F(StorageLifecycleStoreTest, ATerminalsWriteWaitsForOneStatementOfTheListingAtMost) {
  db_.Exec("CREATE TABLE between_statements (step INTEGER)");
  using Evaluation = std::function<Status(const Context&)>;
  const std::pair<std::string, Evaluation> evaluations[] = {
      {"the export",
       [&](const Context& ctx) -> Status {
         auto scope = repo_->BuildStorageArchiveExportScope(ctx, "2024-04-04",
                                                            [](std::string_view, std::string_view) { return Ok(); });
         if (!scope) return Fail(scope.error());
         return Ok();
       }},
      {"the readiness",
       [&](const Context& ctx) -> Status {
         auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx, "2024-04-04");
         if (!scope) return Fail(scope.error());
         EXPECT_TRUE(scope->Counted);
         return Ok();
       }},
      {"the dry run",
       [&](const Context& ctx) -> Status {
         auto dry = repo_->DryRunStorageRetention(ctx, "2024-04-04");
         if (!dry) return Fail(dry.error());
         return Ok();
       }},
  };
  for (const auto& [name, evaluate] : evaluations) {
    SCOPED_TRACE(name);
    db_.Exec("DELETE FROM between_statements");
    Terminal terminal(db_.db());
    repo_->listing_checks = 1;
    int parts = 0;
    repo_->listing_part = [&](const Context& ctx, int part) -> Status {
      parts = part;
      // What the listing's own next statement sees: every write let go after the parts before.
      std::int64_t written = -1;
      EXPECT_TRUE(db_.db()->QueryRowContext(ctx, "SELECT COUNT(*) FROM between_statements").Scan(written));
      EXPECT_EQ(written, part - 1) << "part " << part;
      terminal.WriteAndQueue();
      return Ok();
    };
    {
      sqldb::LeaseScope scope(ctx_, db_.db());
      Status done = evaluate(scope.Ctx());
      ASSERT_TRUE(done) << done.error().message();
    }
    terminal.WaitForAll();
    EXPECT_FALSE(terminal.failed());
    EXPECT_GT(parts, 3);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM between_statements"), parts);
    repo_->listing_part = nullptr;
  }
}

// The statements a handle's connection starts, to a callback on the thread that runs them (while it
// holds the connection); statements of triggers are left out.
class StatementHook {
 public:
  StatementHook(sqldb::Db& db, std::function<void(std::string_view)> started) : started_(std::move(started)) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &StatementHook::Started, this);
    (void)conn->Close();
  }
  ~StatementHook() {
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  bool ok() const { return raw_ != nullptr; }

 private:
  static int Started(unsigned, void* self, void*, void* sql) {
    const std::string_view text = static_cast<const char*>(sql);
    if (!text.starts_with("--")) static_cast<StatementHook*>(self)->started_(text);
    return 0;
  }
  std::function<void(std::string_view)> started_;
  sqlite3* raw_ = nullptr;
};

// Between two statements of the counts by the listed orders, each of which binds one part of the list,
// a terminal's write runs: let go as a part's statement starts, it is the connection's next statement.
// Every such statement runs once for each part of the list (six parts of one order; of two at most,
// four: one order first, what a part costs not known before, then two, two and the last), and
// the counts go by the one list: the first write opens a listed order, and its rows are still counted
// as the transaction's one statement counted them before it.
TEST_F(StorageLifecycleStoreTest, ATerminalsWriteRunsBetweenThePartsOfTheCountsWhichGoByTheOneList) {
  SeedListingCases(db_);
  SeedRowsOfTwoOrders(db_);
  const std::string cutoff = "2024-04-04";
  db_.Exec("CREATE TABLE between_statements (step INTEGER)");
  db_.Exec("CREATE TRIGGER between_statements_first AFTER INSERT ON between_statements WHEN NEW.step = 1 BEGIN "
           "UPDATE orders SET status = 'open', closed_at = NULL WHERE id = 'o-2-1'; END");
  const auto counted = [&](const Context& ctx) {
    auto scope = repo_->BuildStorageArchiveApplyRuntimeScope(ctx, cutoff);
    EXPECT_TRUE(scope) << scope.error().message();
    if (!scope) return std::string();
    EXPECT_TRUE(scope->Counted);
    return json::EncodeText(scope->Counts) + json::EncodeText(scope->Tables);
  };
  std::string one;
  {
    auto conn = db_.db()->GetConn(ctx_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecContext(ctx_, "BEGIN"));
    one = counted(tx::WithRunner(ctx_, &*conn));
    ASSERT_TRUE(conn->ExecContext(ctx_, "ROLLBACK"));
    (void)conn->Close();
  }
  for (const auto& [orders, parts] : {std::pair{std::size_t{1}, 6}, std::pair{std::size_t{2}, 4}}) {
    SCOPED_TRACE(std::to_string(orders) + " a part");
    db_.Exec("DELETE FROM between_statements");
    db_.Exec("UPDATE orders SET status = 'closed', closed_at = opened_at WHERE id = 'o-2-1'");
    repo_->listing_checks = orders;
    std::vector<std::string> started;
    std::map<std::string, int> runs;  // each statement of a part: how many times it ran
    {
      Terminal terminal(db_.db());
      StatementHook hook(*db_.db(), [&](std::string_view sql) {
        started.emplace_back(sql);
        if (sql.find("json_each(?") == std::string_view::npos) return;
        ++runs[std::string(sql)];
        terminal.WriteAndQueue();
      });
      ASSERT_TRUE(hook.ok());
      {
        sqldb::LeaseScope scope(ctx_, db_.db());
        EXPECT_EQ(counted(scope.Ctx()), one);
      }
      terminal.WaitForAll();
      EXPECT_FALSE(terminal.failed());
    }
    ASSERT_GE(runs.size(), 38u);  // every set's count, and the held orders' part
    for (const auto& [sql, n] : runs) EXPECT_EQ(n, parts) << sql;
    int writes = 0;
    for (std::size_t i = 0; i < started.size(); ++i) {
      if (started[i].find("json_each(?") == std::string::npos) continue;
      ++writes;
      EXPECT_TRUE(i + 1 < started.size() && started[i + 1].starts_with("INSERT INTO between_statements"))
          << "after " << started[i] << "\nnext: " << (i + 1 < started.size() ? started[i + 1] : "none");
    }
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM between_statements"), writes);
    EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = 'o-2-1'"), "open");
  }
}

// --- the export in pages

// The archive's lines as the store hands them to the file: "<table>\t<row>\n" each, in order.
struct ExportedLines {
  std::string text;
  storage::ArchiveExportCounts counts;
};
ExportedLines ExportLines(Repository& repo, const Context& ctx, std::string_view cutoff) {
  ExportedLines out;
  auto scope = repo.BuildStorageArchiveExportScope(ctx, cutoff, [&](std::string_view table, std::string_view row) {
    out.text.append(table).append("\t").append(row).append("\n");
    return Ok();
  });
  EXPECT_TRUE(scope) << scope.error().message();
  if (scope) out.counts = scope->Counts;
  return out;
}

// The lines of the closed days are those the export wrote when it read each row set in one statement
// (their SHA-256 taken from that reading of this seed), whatever the size of the pages: one row per
// page, a few, or the default.
TEST_F(StorageLifecycleStoreTest, PagedExportGivesTheLinesOfTheOneStatementReading) {
  db_.Exec("UPDATE order_lines SET name = 'Tea <hot> & milk' WHERE rowid = (SELECT min(rowid) FROM order_lines)");
  const std::string kOneStatementSHA256 = "44ae2d37de3f7a998dbf97b7cd3ff402d2b7d8e092bfe78b1a9cdb44a64ff2a9";
  const std::int64_t kOneStatementRows = 144;
  for (std::size_t rows : {std::size_t{1}, std::size_t{2}, std::size_t{7}, Repository::kExportPageRows}) {
    repo_->page_rows = rows;
    int pages = 0;
    repo_->page = [&](const Context&, int n) {
      pages = n;
      return Ok();
    };
    ExportedLines lines = ExportLines(*repo_, ctx_, "2024-04-04");
    EXPECT_EQ(dbmigrate::SHA256Hex(lines.text), kOneStatementSHA256) << rows << " rows a page";
    EXPECT_EQ(lines.counts.ArchivedRows, kOneStatementRows) << rows;
    if (rows == 1) { EXPECT_EQ(pages, lines.counts.ArchivedRows); }
  }
}

// Between two parts of the listing of the eligible orders, and between the pages after it, the export
// holds no connection: a terminal's write runs there and is not made to wait for the export's end.
TEST_F(StorageLifecycleStoreTest, WritesRunBetweenThePartsOfTheListingAndThePagesOfAnExport) {
  db_.Exec("CREATE TABLE between_statements (step TEXT)");
  const auto write_between = [&](const std::string& step) -> Status {
    auto write = std::async(std::launch::async, [&] {
      return db_.db()
          ->ExecContext(Context::Background(), "INSERT INTO between_statements VALUES (?)", {step})
          .has_value();
    });
    if (write.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the write after " << step << " waited for the export";
      return Fail(Error::New("stop"));
    }
    EXPECT_TRUE(write.get());
    return Ok();
  };
  repo_->listing_checks = 2;
  repo_->page_rows = 3;
  int parts = 0, pages = 0;
  repo_->listing_part = [&](const Context&, int n) {
    parts = n;
    return write_between("part " + std::to_string(n));
  };
  repo_->page = [&](const Context&, int n) {
    pages = n;
    return write_between("page " + std::to_string(n));
  };
  // The export runs in a request's lease scope, as the API runs it.
  sqldb::LeaseScope scope(ctx_, db_.db());
  ExportedLines lines = ExportLines(*repo_, scope.Ctx(), "2024-04-04");
  ASSERT_GT(parts, 2);
  ASSERT_GT(pages, 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM between_statements"), parts + pages);
  EXPECT_GT(lines.counts.ArchivedRows, 0);
}

// A row's large values are read a piece at a time, the pages ending between pieces once their bytes
// (or time) are spent: a journal event of an archived order with a payload of three pages' bytes adds
// at least three pages, and the lines are those of the rows read whole (inside a transaction).
TEST_F(StorageLifecycleStoreTest, APageEndsInsideARowWhoseValuesSpendItsBytes) {
  const auto pages_of = [&](const Context& ctx, std::string& text) {
    int pages = 0;
    repo_->page = [&](const Context&, int n) {
      pages = n;
      return Ok();
    };
    text = ExportLines(*repo_, ctx, "2024-04-04").text;
    repo_->page = nullptr;
    return pages;
  };
  std::string small;
  const int small_pages = pages_of(ctx_, small);
  const std::int64_t kLarge = 3 * static_cast<std::int64_t>(Repository::kExportPageBytes);
  db_.Exec("UPDATE local_event_log SET payload_json = '{\"menu\":\"' || hex(zeroblob(" + std::to_string(kLarge / 2) +
           ")) || '\"}' WHERE rowid = (SELECT MIN(rowid) FROM local_event_log WHERE aggregate_type = 'Order')");
  std::string paged;
  const int large_pages = pages_of(ctx_, paged);
  EXPECT_GE(large_pages, small_pages + 3);
  EXPECT_NE(paged.find("\"payload_size_bytes\":" + std::to_string(kLarge + 11)), std::string::npos);

  auto conn = db_.db()->GetConn(ctx_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->ExecContext(ctx_, "BEGIN"));
  std::string whole;
  (void)pages_of(tx::WithRunner(ctx_, &*conn), whole);
  ASSERT_TRUE(conn->ExecContext(ctx_, "ROLLBACK"));
  (void)conn->Close();
  EXPECT_EQ(dbmigrate::SHA256Hex(paged), dbmigrate::SHA256Hex(whole));
}

// A row listed for the archive and gone before its page is read ends the export with an error: the
// file would not be the archive of the cut-off.
TEST_F(StorageLifecycleStoreTest, AnEligibleRowThatGoesDuringTheExportFailsIt) {
  ExportedLines whole = ExportLines(*repo_, ctx_, "2024-04-04");
  ASSERT_GT(whole.counts.KitchenTicketEvents, 1) << "the seed has no kitchen ticket events to lose";
  // With one row a page, the events' first page follows one page for each row of the sets before them.
  const std::int64_t before_events = whole.counts.ClosedOrders + whole.counts.OrderGuests + whole.counts.OrderLines +
                                     whole.counts.OrderLineModifiers + whole.counts.KitchenTickets;
  repo_->page_rows = 1;
  repo_->page = [&](const Context&, int n) -> Status {
    if (n == before_events + 1) db_.Exec("DELETE FROM kitchen_ticket_events");
    return Ok();
  };
  auto scope =
      repo_->BuildStorageArchiveExportScope(ctx_, "2024-04-04", [](std::string_view, std::string_view) { return Ok(); });
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().message(), "storage archive export: the eligible rows changed during the export");
}

// --- no compaction behind the apply

// The apply does not rewrite the file after its commit (a VACUUM holds the write lock for the whole
// rewrite and every other writer fails once the busy time-out passes): the pages its deletes freed
// stay in the file for new rows, and the log line says how many and how to compact.
TEST(StorageLifecycleCompaction, TheApplyLeavesCompactionToTheDatabaseTool) {
  const testing::TempDir dir;
  const std::string path = (dir.path() / "pos.db").string();
  auto db = sqlite::OpenWithDriver(path, nullptr);
  ASSERT_TRUE(db) << db.error().message();
  auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
  ASSERT_TRUE(baseline);
  testkit::Exec(**db, std::string(*baseline));
  testkit::Exec(**db, SeedSQL());
  // Frozen menus of some size on every order, as a real site's orders carry them.
  testkit::Exec(**db, "UPDATE orders SET menu_context_json = hex(zeroblob(100000))");
  auto repo = std::make_shared<HookedRepository>(*db, std::vector<Option>{});
  const std::int64_t pages_before = testkit::Count(**db, "PRAGMA page_count");
  const testkit::LogCapture logs;
  auto applied = repo->ApplyStorageArchiveDestructive(Context::Background(), "2024-04-03");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->ClosedOrders, 4);
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM orders"), 2);
  const std::int64_t free_pages = testkit::Count(**db, "PRAGMA freelist_count");
  EXPECT_GT(free_pages, 4 * 200000 / 4096 / 2) << "the file was compacted";
  EXPECT_EQ(testkit::Count(**db, "PRAGMA page_count"), pages_before);
  const nlohmann::ordered_json line = logs.One("storage archive apply left the file's compaction to the database tool");
  EXPECT_EQ(line["result"], "deferred");
  EXPECT_EQ(line["freelist_pages"], free_pages);
  EXPECT_EQ(line["db_path"], path);
  EXPECT_TRUE(logs.WithMessage("storage archive vacuum after apply failed").empty());

  (void)(*db)->Close();
}

// --- a kill in the middle of the apply

constexpr char kDirVariable[] = "NORVA_STORAGE_APPLY_CRASH_DIR";

[[noreturn]] void ApplyUntilKilled(const std::string& dir) {
  const testkit::SilencedLogger silenced;
  auto opened = sqlite::OpenWithDriver(dir + "/pos.db", nullptr);
  if (!opened) std::_Exit(1);
  auto repo = std::make_shared<HookedRepository>(*opened, std::vector<Option>{});
  // Killed with the financial rows and the guards gone, before the orders are.
  repo->step = [](const Context&, int statement) -> Status {
    if (statement == 14) std::raise(SIGKILL);
    return Ok();
  };
  (void)repo->ApplyStorageArchiveDestructive(Context::Background(), "2024-04-04");
  std::_Exit(3);
}

TEST(StorageLifecycleCrash, AKillInsideTheApplyLeavesTheCutoffWholeAndTheApplyRunsAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string path = shared.path() + "/pos.db";
  if (!std::getenv("NORVA_STORAGE_APPLY_CRASH_CHILD")) {
    auto db = sqlite::OpenWithDriver(path, nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto baseline = migrations::Tree().Read("sqlite/00001_init.sql");
    ASSERT_TRUE(baseline);
    testkit::Exec(**db, std::string(*baseline));
    std::string seed = std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::ClosedDaysBaseSQL();
    testkit::Exec(**db, seed);
    for (const std::string& s : testkit::ClosedDaysSQL({.Days = 5, .OrdersPerDay = 40})) testkit::Exec(**db, s);
    (void)(*db)->Close();
  }
  ::setenv("NORVA_STORAGE_APPLY_CRASH_CHILD", "1", 1);
  EXPECT_EXIT(ApplyUntilKilled(shared.path()), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("NORVA_STORAGE_APPLY_CRASH_CHILD");
  shared.Unshare();

  auto db = sqlite::OpenWithDriver(path, nullptr);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(testkit::Text(**db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM orders"), 200);
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM financial_operations"), 5);
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM local_event_log"), 600);
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                                 "('financial_operations_no_delete', 'financial_operation_items_no_delete')"),
            2);
  Repository repo(*db, {});
  auto applied = repo.ApplyStorageArchiveDestructive(Context::Background(), "2024-04-04");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->ClosedOrders, 120);
  EXPECT_EQ(testkit::Count(**db, "SELECT COUNT(*) FROM orders"), 80);
}

}  // namespace norva::posstore::storage_lifecycle_test
