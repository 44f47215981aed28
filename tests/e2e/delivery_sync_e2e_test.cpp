// Delivery sync end to end. The running back-end shows the cloud's diagnostics stored in its database
// over GET /delivery/orders/{id}/sync-diagnostic and .../sync-diagnostics, pages them with a cursor,
// refuses another order's cursor and answers 404 for an order without any. Paired with the stub cloud
// on a site with UUIDv7 ids, its sync sender discovers the node's delivery assignment, advertises what
// it executes, runs the "delivery.create" the cloud offers through the real create executor, reports
// the result and the first projection until both are acknowledged, stores and acknowledges the
// cloud's sync diagnostics, and follows a fence with its receipt. The program itself killed with
// SIGKILL between a command's execution and its acknowledgement loses and doubles nothing.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/service.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/sqlite/open.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "common/platform/json/codec.h"
#include "tests/e2e/delivery_sync_seed_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

extern char** environ;

namespace norva::edgeruntime::delivery_sync_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace seed = delivery_sync_seed_test;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

std::string DiagnosticSQL(const std::string& order, int version, int fact, const std::string& reason) {
  return "INSERT INTO delivery_sync_diagnostics (tenant_id, server_id, integration_id, restaurant_id, "
         "delivery_order_id, target_node_id, assignment_generation, source_order_version, latest_fact_sequence, "
         "latest_event_sequence, sync_state, sync_fact_id, stage, reason_code, diagnostic_hash, diagnostic_json, "
         "received_at, acknowledged_at) VALUES ('t', 's', 'i', 'rest-1', '" + order + "', 'node-1', 1, " +
         std::to_string(version) + ", " + std::to_string(fact) + ", " + std::to_string(fact) +
         ", 'diverged', 'f', 'rejected', '" + reason + "', '" + std::string(64, 'a') +
         "', '{}', '2026-12-16T10:00:00.5Z', '2026-12-16T10:01:00Z');";
}

class DeliverySyncEndToEndTest : public e2e_test::BackendTest {};

TEST_F(DeliverySyncEndToEndTest, DiagnosticsAreShownAndPaged) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(
      std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::GrantSQL({delivery::app::kPermissionManage}) +
      ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
      DiagnosticSQL("do-1", 1, 1, "PROVIDER_REJECTED") + DiagnosticSQL("do-1", 2, 1, "PROVIDER_REJECTED") +
      DiagnosticSQL("do-1", 3, 2, "SOMETHING_ELSE") + DiagnosticSQL("do-2", 1, 1, "PROVIDER_REJECTED")));
  const std::string session = Login();
  auto c = Client();
  Json latest = Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostic", Operator(session)), 200);
  EXPECT_EQ(latest["source_order_version"], 3);
  EXPECT_EQ(latest["reason_code"], "SYNC_REASON_UNAVAILABLE");
  EXPECT_TRUE(latest.contains("received_at"));
  EXPECT_TRUE(latest.contains("acknowledged_at"));
  EXPECT_FALSE(latest.contains("source_event_id"));

  Json first = Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostics?limit=2", Operator(session)), 200);
  ASSERT_EQ(first["items"].size(), 2u);
  const std::string cursor = first["next_cursor"];
  ASSERT_FALSE(cursor.empty());
  Json second =
      Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostics?limit=2&cursor=" + cursor, Operator(session)), 200);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["source_order_version"], 1);
  EXPECT_EQ(second["next_cursor"], "");
  Json other = Body(c.Get("/api/v1/delivery/orders/do-2/sync-diagnostics?cursor=" + cursor, Operator(session)), 400);
  EXPECT_EQ(other["error"]["code"], "VALIDATION_FAILED");
  Body(c.Get("/api/v1/delivery/orders/do-none/sync-diagnostic", Operator(session)), 404);
  Body(c.Get("/api/v1/delivery/orders/do-none/sync-diagnostics", Operator(session)), 404);
}

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};

class DeliveryCloudEndToEndTest : public e2e_test::BackendTest {
 protected:
  void StartWithCloud() {
    ASSERT_NO_FATAL_FAILURE(StartSeeded(seed::DeliveryCloudSiteSQL(cloud_.URL(), {delivery::app::kPermissionManage}),
                                        seed::CloudSyncConfig(cloud_.URL())));
  }
  // The migrating run and the seed, without the serving run.
  void Prepare() {
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                         R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, )" +
                                         seed::CloudSyncConfig(cloud_.URL()) + "}");
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    ASSERT_NO_FATAL_FAILURE(ExecDb(seed::DeliveryCloudSiteSQL(cloud_.URL(), {delivery::app::kPermissionManage})));
  }
  // A "delivery.create" of generation 1 for the basket, priced as the node prices it.
  static std::string Create(const std::string& command, const std::string& order) {
    return docs::Text(seed::ProviderCreate(command, order, kBasket));
  }
  // The inbox row's state and result revision of the command ("" while it is not there).
  std::string Inbox(const std::string& command) {
    return TextDb("SELECT COALESCE((SELECT state || ' ' || result_revision FROM delivery_command_inbox "
                  "WHERE command_id = ?), '')",
                  {command});
  }
  std::int64_t Count(const std::string& sql, const std::vector<std::string>& args = {}) { return CountDb(sql, args); }
  // The results and projections the stub cloud received for the command or delivery order.
  std::vector<Json> ReportedResultsOf(const std::string& command) {
    std::vector<Json> out;
    for (const Json& r : sync_.ReportedResults()) {
      if (r.value("command_id", "") == command) out.push_back(r);
    }
    return out;
  }
  std::vector<Json> ReportedProjectionsOf(const std::string& order) {
    std::vector<Json> out;
    for (const Json& p : sync_.ReportedProjections()) {
      if (p.value("delivery_order_id", "") == order) out.push_back(p);
    }
    return out;
  }
  // The node's current assignment as the sender reads it.
  std::string CurrentAssignment() {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    EXPECT_TRUE(db);
    if (!db) return {};
    delivery::store::InboxRepository inbox(*db);
    auto hint = inbox.CurrentAssignment(ctx_, fx::kRestaurantID, fx::kNodeID);
    (void)(*db)->Close();
    EXPECT_TRUE(hint) << hint.error().message();
    return hint ? hint->State + " " + std::to_string(hint->AssignmentGeneration) : std::string();
  }
  // The program itself on the configuration, its output in the test folder.
  pid_t Spawn() {
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("POS_")) env_text.emplace_back(*e);
    }
    env_text.push_back("POS_CONFIG_PATH=" + ConfigPath());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = ProgramOutput();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program = bin.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  std::string ProgramOutput() const { return (dir_.path() / "program.txt").string(); }
  // Waits (bounded) until the condition holds; false when it never did.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  std::string Assignment() {
    return TextDb("SELECT COALESCE((SELECT state || ' ' || assignment_generation FROM delivery_assignment_discovery "
                  "WHERE restaurant_id = ? AND node_device_id = ?), '')",
                  {fx::kRestaurantID, fx::kNodeID});
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  exchange::sync_receiver_test::SyncReceiver& sync_ = cloud_.Sync();
};

TEST_F(DeliveryCloudEndToEndTest, DiscoversTheAssignmentAndAdvertisesTheCreateExecutor) {
  sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
  ASSERT_NO_FATAL_FAILURE(StartWithCloud());
  ASSERT_TRUE(Eventually([&] { return Assignment() == "active 1"; })) << Assignment();
  ASSERT_TRUE(Eventually([&] {
    for (const Json& r : sync_.DeliveryRequests()) {
      if (r["capabilities"].value("assignment_generation", 0) == 1) return true;
    }
    return false;
  }));
  for (const Json& r : sync_.DeliveryRequests()) {
    const Json& caps = r["capabilities"];
    if (caps.value("assignment_generation", 0) != 1) continue;
    EXPECT_EQ(caps["command_schema_versions"], Json::array({1, 3, 4}));
    EXPECT_EQ(caps["command_capabilities"], Json::array({"delivery.create.pricing", "delivery.amend",
                                                         "delivery.payment_fact", "delivery.fulfillment_fact"}));
    EXPECT_EQ(caps["target_node_id"], fx::kNodeID);
  }
  // The operator of the node reads the delivery routes on it.
  auto c = Client();
  const std::string session = seed::LoginOnNode(c);
  ASSERT_FALSE(session.empty());
  Body(c.Get("/api/v1/delivery/intakes", seed::OperatorHeaders(session)), 200);
}

TEST_F(DeliveryCloudEndToEndTest, ACreateIsExecutedReportedAcknowledgedDiagnosedAndFenced) {
  const std::string c1 = docs::Id('c', 1), d1 = docs::Id('d', 1);
  sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
  sync_.OfferCommands({Create(c1, d1)});
  ASSERT_NO_FATAL_FAILURE(StartWithCloud());

  // Executed by the create executor: the accepted intake with its order and numbered fulfilment.
  ASSERT_TRUE(Eventually([&] { return Inbox(c1) == "result_acked 1"; })) << Inbox(c1);
  EXPECT_EQ(TextDb("SELECT state FROM delivery_intakes WHERE delivery_order_id = ?", {d1}), "accepted");
  EXPECT_EQ(TextDb("SELECT state || ' ' || number_display FROM fulfillments WHERE delivery_order_id = ?", {d1}),
            "scheduled D-0001");
  // Reported once each and acknowledged: result revision 1 "succeeded", projection revision 1.
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ? AND acked_at IS NOT NULL",
                 {d1}) == 1;
  }));
  const std::vector<Json> results = ReportedResultsOf(c1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result_revision"], 1);
  EXPECT_EQ(results[0]["state"], "succeeded");
  const std::vector<Json> projections = ReportedProjectionsOf(d1);
  ASSERT_EQ(projections.size(), 1u);
  EXPECT_EQ(projections[0]["edge_revision"], 1);
  EXPECT_EQ(projections[0]["status"], "accepted");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ? AND acked_at IS NOT NULL", {c1}),
            1);

  // A diagnostic the cloud sends is stored, acknowledged on the next request and shown to the operator.
  const docs::Doc diagnostic =
      docs::DiagnosticDocument({fx::kRestaurantID, fx::kNodeID, 1}, d1, 1, 1, 1, fx::kIntegrationID);
  sync_.QueueDiagnostics({docs::Text(diagnostic)});
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE delivery_order_id = ? AND "
                 "acknowledged_at IS NOT NULL",
                 {d1}) == 1;
  }));
  bool acked_upwards = false;
  for (const Json& r : sync_.DeliveryRequests()) {
    for (const Json& ack : r.value("sync_diagnostic_acks", Json::array())) {
      acked_upwards = acked_upwards || ack.dump().find(diagnostic["diagnostic_hash"].get<std::string>()) !=
                                           std::string::npos;
    }
  }
  EXPECT_TRUE(acked_upwards) << "the acknowledgement went up with a request";
  auto c = Client();
  const std::string session = seed::LoginOnNode(c);
  ASSERT_FALSE(session.empty());
  Json shown = Body(c.Get("/api/v1/delivery/orders/" + d1 + "/sync-diagnostic", seed::OperatorHeaders(session)), 200);
  EXPECT_EQ(shown["source_order_version"], 1);
  EXPECT_EQ(shown["sync_state"], "synced");
  Json paged = Body(c.Get("/api/v1/delivery/orders/" + d1 + "/sync-diagnostics", seed::OperatorHeaders(session)), 200);
  ASSERT_EQ(paged["items"].size(), 1u);

  // The fence: observed, its receipt sent in the same pass and confirmed; the node holds no assignment.
  sync_.SetFence(seed::FenceDirective(1));
  ASSERT_TRUE(Eventually([&] {
    return TextDb("SELECT COALESCE((SELECT state FROM delivery_command_fences WHERE restaurant_id = ? AND "
                  "assignment_generation = 1), '')",
                  {fx::kRestaurantID}) == "confirmed";
  }));
  bool receipt = false;
  for (const Json& r : sync_.DeliveryRequests()) {
    if (r.contains("fence_receipt") && r["fence_receipt"].is_object()) {
      receipt = true;
      EXPECT_EQ(r["fence_receipt"]["target_node_id"], fx::kNodeID);
      EXPECT_EQ(r["fence_receipt"]["assignment_generation"], 1);
    }
  }
  EXPECT_TRUE(receipt);
  EXPECT_EQ(CurrentAssignment(), "unassigned 0");
  // Nothing was reported twice.
  EXPECT_EQ(ReportedResultsOf(c1).size(), 1u);
  EXPECT_EQ(ReportedProjectionsOf(d1).size(), 1u);
}

// The program killed with SIGKILL after it executed a command and reported its result, before any
// acknowledgement came: after the restart the acknowledged command stays acknowledged and is never
// reported again, the other's same result and projection are reported again and acknowledged once,
// and both offered again are replays that write nothing.
TEST_F(DeliveryCloudEndToEndTest, AKillBeforeTheAcknowledgementLosesAndDoublesNothing) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  const std::string c1 = docs::Id('c', 1), d1 = docs::Id('d', 1), c2 = docs::Id('c', 2), d2 = docs::Id('d', 2);
  const std::string e1 = Create(c1, d1), e2 = Create(c2, d2);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
  sync_.OfferCommands({e1});

  const pid_t pid = Spawn();
  ASSERT_GT(pid, 0);
  // The database file is read only once the program is past its start-up (which wants it alone).
  const bool first_acked = Eventually([&] { return !sync_.DeliveryRequests().empty(); }) &&
                           Eventually([&] { return Inbox(c1) == "result_acked 1"; });
  // The second is executed and reported, and nothing of it is acknowledged.
  sync_.AcknowledgeDelivery(false);
  sync_.OfferCommands({e2});
  const bool second_reported = Eventually([&] { return !ReportedResultsOf(c2).empty() && !ReportedProjectionsOf(d2).empty(); });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(first_acked) << testing::ReadFile(ProgramOutput());
  ASSERT_TRUE(second_reported) << testing::ReadFile(ProgramOutput());
  EXPECT_EQ(Inbox(c2), "result_pending 1");
  const Json reported = ReportedResultsOf(c2).front();
  const Json reported_projection = ReportedProjectionsOf(d2).front();
  const std::size_t first_reports = ReportedResultsOf(c1).size();

  sync_.AcknowledgeDelivery(true);
  sync_.OfferCommands({e1, e2});
  const std::size_t requests_before = sync_.DeliveryRequests().size();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Inbox(c2) == "result_acked 1"; })) << Inbox(c2);
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM delivery_projections WHERE acked_at IS NULL") == 0;
  }));
  // The offered commands went down and ran again a few passes ago.
  ASSERT_TRUE(Eventually([&] { return sync_.PendingOffers() == 0; }));
  ASSERT_TRUE(Eventually([&] { return sync_.DeliveryRequests().size() >= requests_before + 6; }));

  // The same result and projection went up again; once acknowledged, never again.
  EXPECT_GE(ReportedResultsOf(c2).size(), 2u);
  EXPECT_GE(ReportedProjectionsOf(d2).size(), 2u);
  for (const Json& r : ReportedResultsOf(c2)) EXPECT_EQ(r, reported);
  for (const Json& p : ReportedProjectionsOf(d2)) EXPECT_EQ(p, reported_projection);
  EXPECT_EQ(ReportedResultsOf(c1).size(), first_reports) << "an acknowledged result went up again";
  const std::size_t reports = ReportedResultsOf(c2).size();
  ASSERT_TRUE(Eventually([&] { return sync_.DeliveryRequests().size() >= requests_before + 10; }));
  EXPECT_EQ(ReportedResultsOf(c2).size(), reports);
  // Nothing doubled: one intake, order, fulfilment, result and projection each.
  for (const auto& [command, order] : {std::pair{c1, d1}, std::pair{c2, d2}}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_intakes WHERE delivery_order_id = ? AND state = 'accepted'",
                    {order}),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fulfillments WHERE delivery_order_id = ?", {order}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {command}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ?", {order}), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM orders"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 2);
  EXPECT_EQ(TextDb("SELECT group_concat(number_display, ' ') FROM (SELECT number_display FROM fulfillments "
                   "ORDER BY number_display)"),
            "D-0001 D-0002");
}

}  // namespace norva::edgeruntime::delivery_sync_e2e_test
