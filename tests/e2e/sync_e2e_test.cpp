// The cloud sync end to end: the running back-end, paired through seeded provisioning with a
// credential and pointed at the stub cloud, drains its outbox by sync exchanges; outages, 503 and 426
// answers, a kill -9 in the middle of a drain, and a plugin's call through the cloud gateway.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "tests/e2e/sync_seed_fixture.h"
#include "backend/exchange/domain/sync_exchange.h"
#include "testing/pin_hash.h"
#include "testing/syncvectors/packages.h"
#include "testing/syncvectors/vectors.h"
#include "testing/site.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"

extern char** environ;

namespace norva::edgeruntime::sync_e2e_test {

using namespace std::chrono_literals;
using nlohmann::json;

// A plugin that keeps the cloud gateway the host handed it.
class GatewayHolder final : public edgeplugin::Plugin {
 public:
  std::string Name() const override { return "guests"; }
  Status Open(const Context&, const edgeplugin::Host& host) override {
    cloud = host.Cloud;
    return Ok();
  }
  void Run(const Context& ctx) override { ctx.Wait(); }
  Status Close() override { return Ok(); }
  std::shared_ptr<edgeplugin::CloudGateway> cloud;
};

class SyncEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The plugin's gateway keeps connections to the stub cloud open; they close before the cloud stops.
  void TearDown() override {
    BackendTest::TearDown();
    plugin_->cloud.reset();
    options_.Plugins.reset();
  }
  // The paired site with its credential, the role allowed to read and repair the sync, an employee's
  // PIN; then the events, and the runtime the test talks to.
  void StartPaired(int events, const std::string& more_sql = "") {
    ASSERT_NO_FATAL_FAILURE(WriteConfigAndMigrate());
    ASSERT_NO_FATAL_FAILURE(ExecDb(SeedSQL() + more_sql));
    ASSERT_TRUE(sync_seed_test::SeedEdgeEvents(DbPath(), events));
    options_.Plugins = std::vector<PluginRegistration>{{plugin_, {"/api/v1/edge/guests"}}};
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void WriteConfigAndMigrate() {
    testing::WriteFile(ConfigPath(), Config(with_cloud_url_, log_level_));
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
  }
  std::string Config(bool with_cloud_url, const std::string& log_level) const {
    return R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + DbPath() + "\", " +
           (with_cloud_url ? R"("POS_CLOUD_SYNC_URL": ")" + cloud_.URL() + "\", " : std::string()) +
           R"("POS_CLOUD_ALLOW_INSECURE_HTTP": true, "POS_PROVISIONING_POLL_INTERVAL": ")" + provisioning_poll_ + "\","
           R"( "POS_SYNC_SENDER_POLL_INTERVAL": "20ms", "POS_SYNC_SENDER_POLL_JITTER": "1ms",)"
           R"( "POS_SYNC_SENDER_MAX_BACKOFF": "100ms", "POS_SYNC_SENDER_CLOUD_PULL_INTERVAL": "20ms",)"
           R"( "POS_SYNC_SENDER_SEND_TIMEOUT": "2s", "POS_SYNC_SENDER_RECLAIM_AFTER": "300ms",)"
           R"( "POS_SYNC_SENDER_BATCH_SIZE": "10", "POS_LOG_LEVEL": ")" + log_level + "\"}";
  }
  std::string SeedSQL() const {
    return std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
           "INSERT OR REPLACE INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, "
           "credentials_type, credentials_token, created_at, updated_at) VALUES ('local', 'node-1', '" +
           cloud_.URL() + "', 'rest-1', 'paired', 'bearer', 'tok-e2e', '2024-05-01T09:00:00Z', "
           "'2024-05-01T09:00:00Z');"
           "UPDATE roles SET permissions_json = '{\"pos.sync.view\":true,\"pos.sync.retry_failed\":true}';"
           "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';";
  }

  // The seeded order events (an operator's login adds events of its own).
  std::int64_t Rows(const std::string& where) {
    return CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_type = 'Order' AND " + where);
  }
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

  // The sync status as an operator reads it.
  json SyncStatus() {
    auto c = Client();
    const httplib::Headers device{{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}};
    if (session_.empty()) {
      auto login = c.Post("/api/v1/auth/pin-login", device, R"({"pin":"4821"})", "application/json");
      EXPECT_TRUE(login && login->status == 201) << (login ? login->body : "no answer");
      if (!login) return nullptr;
      session_ = json::parse(login->body)["session"]["id"];
    }
    httplib::Headers headers = device;
    headers.emplace("X-Actor-Employee-ID", "emp-1");
    headers.emplace("X-Session-ID", session_);
    auto r = c.Get("/api/v1/sync/status", headers);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  exchange::sync_receiver_test::SyncReceiver& sync_ = cloud_.Sync();
  std::shared_ptr<GatewayHolder> plugin_ = std::make_shared<GatewayHolder>();
  std::string session_;
  bool with_cloud_url_ = true;
  std::string log_level_ = "WARN";
  std::string provisioning_poll_ = "1h";
};

TEST_F(SyncEndToEndTest, EventsGoUpInProducerOrderAndAcceptedRowsAreSent) {
  ASSERT_NO_FATAL_FAILURE(StartPaired(
      25, "INSERT INTO edge_master_data_package_acks (package_id, node_device_id, stream_name, cloud_version, "
          "checkpoint_token, payload_sha256, applied_at, created_at, canonical_state_sha256, canonical_version) "
          "VALUES ('pkg-menu', 'node-1', 'menu', 3, '', '" + std::string(64, 'a') + "', '2024-05-01T10:00:00Z', "
          "'2024-05-01T10:00:00Z', '" + std::string(64, 'b') + "', 'json-c14n-v1');"));
  ASSERT_TRUE(sync_.WaitForAccepted(25));
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == 25; })) << Rows("status = 'sent'");

  // v2 exchanges with the 17 cursors in their order, the credential only in the Authorization header.
  std::vector<std::int64_t> sequences;
  for (const auto& exchange : sync_.Exchanges()) {
    const json body = json::parse(exchange.Body);
    EXPECT_EQ(body["protocol_version"], "sync_exchange.v2");
    EXPECT_EQ(body["node_device_id"], "node-1");
    EXPECT_EQ(body["restaurant_id"], "rest-1");
    ASSERT_EQ(body["streams"].size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(body["streams"][i]["stream_name"], exchange::kExchangeStreams[i]);
    EXPECT_EQ(exchange.Headers.at("Authorization"), "Bearer tok-e2e");
    EXPECT_EQ(exchange.Body.find("tok-e2e"), std::string::npos);
    EXPECT_LE(body["edge_events"].size(), 10u);
    for (const json& e : body["edge_events"]) sequences.push_back(e["payload"]["producer_sequence"]);
  }
  ASSERT_EQ(sequences.size(), 25u);
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], static_cast<std::int64_t>(i + 1));

  // The pending acknowledgement went up and the cloud's confirmation moved it to the verifications.
  EXPECT_NE(sync_.Exchanges().front().Body.find("\"package_id\":\"pkg-menu\""), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM edge_master_data_package_verifications WHERE package_id = 'pkg-menu'") == 1;
  }));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);

  const json status = SyncStatus();
  EXPECT_EQ(status.value("cloud_connection", ""), "online") << status.dump();
  EXPECT_TRUE(status.contains("cloud_observed_at")) << status.dump();
  EXPECT_GE(status.value("sent", 0), 25);  // with the login's own event
  auto c = Client();
  auto retried = c.Post("/api/v1/sync/retry-failed",
                        {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"},
                         {"X-Actor-Employee-ID", "emp-1"}, {"X-Session-ID", session_}},
                        "", "application/json");
  ASSERT_TRUE(retried);
  EXPECT_EQ(json::parse(retried->body), json({{"retried", 0}})) << retried->body;

  // A plugin's call reaches the cloud with the node's credential and identity.
  ASSERT_TRUE(plugin_->cloud);
  edgeplugin::CloudResponse answer;
  ASSERT_TRUE(plugin_->cloud->Do(Context::Background(), {"GET", "/api/v1/edge/guests/profiles", {}, ""}, answer));
  ASSERT_EQ(sync_.PluginCalls().size(), 1u);
  const auto call = sync_.PluginCalls()[0];
  EXPECT_EQ(call.Target, "/api/v1/edge/guests/profiles");
  EXPECT_EQ(call.Headers.at("Authorization"), "Bearer tok-e2e");
  EXPECT_EQ(call.Headers.at("X-Node-Device-ID"), "node-1");
  EXPECT_EQ(call.Headers.at("X-Restaurant-ID"), "rest-1");
}

// No cloud URL in the configuration: the URL stored at pairing comes back through the pairing hook,
// which starts the sender without a restart; nothing the sender does writes the credential to the log.
// GET /sync/local-events answers the journal newest first by instant and then id, the same rows in
// the same order as sorting the whole journal, on times in the store's form (with and without
// fraction digits, trailing zeros dropped, many in one second) mixed with offsets and other texts.
TEST_F(SyncEndToEndTest, LocalEventsRouteAnswersTheJournalNewestFirstByInstant) {
  const char* times[] = {"2024-05-01T12:00:05Z",       "2024-05-01T12:00:05.5Z",   "2024-05-01T12:00:05.50001Z",
                         "2024-05-01T15:00:05.5+03:00", "2024-05-01T12:00:04.9Z",   "2024-05-01T07:00:06-05:00",
                         "2024-05-01T12:00:06Z",       "2024-05-01T12:00:05.500Z", "2024-05-01 12:00:05Z",
                         "2024-05-01T12:00:60Z",       "2024-05-01T12:00:03.123456789Z"};
  std::string sql;
  for (int i = 0; i < 120; ++i) {
    const std::string at = times[(i * 7) % 11];
    sql += "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
           "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) VALUES ('ev-" +
           std::to_string((i * 37) % 120 + 1000) + "', 'e-" + std::to_string(i) + "', 'cmd', '1', '" +
           (i % 3 == 0 ? "CheckClosed" : "OrderCreated") + "', 'Order', 'o-1', 'node-1', 'node-1', '{}', '" + at +
           "', '" + at + "');";
  }
  ASSERT_NO_FATAL_FAILURE(StartPaired(0, sql));
  const std::string session = Login();
  for (const auto& [limit, type] : std::vector<std::pair<int, std::string>>{
           {1, ""}, {7, ""}, {40, ""}, {500, ""}, {5, "CheckClosed"}, {100, "CheckClosed"}}) {
    auto r = Client().Get("/api/v1/sync/local-events?limit=" + std::to_string(limit) + "&event_type=" + type,
                          Operator(session));
    json body = Body(r, 200);
    std::string ids;
    for (const auto& e : body.is_array() ? body : json::array()) ids += (ids.empty() ? "" : ",") + e.value("id", "");
    EXPECT_EQ(ids, TextDb("SELECT coalesce(group_concat(id, ','), '') FROM (SELECT id FROM local_event_log "
                          "WHERE ?1 = '' OR event_type = ?1 ORDER BY norva_instant(created_at) DESC, id DESC "
                          "LIMIT CAST(?2 AS INTEGER))",
                          {type, std::to_string(limit)}))
        << "limit " << limit << " type '" << type << "'";
  }
}

TEST_F(SyncEndToEndTest, APairingsURLStartsTheSenderWithoutARestart) {
  with_cloud_url_ = false;
  log_level_ = "TRACE";
  ASSERT_NO_FATAL_FAILURE(StartPaired(5));
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == 5; })) << Rows("status = 'sent'");
  Stop();
  const std::string log = testing::ReadFile((dir_.path() / "data" / "logs" / "pos-edge.log").string());
  EXPECT_NE(log.find("Norva.Edge.Backend sync sender disabled"), std::string::npos);
  EXPECT_NE(log.find("msg=\"Norva.Edge.Backend Cloud URL resolved dynamically; starting sync sender without restart\" "
                     "operation=sync.sender action=worker.dynamic_start result=attempt"),
            std::string::npos);
  EXPECT_NE(log.find("POS sync sender exchange attempt"), std::string::npos);  // TRACE records were written
  EXPECT_EQ(log.find("tok-e2e"), std::string::npos);
  EXPECT_EQ(json::parse(testing::ReadFile(ConfigPath())).value("POS_CLOUD_SYNC_URL", ""), cloud_.URL());
}

TEST_F(SyncEndToEndTest, A503SetsARetryTimeAndA426LeavesTheRowsPending) {
  sync_.AnswerStatus(503);
  ASSERT_NO_FATAL_FAILURE(StartPaired(3));
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'pending' AND next_retry_at IS NOT NULL") == 3; }));
  EXPECT_EQ(Rows("attempts > 0"), 0);
  EXPECT_EQ(TextDb("SELECT last_error FROM pos_sync_outbox WHERE aggregate_type = 'Order' LIMIT 1"),
            "cloud exchange returned HTTP 503");
  EXPECT_EQ(SyncStatus().value("cloud_connection", ""), "offline");

  sync_.AnswerStatus(426);
  ASSERT_TRUE(Eventually([&] { return SyncStatus().value("cloud_connection", "") == "update_required"; }));
  const std::size_t calls = sync_.Exchanges().size();
  // It keeps asking after its poll delay, and each ask carries the three rows again: a 426 marked
  // none of them. Each pass leases the rows ('processing') while its request is out, so a look at the
  // table at any instant finds every row either pending or leased, never with an attempt nor sent,
  // and between two passes all three back at pending.
  ASSERT_TRUE(Eventually([&] {
    const auto exchanges = sync_.Exchanges();
    for (std::size_t i = calls; i < exchanges.size(); ++i) {
      const json body = json::parse(exchanges[i].Body);
      int orders = 0;
      for (const json& e : body["edge_events"]) {
        orders += e["payload"].value("event_type", "") == "OrderCreated" ? 1 : 0;
      }
      if (orders == 3) return true;
    }
    return false;
  }));
  for (int look = 0; look < 20; ++look) {
    EXPECT_EQ(Rows("status IN ('pending', 'processing') AND attempts = 0"), 3);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Eventually([&] { return Rows("status = 'pending'") == 3; })) << Rows("status = 'pending'");
  EXPECT_EQ(Rows("attempts > 0"), 0);
  EXPECT_EQ(Rows("status = 'sent'"), 0);

  sync_.AnswerStatus(0);
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == 3; }));
  EXPECT_TRUE(Eventually([&] { return SyncStatus().value("cloud_connection", "") == "online"; }));
}

// Rows one attempt short of suspension, and a cloud that keeps answering but refuses each answer as
// a whole, or says nothing of the rows: a rotated credential (401), 403, 400, an answer over 512 KiB,
// another protocol, an answer without item results. None is a verdict on a row, so no row is counted
// or suspended; when the cloud accepts them they are sent and keep no error of the refusals.
TEST_F(SyncEndToEndTest, RefusedAnswersNeverUseUpTheAttemptsOfTheRows) {
  using exchange::sync_receiver_test::ScriptedAnswer;
  sync_.AnswerStatus(401);
  ASSERT_NO_FATAL_FAILURE(StartPaired(3));
  // Twenty attempts used and due now, as after a long run of retryable verdicts.
  ExecDb("UPDATE pos_sync_outbox SET attempts = 20, next_retry_at = NULL WHERE aggregate_type = 'Order'");
  struct Refusal {
    const char* name;
    std::function<void()> set;
    const char* error;
    const char* connection;
  } refusals[] = {
      {"401", [&] { sync_.AnswerStatus(401); }, "cloud exchange returned HTTP 401", "offline"},
      {"403", [&] { sync_.AnswerStatus(403); }, "cloud exchange returned HTTP 403", "offline"},
      {"400", [&] { sync_.AnswerStatus(400); }, "cloud exchange returned HTTP 400", "offline"},
      {"over 512 KiB",
       [&] {
         sync_.AnswerStatus(0);
         sync_.Oversized(512 * 1024 + 1);
       },
       "cloud exchange response exceeds size limit", "offline"},
      {"another protocol",
       [&] {
         sync_.Oversized(0);
         sync_.AnswerExchangesWith(ScriptedAnswer{200, R"({"protocol_version":"sync_exchange.v9","status":"ok"})", {}});
       },
       "cloud exchange protocol_version is unsupported", "offline"},
      {"no item results",
       [&] {
         sync_.AnswerExchangesWith(ScriptedAnswer{200, R"({"protocol_version":"sync_exchange.v2","status":"ok"})", {}});
       },
       "cloud batch ack did not include outbox item result", "online"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    r.set();
    // Several passes answered this way, each carrying the three rows.
    const std::size_t calls = sync_.Exchanges().size();
    ASSERT_TRUE(Eventually([&] {
      return sync_.Exchanges().size() >= calls + 4 &&
             TextDb("SELECT last_error FROM pos_sync_outbox WHERE aggregate_type = 'Order' LIMIT 1") == r.error;
    })) << TextDb("SELECT last_error FROM pos_sync_outbox WHERE aggregate_type = 'Order' LIMIT 1");
    EXPECT_EQ(Rows("status = 'suspended'"), 0);
    EXPECT_EQ(Rows("attempts = 20"), 3);
    EXPECT_EQ(Rows("status = 'sent'"), 0);
    const json status = SyncStatus();
    EXPECT_EQ(status.value("cloud_connection", ""), r.connection) << status.dump();
    EXPECT_TRUE(status.contains("cloud_observed_at")) << status.dump();
    EXPECT_EQ(status.value("suspended", -1), 0) << status.dump();
  }

  // The cloud accepts the rows.
  sync_.AnswerExchangesWith(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == 3; })) << Rows("status = 'sent'");
  EXPECT_EQ(Rows("last_error IS NOT NULL"), 0);
  EXPECT_EQ(Rows("attempts = 20"), 3);
  EXPECT_TRUE(Eventually([&] { return SyncStatus().value("cloud_connection", "") == "online"; }));
}

TEST_F(SyncEndToEndTest, ACloudDownForMoreThanTwentyBackoffStepsLosesAndSuspendsNothing) {
  sync_.DropConnections(true);
  ASSERT_NO_FATAL_FAILURE(StartPaired(30));
  ASSERT_TRUE(Eventually([&] { return sync_.SyncCalls() >= 25; }, 30s)) << sync_.SyncCalls();
  EXPECT_EQ(Rows("status = 'suspended'"), 0);
  EXPECT_EQ(Rows("attempts > 0"), 0);
  EXPECT_EQ(Rows("status = 'sent'"), 0);
  EXPECT_EQ(SyncStatus().value("cloud_connection", ""), "offline");

  sync_.DropConnections(false);
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == 30; }, 30s)) << Rows("status = 'sent'");
  EXPECT_EQ(Rows("status = 'suspended'"), 0);
  EXPECT_TRUE(sync_.WaitForAccepted(30));
}

// The program itself, killed with SIGKILL in the middle of a drain and started again: every event
// arrives, an event sent twice keeps its id, and the events first arrive in producer order.
TEST_F(SyncEndToEndTest, AKillDuringADrainLosesNothingAndKeepsTheOrder) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "norva-edge-backend";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "norva-edge-backend is not built";
  constexpr int kEvents = 300;
  ASSERT_NO_FATAL_FAILURE(WriteConfigAndMigrate());
  ASSERT_NO_FATAL_FAILURE(ExecDb(SeedSQL()));
  ASSERT_TRUE(sync_seed_test::SeedEdgeEvents(DbPath(), kEvents));
  sync_.Slow(60ms);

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
  const std::string out = (dir_.path() / "stdout.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string program = bin.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool draining = sync_.WaitForAccepted(40);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(draining) << testing::ReadFile(out);
  const std::size_t before = sync_.Accepted().size();
  ASSERT_LT(before, static_cast<std::size_t>(kEvents));

  sync_.Slow(0ms);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Rows("status = 'sent'") == kEvents; }, 30s)) << Rows("status = 'sent'");
  EXPECT_EQ(Rows("status <> 'sent'"), 0);

  std::map<std::string, std::string> item_of_event, event_of_item;
  std::set<std::string> seen;
  std::int64_t last_first_arrival = 0;
  for (const auto& a : sync_.Accepted()) {
    auto [it, fresh] = item_of_event.emplace(a.EventID, a.ClientItemID);
    EXPECT_EQ(it->second, a.ClientItemID) << "event " << a.EventID << " came with two outbox ids";
    auto [jt, fresh_item] = event_of_item.emplace(a.ClientItemID, a.EventID);
    EXPECT_EQ(jt->second, a.EventID) << "outbox row " << a.ClientItemID << " came with two event ids";
    if (seen.insert(a.EventID).second) {
      EXPECT_GT(a.ProducerSequence, last_first_arrival) << "out of producer order";
      last_first_arrival = a.ProducerSequence;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
}

// ---- Cloud sync, inbound: master-data packages from the stub cloud ---------------------------------

// A package on the wire as the stub sends it: the payload embedded as JSON and written out by the
// stub's own JSON writer, so its size and payload hash are reckoned over those bytes (with the test
// tree's SHA-256), and the canonical hash is the shared vector's.
json WirePackage(const std::string& package_id, const std::string& stream, const std::string& node,
                 std::int64_t version, std::string_view payload, std::string_view canonical) {
  const json parsed = json::parse(payload);
  const exchange::CloudPackage p = testkit::syncvectors::SnapshotPackage(
      package_id, stream, node, "rest-1", version, "cp-" + std::to_string(version), parsed.dump(), canonical);
  return json{{"package_id", p.PackageID},        {"stream_name", p.StreamName},
              {"node_device_id", p.NodeDeviceID}, {"restaurant_id", p.RestaurantID},
              {"sync_mode", p.SyncMode},          {"cloud_version", p.CloudVersion},
              {"from_revision", p.FromRevision},  {"to_revision", p.ToRevision},
              {"snapshot_replace", true},         {"schema_version", p.SchemaVersion},
              {"payload_sha256", p.PayloadSHA256}, {"canonical_sha256", p.CanonicalSHA256},
              {"item_count", 1},                  {"payload_size_bytes", p.PayloadSizeBytes},
              {"checkpoint_token", p.CheckpointToken}, {"cloud_updated_at", p.CloudUpdatedAt},
              {"payload_json", parsed}};
}

TEST_F(SyncEndToEndTest, SnapshotPackagesAreAppliedAcknowledgedAndConfirmed) {
  namespace vectors = testkit::syncvectors;
  json tampered = WirePackage("pkg-prn-x", "printers", "node-1", 3, vectors::kSitePrintersPayload,
                              vectors::kSitePrintersStateHash);
  tampered["payload_json"]["printers"][0]["name"] = "Pub";  // changed after hashing, same size
  sync_.QueuePackages(json::array(
      {WirePackage("pkg-cat-7", "catalog", "node-1", 7, vectors::kSiteCatalogPayload, vectors::kSiteCatalogStateHash),
       WirePackage("pkg-prn-2", "printers", "node-1", 2, vectors::kSitePrintersPayload, vectors::kSitePrintersStateHash),
       WirePackage("pkg-men-9", "menu", "node-9", 4, R"({"menu_items":[]})", vectors::kEmptyStateHash)}));
  sync_.QueuePackages(json::array({tampered}));
  ASSERT_NO_FATAL_FAILURE(StartPaired(0));

  // Applied with the cloud version; the tampered printer package changed nothing.
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE stream_name = 'printers' AND status = 'failed'") ==
           1;
  })) << TextDb("SELECT group_concat(stream_name || ':' || status || ':' || COALESCE(last_error, ''), ' | ') "
                "FROM cloud_master_sync_state");
  EXPECT_EQ(TextDb("SELECT status || ':' || last_cloud_version FROM cloud_master_sync_state WHERE stream_name = "
                   "'catalog'"),
            "applied:7");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE id IN ('ci-soup', 'ci-tea') AND active = 1"), 2);
  EXPECT_EQ(TextDb("SELECT name || ':' || cloud_version FROM receipt_printers WHERE id = 'prn-bar'"), "Bar:2");
  EXPECT_EQ(TextDb("SELECT last_cloud_version || ':' || last_error FROM cloud_master_sync_state WHERE stream_name = "
                   "'printers'"),
            "2:invalid domain operation: immutable package payload hash mismatch");
  // The package for another node was never applied, and nothing was recorded, for that node or this.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE node_device_id <> 'node-1'"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE stream_name = 'menu'"), 0);

  // The next exchange carried the acknowledgements with the local state hashes, the same as the
  // cloud's canonical hashes; the stub's confirmation moved them to the verifications.
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM edge_master_data_package_verifications") == 2 &&
           CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks") == 0;
  }));
  std::map<std::string, std::string> acked;
  for (const auto& exchange : sync_.Exchanges()) {
    const json body = json::parse(exchange.Body);
    for (const json& ack : body.value("package_acks", json::array())) {
      acked[ack.value("package_id", "")] = ack.value("canonical_state_sha256", "");
    }
  }
  EXPECT_EQ(acked["pkg-cat-7"], vectors::kSiteCatalogStateHash);
  EXPECT_EQ(acked["pkg-prn-2"], vectors::kSitePrintersStateHash);
  EXPECT_EQ(acked.count("pkg-prn-x"), 0u);
}

TEST_F(SyncEndToEndTest, ALaterSnapshotWithoutARowRetiresIt) {
  namespace vectors = testkit::syncvectors;
  sync_.QueuePackages(json::array(
      {WirePackage("pkg-cat-7", "catalog", "node-1", 7, vectors::kSiteCatalogPayload, vectors::kSiteCatalogStateHash)}));
  sync_.QueuePackages(json::array({WirePackage("pkg-cat-8", "catalog", "node-1", 8, vectors::kEmptyFoldersPayload,
                                               vectors::kEmptyStateHash)}));
  ASSERT_NO_FATAL_FAILURE(StartPaired(0));
  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE stream_name = 'catalog' AND "
                   "last_cloud_version = 8") == 1;
  }));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE id IN ('ci-soup', 'ci-tea') AND active = 0 AND "
                    "cloud_deleted_at IS NOT NULL"),
            2);
}

// A node whose every stream is applied at version 5 and acknowledged, waiting for the cloud's
// confirmation; the answer that confirms brings packages addressed elsewhere too (another node,
// another restaurant, no node). They are refused and nothing of them is written: this node's
// "payment_methods" stream stays healthy with its applied time, no state appears for the other node,
// and the confirmation completes the bootstrap verification.
TEST_F(SyncEndToEndTest, PackagesAddressedElsewhereLeaveTheNodesStreamsAndBootstrapAlone) {
  namespace vectors = testkit::syncvectors;
  std::string seed;
  for (std::string_view stream : exchange::kExchangeStreams) {
    const std::string s(stream);
    seed += "INSERT INTO cloud_master_sync_state (id, restaurant_id, node_device_id, stream_name, direction, "
            "sync_mode, checkpoint_token, last_cloud_version, last_cloud_updated_at, last_applied_at, status, "
            "created_at, updated_at) VALUES ('st-" + s + "', 'rest-1', 'node-1', '" + s + "', 'cloud_to_edge', "
            "'snapshot_replace', 'cp-5', 5, '2024-05-01T08:00:00Z', '2024-05-01T08:00:01Z', 'applied', "
            "'2024-05-01T08:00:01Z', '2024-05-01T08:00:01Z');"
            "INSERT INTO edge_master_data_package_acks (package_id, node_device_id, stream_name, cloud_version, "
            "checkpoint_token, payload_sha256, applied_at, created_at, canonical_state_sha256, canonical_version) "
            "VALUES ('pkg-" + s + "', 'node-1', '" + s + "', 5, 'cp-5', '" + std::string(64, 'a') + "', "
            "'2024-05-01T08:00:01Z', '2024-05-01T08:00:01Z', '" + std::string(64, 'b') + "', 'json-c14n-v1');";
  }
  json other_restaurant = WirePackage("pkg-pm-r9", "payment_methods", "node-1", 6, vectors::kSitePaymentMethodsPayload,
                                      vectors::kSitePaymentMethodsStateHash);
  other_restaurant["restaurant_id"] = "rest-9";
  json no_node = WirePackage("pkg-pm-none", "payment_methods", "", 6, vectors::kSitePaymentMethodsPayload,
                             vectors::kSitePaymentMethodsStateHash);
  json tampered = WirePackage("pkg-pm-x", "payment_methods", "node-9", 6, vectors::kSitePaymentMethodsPayload,
                              vectors::kSitePaymentMethodsStateHash);
  tampered["payload_sha256"] = vectors::Sha256Hex("");
  sync_.QueuePackages(json::array({WirePackage("pkg-pm-9", "payment_methods", "node-9", 6,
                                               vectors::kSitePaymentMethodsPayload,
                                               vectors::kSitePaymentMethodsStateHash),
                                   other_restaurant, no_node, tampered}));
  ASSERT_NO_FATAL_FAILURE(StartPaired(0, seed));

  ASSERT_TRUE(Eventually([&] {
    return CountDb("SELECT COUNT(*) FROM edge_master_data_package_verifications WHERE node_device_id = 'node-1'") == 17;
  }));
  EXPECT_TRUE(Eventually([&] { return TextDb("SELECT CAST(bootstrap_verified AS TEXT) FROM edge_provisioning_state") == "1"; }))
      << TextDb("SELECT group_concat(stream_name || ':' || status || ':' || COALESCE(last_error, ''), ' | ') "
                "FROM cloud_master_sync_state WHERE status <> 'applied'");
  EXPECT_EQ(TextDb("SELECT id || ':' || status || ':' || last_cloud_version || ':' || last_applied_at || ':' || "
                   "COALESCE(last_error, '') FROM cloud_master_sync_state WHERE stream_name = 'payment_methods'"),
            "st-payment_methods:applied:5:2024-05-01T08:00:01Z:");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE node_device_id <> 'node-1'"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cloud_master_sync_state WHERE status <> 'applied'"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payment_methods WHERE id = 'pm-qr'"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);
}

// One snapshot of each of the 17 streams for the whole site, as the cloud sends them to a node it has
// just assigned, with the canonical hashes of the shared vectors.
struct SiteStream {
  const char* stream;
  std::string_view payload;
  std::string_view canonical;
};
const SiteStream kSiteStreams[] = {
    {"currencies", testkit::syncvectors::kSiteCurrenciesPayload, testkit::syncvectors::kSiteCurrenciesStateHash},
    {"restaurants", testkit::syncvectors::kSiteRestaurantsPayload, testkit::syncvectors::kSiteRestaurantsStateHash},
    {"devices", testkit::syncvectors::kSiteDevicesPayload, testkit::syncvectors::kSiteDevicesStateHash},
    {"staff", testkit::syncvectors::kSiteStaffPayload, testkit::syncvectors::kSiteStaffStateHash},
    {"floor", testkit::syncvectors::kSiteFloorPayload, testkit::syncvectors::kSiteFloorStateHash},
    {"restaurant_sections", testkit::syncvectors::kSiteSectionsPayload, testkit::syncvectors::kSiteSectionsStateHash},
    {"catalog", testkit::syncvectors::kSiteCatalogPayload, testkit::syncvectors::kSiteCatalogStateHash},
    {"pricing_policy", testkit::syncvectors::kSitePricingPayload, testkit::syncvectors::kSitePricingStateHash},
    {"menu", testkit::syncvectors::kSiteMenuPayload, testkit::syncvectors::kSiteMenuStateHash},
    {"recipes", testkit::syncvectors::kSiteRecipesPayload, testkit::syncvectors::kSiteRecipesStateHash},
    {"inventory_reference", testkit::syncvectors::kSiteInventoryPayload, testkit::syncvectors::kSiteInventoryStateHash},
    {"proposal_feedback", testkit::syncvectors::kSiteFeedbackPayload, testkit::syncvectors::kSiteFeedbackStateHash},
    {"receipt_templates", testkit::syncvectors::kSiteTemplatesPayload, testkit::syncvectors::kSiteTemplatesStateHash},
    {"printers", testkit::syncvectors::kSitePrintersPayload, testkit::syncvectors::kSitePrintersStateHash},
    {"sales_points", testkit::syncvectors::kSiteSalesPointsPayload, testkit::syncvectors::kSiteSalesPointsStateHash},
    {"payment_methods", testkit::syncvectors::kSitePaymentMethodsPayload,
     testkit::syncvectors::kSitePaymentMethodsStateHash},
    {"suppliers", testkit::syncvectors::kSiteSuppliersPayload, testkit::syncvectors::kSiteSuppliersStateHash},
};

// A node that knows nothing but its own id registers with the stub cloud, is assigned to "rest-1" with
// a credential, receives one snapshot of every stream in its first exchange and fills itself: each
// stream applied at the cloud's version, the next exchange acknowledging each package with the local
// state hash, the cloud's confirmation verifying the bootstrap, the node paired and ready, and the
// employee delivered with a PIN hash logging in with that PIN.
TEST_F(SyncEndToEndTest, ANodeAssignedByTheCloudFillsItselfFromItsPackagesAndIsReady) {
  constexpr std::int64_t kVersion = 5;
  with_cloud_url_ = false;  // the first run only migrates
  ASSERT_NO_FATAL_FAILURE(WriteConfigAndMigrate());
  ASSERT_EQ(CountDb("SELECT COUNT(*) FROM restaurants"), 0);
  ASSERT_NO_FATAL_FAILURE(ExecDb("INSERT INTO edge_provisioning_state (id, node_device_id, cloud_url, status, "
                                 "created_at, updated_at) VALUES ('local', 'node-1', '" + cloud_.URL() +
                                 "', 'not_configured', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')"));
  json packages = json::array();
  for (const SiteStream& s : kSiteStreams) {
    packages.push_back(WirePackage(std::string("pkg-") + s.stream, s.stream, "node-1", kVersion, s.payload, s.canonical));
  }
  ASSERT_EQ(packages.size(), exchange::kExchangeStreams.size());
  sync_.QueuePackages(packages);
  with_cloud_url_ = true;
  provisioning_poll_ = "20ms";
  testing::WriteFile(ConfigPath(), Config(with_cloud_url_, log_level_));
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(Eventually([&] { return cloud_.RegisterCalls() > 0; })) << "the node never registered";
  EXPECT_EQ(cloud_.Registered().front(), "node-1");
  cloud_.Assign("node-1", {.RestaurantID = "rest-1", .Token = "tok-e2e", .DisplayName = "Bar", .DisplayNameVersion = 1});

  auto provisioning = [&] {
    auto r = Client().Get("/api/v1/system/provisioning-status");
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  };
  ASSERT_TRUE(Eventually([&] { return provisioning().value("ready", false); }, 30s))
      << provisioning().dump() << " "
      << TextDb("SELECT group_concat(stream_name || ':' || status || ':' || COALESCE(last_error, ''), ' | ') "
                "FROM cloud_master_sync_state");
  EXPECT_EQ(provisioning().value("status", ""), "paired");

  // Every stream applied at the cloud's version, its package confirmed; nothing left pending.
  for (const SiteStream& s : kSiteStreams) {
    EXPECT_EQ(TextDb("SELECT status || ':' || last_cloud_version || ':' || checkpoint_token FROM "
                     "cloud_master_sync_state WHERE node_device_id = 'node-1' AND stream_name = ?",
                     {s.stream}),
              "applied:5:cp-5")
        << s.stream;
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_verifications WHERE node_device_id = 'node-1'"), 17);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);
  EXPECT_EQ(TextDb("SELECT CAST(bootstrap_verified AS TEXT) FROM edge_provisioning_state"), "1");
  // The rows are in their tables.
  const std::pair<const char*, std::int64_t> tables[] = {
      {"SELECT COUNT(*) FROM currencies WHERE currency_alpha_code = 'RUB'", 1},
      {"SELECT COUNT(*) FROM restaurants WHERE id = 'rest-1' AND active = 1", 1},
      {"SELECT COUNT(*) FROM devices WHERE id = 'node-1' AND restaurant_id = 'rest-1' AND active = 1", 1},
      {"SELECT COUNT(*) FROM employees WHERE id = 'emp-1' AND role_id = 'role-1' AND active = 1", 1},
      {"SELECT COUNT(*) FROM tables WHERE id = 't-1' AND section_id = 'sec-hall'", 1},
      {"SELECT COUNT(*) FROM catalog_items WHERE active = 1", 2},
      {"SELECT COUNT(*) FROM menu_items WHERE id = 'mi-soup' AND tax_profile_id = 'tp-vat'", 1},
      {"SELECT COUNT(*) FROM tax_rules WHERE tax_profile_id = 'tp-vat'", 1},
      {"SELECT COUNT(*) FROM restaurant_delivery_settings WHERE restaurant_id = 'rest-1' AND revision = 1", 1},
      {"SELECT COUNT(*) FROM delivery_cancel_reasons WHERE id = 'cr-1' AND code = 'no_courier'", 1},
      {"SELECT COUNT(*) FROM delivery_number_blocks WHERE id = 'nb-1' AND to_seq = 500", 1},
      {"SELECT COUNT(*) FROM delivery_prep_override WHERE restaurant_id = 'rest-1' AND change_id = 'chg-1'", 1},
      {"SELECT COUNT(*) FROM recipe_lines WHERE recipe_version_id = 'rv-soup' AND catalog_item_id = 'ci-tea'", 1},
      {"SELECT COUNT(*) FROM stop_lists WHERE catalog_item_id = 'ci-soup'", 1},
      {"SELECT COUNT(*) FROM proposal_feedback_state WHERE restaurant_id = 'rest-1'", 2},
      {"SELECT COUNT(*) FROM receipt_templates WHERE id = 'tpl-1'", 1},
      {"SELECT COUNT(*) FROM receipt_printers WHERE id = 'prn-bar' AND origin = 'cloud'", 1},
      {"SELECT COUNT(*) FROM sales_points WHERE id = 'sp-1' AND edge_node_device_id = 'node-1'", 1},
      {"SELECT COUNT(*) FROM payment_methods WHERE id = 'pm-qr'", 1},
      {"SELECT COUNT(*) FROM suppliers WHERE id = 'sup-1' AND restaurant_id = 'rest-1'", 1},
  };
  for (const auto& [sql, want] : tables) EXPECT_EQ(CountDb(sql), want) << sql;

  // The acknowledgements went up with the local state hashes: the node's own copy of each stream
  // hashes as the cloud's package does.
  std::map<std::string, std::string> acked;
  for (const auto& exchange : sync_.Exchanges()) {
    for (const json& ack : json::parse(exchange.Body).value("package_acks", json::array())) {
      acked[ack.value("stream_name", "")] = ack.value("canonical_state_sha256", "");
    }
  }
  for (const SiteStream& s : kSiteStreams) EXPECT_EQ(acked[s.stream], s.canonical) << s.stream;

  // Ready to sell: the sales point is bound to this node and the employee has a PIN.
  auto startup = json::parse(Client().Get("/api/v1/system/startup-status")->body);
  EXPECT_EQ(startup.value("paired", false), true) << startup.dump();
  EXPECT_EQ(startup.value("restaurant_id", ""), "rest-1");
  EXPECT_EQ(startup.value("sales_point_ready", false), true) << startup.dump();
  EXPECT_EQ(startup.value("employees_ready", false), true) << startup.dump();
  // The delivered PIN hash logs the employee in, and the delivered role's permission reads the status.
  EXPECT_EQ(SyncStatus().value("cloud_connection", ""), "online");
  auto wrong = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-2"}},
                             R"({"pin":"1111"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403) << wrong->body;
}

// The push routes: an operator with "sync.gap.resolve" only, for this node only, and a pushed
// package's size, payload hash and canonical hash must describe its records.
TEST_F(SyncEndToEndTest, MasterDataPushesNeedThePermissionThisNodeAndAMatchingHash) {
  namespace vectors = testkit::syncvectors;
  with_cloud_url_ = false;
  ASSERT_NO_FATAL_FAILURE(StartPaired(0));
  ASSERT_FALSE(SyncStatus().is_null());  // logs the operator in
  auto push = [&](const std::string& body) {
    auto c = Client();
    const httplib::Headers headers{{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"},
                                   {"X-Actor-Employee-ID", "emp-1"}, {"X-Session-ID", session_}};
    auto r = c.Post("/api/v1/sync/master-data/catalog", headers, body, "application/json");
    return r ? r->status : -1;
  };
  json body = json::parse(vectors::kSiteCatalogPayload);
  body["restaurant_id"] = "rest-1";
  body["cloud_version"] = 3;
  body["sync_mode"] = "snapshot_replace";
  body["origin"] = "edge_device";  // never chooses who the command comes from

  EXPECT_EQ(push(body.dump()), 403);  // the role lacks "sync.gap.resolve"
  EXPECT_EQ(push("{not json"), 403);   // the body is not read before the permission
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items"), 0);
  ExecDb("UPDATE roles SET permissions_json = '{\"pos.sync.view\":true,\"sync.gap.resolve\":true}';");
  EXPECT_EQ(push("{not json"), 400);

  json other_node = body;
  other_node["node_device_id"] = "node-9";
  EXPECT_EQ(push(other_node.dump()), 403);
  json package = body;
  package["package_id"] = "pkg-push-1";
  package["payload_size_bytes"] = vectors::kSiteCatalogPushedSizeBytes;
  package["payload_sha256"] = vectors::kSiteCatalogPushedSHA256;
  package["canonical_sha256"] = vectors::kSiteCatalogStateHash;
  struct Refused {
    const char* name;
    const char* key;
    json value;
  } refused[] = {
      {"the hash of the empty string", "payload_sha256", vectors::Sha256Hex("")},
      {"the hash of the records as written", "payload_sha256", vectors::Sha256Hex(vectors::kSiteCatalogPayload)},
      {"the canonical hash of nothing", "canonical_sha256", vectors::kEmptyStateHash},
      {"a size one byte long", "payload_size_bytes", vectors::kSiteCatalogPushedSizeBytes + 1},
  };
  for (const Refused& r : refused) {
    json tampered = package;
    tampered[r.key] = r.value;
    EXPECT_EQ(push(tampered.dump()), 400) << r.name;
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cloud_master_sync_state"), 0);

  EXPECT_EQ(push(package.dump()), 200);
  EXPECT_EQ(TextDb("SELECT payload_sha256 FROM edge_master_data_package_acks WHERE package_id = 'pkg-push-1' UNION ALL "
                   "SELECT payload_sha256 FROM edge_master_data_package_verifications WHERE package_id = 'pkg-push-1'"),
            std::string(vectors::kSiteCatalogPushedSHA256));
  EXPECT_EQ(push(body.dump()), 200);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE active = 1"), 2);
  EXPECT_EQ(TextDb("SELECT status || ':' || last_cloud_version FROM cloud_master_sync_state WHERE stream_name = "
                   "'catalog'"),
            "applied:3");
}

// A push naming another restaurant is refused as one naming another node is: nothing of it is
// written, this node's "payment_methods" state stays as the exchange left it, no acknowledgement is
// queued for the other restaurant, and an empty replacing catalog snapshot retires none of this
// restaurant's items. Pushes for this restaurant go on working, also when both kinds arrive at once.
TEST_F(SyncEndToEndTest, MasterDataPushesForAnotherRestaurantAreRefusedAndWriteNothing) {
  namespace vectors = testkit::syncvectors;
  with_cloud_url_ = false;
  ASSERT_NO_FATAL_FAILURE(StartPaired(
      0, "UPDATE roles SET permissions_json = '{\"pos.sync.view\":true,\"sync.gap.resolve\":true}';"
         "INSERT INTO cloud_master_sync_state (id, restaurant_id, node_device_id, stream_name, direction, sync_mode, "
         "checkpoint_token, last_cloud_version, last_cloud_updated_at, last_applied_at, status, created_at, updated_at) "
         "VALUES ('st-pm', 'rest-1', 'node-1', 'payment_methods', 'cloud_to_edge', 'snapshot_replace', 'cp-5', 5, "
         "'2024-05-01T08:00:00Z', '2024-05-01T08:00:01Z', 'applied', '2024-05-01T08:00:01Z', '2024-05-01T08:00:01Z');"));
  ASSERT_FALSE(SyncStatus().is_null());  // logs the operator in
  auto push = [&](const std::string& path, const json& body) {
    auto c = Client();
    const httplib::Headers headers{{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"},
                                   {"X-Actor-Employee-ID", "emp-1"}, {"X-Session-ID", session_}};
    auto r = c.Post("/api/v1/sync/master-data/" + path, headers, body.dump(), "application/json");
    return r ? r->status : -1;
  };
  json catalog = json::parse(vectors::kSiteCatalogPayload);
  catalog["restaurant_id"] = "rest-1";
  catalog["cloud_version"] = 3;
  catalog["sync_mode"] = "snapshot_replace";
  ASSERT_EQ(push("catalog", catalog), 200);
  ASSERT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE active = 1"), 2);
  const std::string states_before = TextDb(
      "SELECT group_concat(stream_name || ':' || COALESCE(restaurant_id, '') || ':' || status || ':' || "
      "last_cloud_version, ' ') FROM (SELECT * FROM cloud_master_sync_state ORDER BY stream_name)");
  ASSERT_EQ(states_before, "catalog:rest-1:applied:3 payment_methods:rest-1:applied:5");

  // Another restaurant's payment method as an immutable package (its size and hashes as
  // state_hash.py reckons them), and empty replacing catalog snapshots.
  json methods = json::parse(
      R"({"payment_methods":[{"id":"pm-r2","restaurant_id":"rest-2","code":"qr","name":"QR payment","kind":"card",)"
      R"("enabled":true,"requires_provider":false,"affects_cash_drawer":false,"sort_order":4}]})");
  methods["restaurant_id"] = "rest-2";
  methods["cloud_version"] = 2;
  methods["sync_mode"] = "snapshot_replace";
  methods["checkpoint_token"] = "cp-r2";
  methods["package_id"] = "pkg-pm-r2";
  methods["payload_size_bytes"] = 191;
  methods["payload_sha256"] = "81e099553dc05e54ed40289e2f60301369784ae5cade0476e65fe583f3e5d0f0";
  methods["canonical_sha256"] = "e0571da9777153c193a34d4603b022e7afbb88c1a5b9faf66099d59fa0d295fb";
  json padded = methods;
  padded["restaurant_id"] = " rest-2 ";
  json empty_catalog = json::parse(vectors::kEmptyFoldersPayload);
  empty_catalog["restaurant_id"] = "rest-2";
  empty_catalog["cloud_version"] = 9;
  empty_catalog["sync_mode"] = "snapshot_replace";
  json unnamed_catalog = empty_catalog;
  unnamed_catalog.erase("restaurant_id");
  json in_body = empty_catalog;
  in_body["stream"] = "catalog";
  struct Case {
    const char* name;
    const char* path;
    json body;
  };
  const Case cases[] = {
      {"a package on the stream route", "payment_methods", methods},
      {"the same package on the snapshots route", "snapshots", methods},
      {"the restaurant among blanks", "payment_methods", padded},
      {"an empty catalog snapshot", "catalog", empty_catalog},
      {"an empty catalog snapshot naming its stream in the body", "snapshots", in_body},
      {"an empty catalog snapshot naming no restaurant", "catalog", unnamed_catalog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push(c.path, c.body), 403);
    EXPECT_EQ(TextDb("SELECT group_concat(stream_name || ':' || COALESCE(restaurant_id, '') || ':' || status || ':' "
                     "|| last_cloud_version, ' ') FROM (SELECT * FROM cloud_master_sync_state ORDER BY stream_name)"),
              states_before);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payment_methods"), 0);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE active = 1 AND cloud_deleted_at IS NULL"), 2);
  }

  // This restaurant's pushes and another's at the same time: each of this restaurant's applies, each
  // of the other's is refused.
  json own = json::parse(vectors::kSitePaymentMethodsPayload);
  own["restaurant_id"] = "rest-1";
  own["cloud_version"] = 6;
  own["sync_mode"] = "snapshot_replace";
  constexpr int kPushes = 8;
  std::vector<int> statuses(kPushes, -1);
  std::vector<std::thread> pushers;
  for (int i = 0; i < kPushes; ++i) {
    pushers.emplace_back([&, i] { statuses[i] = push(i % 2 == 0 ? "payment_methods" : "catalog", i % 2 == 0 ? own : empty_catalog); });
  }
  for (auto& t : pushers) t.join();
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 200 : 403) << i;
  EXPECT_EQ(TextDb("SELECT restaurant_id || ':' || status || ':' || last_cloud_version FROM cloud_master_sync_state "
                   "WHERE stream_name = 'payment_methods'"),
            "rest-1:applied:6");
  EXPECT_EQ(TextDb("SELECT group_concat(id || ':' || restaurant_id) FROM payment_methods"), "pm-qr:rest-1");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE active = 1 AND cloud_deleted_at IS NULL"), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);
}

// Every row of every table of the database, as text: what a refused push must leave exactly as it was.
// Every row of every table, as text; rows the node's own workers write on their own (its request for a
// block of delivery numbers, some 30 s after the start, with its event and the producer's sequence)
// are left out, so a slow run (under a sanitizer) does not read them as written by a push.
class AllRows {
 public:
  explicit AllRows(std::function<std::string(const std::string&)> text) : text_(std::move(text)) {
    const std::string names = text_(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
        "LIKE 'sqlite_%' ORDER BY name)");
    std::size_t at = 0;
    while (at < names.size()) {
      const std::size_t end = std::min(names.find(' ', at), names.size());
      const std::string table = names.substr(at, end - at);
      at = end + 1;
      if (table == "delivery_number_requests" || table == "delivery_number_blocks" || table == "edge_sync_producer")
        continue;
      const std::string own_work = table == "local_event_log" || table == "pos_sync_outbox"
                                       ? " WHERE aggregate_type <> 'DeliveryNumbering'"
                                       : "";
      const std::string columns = text_("SELECT group_concat('quote(\"' || name || '\")', ' || '','' || ') FROM "
                                        "pragma_table_info('" + table + "')");
      queries_.push_back("SELECT '" + table + ": ' || COALESCE(group_concat(" + columns + ", ' | '), '') FROM \"" +
                         table + "\"" + own_work);
    }
  }
  std::string Now() const {
    std::string out;
    for (const std::string& q : queries_) out += text_(q) + "\n";
    return out;
  }

 private:
  std::function<std::string(const std::string&)> text_;
  std::vector<std::string> queries_;
};

// A package of this restaurant whose records name another one is refused whole, with an error that
// names the record, before anything of it is written: another restaurant's employee, this node's
// device moved to another restaurant (which would refuse every later PIN login), a second restaurant,
// a table of another restaurant among this one's. Pushed at the same time as this restaurant's own
// packages, the bad ones are refused and the good ones apply.
TEST_F(SyncEndToEndTest, APushWhoseRecordsNameAnotherRestaurantIsRefusedWholeAndWritesNothing) {
  namespace vectors = testkit::syncvectors;
  with_cloud_url_ = false;
  log_level_ = "ERROR";
  ASSERT_NO_FATAL_FAILURE(
      StartPaired(0, "UPDATE roles SET permissions_json = '{\"pos.sync.view\":true,\"sync.gap.resolve\":true}';"));
  ASSERT_FALSE(SyncStatus().is_null());  // logs the operator in
  auto push = [&](const std::string& path, const json& body) {
    auto c = Client();
    const httplib::Headers headers{{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"},
                                   {"X-Actor-Employee-ID", "emp-1"}, {"X-Session-ID", session_}};
    auto r = c.Post("/api/v1/sync/master-data/" + path, headers, body.dump(), "application/json");
    return r ? std::pair<int, std::string>{r->status, r->body} : std::pair<int, std::string>{-1, "no answer"};
  };
  auto package = [](std::string_view payload, int version) {
    json body = json::parse(payload);
    body["restaurant_id"] = "rest-1";
    body["cloud_version"] = version;
    body["sync_mode"] = "snapshot_replace";
    return body;
  };

  // The role keeps the permission that pushes need once this restaurant's staff package applies.
  auto staff_package = [&](int version) {
    json body = package(vectors::kSiteStaffPayload, version);
    body["roles"][0]["permissions_json"] = R"({"pos.sync.view":true,"sync.gap.resolve":true})";
    return body;
  };
  json staff = staff_package(4);
  json other_employee = staff["employees"][0];
  other_employee["id"] = "emp-r2";
  other_employee["restaurant_id"] = "rest-2";
  staff["employees"].push_back(other_employee);  // after a good one: nothing of the package is written
  json moved = package(vectors::kSiteDevicesPayload, 4);
  moved["devices"][0]["restaurant_id"] = " rest-2 ";
  json restaurants = package(vectors::kSiteRestaurantsPayload, 4);
  json second = restaurants["restaurants"][0];
  second["id"] = "rest-2";
  restaurants["restaurants"].push_back(second);
  json floor = package(vectors::kSiteFloorPayload, 4);
  json other_table = floor["tables"][0];
  other_table["id"] = "t-r2";
  other_table["restaurant_id"] = "rest-2";
  floor["tables"].push_back(other_table);
  json staff_in_body = staff;
  staff_in_body["stream"] = "staff";
  struct Case {
    const char* name;
    const char* path;
    json body;
    const char* record;  // named in the error
  };
  const Case cases[] = {
      {"another restaurant's employee", "staff", staff, "employees record 1"},
      {"the same on the snapshots route", "snapshots", staff_in_body, "employees record 1"},
      {"this node's device moved to another restaurant", "devices", moved, "devices record 0"},
      {"a second restaurant", "restaurants", restaurants, "restaurants record 1"},
      {"another restaurant's table", "floor", floor, "tables record 1"},
  };
  const AllRows rows([&](const std::string& sql) { return TextDb(sql); });
  const std::string before = rows.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = push(c.path, c.body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_NE(body.find("VALIDATION_FAILED"), std::string::npos) << body;
    EXPECT_EQ(rows.Now(), before);
  }
  // The node still serves its restaurant: a PIN login goes on working.
  auto login = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-2"}},
                             R"({"pin":"4821"})", "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 201) << login->body;

  // This restaurant's own packages and the bad ones at the same time.
  const json own_staff = staff_package(5);
  const json own_devices = package(vectors::kSiteDevicesPayload, 5);
  constexpr int kPushes = 8;
  std::vector<int> statuses(kPushes, -1);
  std::vector<std::thread> pushers;
  for (int i = 0; i < kPushes; ++i) {
    pushers.emplace_back([&, i] {
      const bool own = i % 2 == 0;
      const bool on_staff = i % 4 < 2;
      statuses[i] = push(on_staff ? "staff" : "devices", own ? (on_staff ? own_staff : own_devices)
                                                               : (on_staff ? staff : moved))
                        .first;
    });
  }
  for (auto& t : pushers) t.join();
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 200 : 400) << i;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM employees WHERE restaurant_id <> 'rest-1' OR id = 'emp-r2'"), 0);
  EXPECT_EQ(TextDb("SELECT group_concat(id || ':' || restaurant_id) FROM devices"), "node-1:rest-1");
}

// Pushes at the same time, of one package and of a tampered copy of it: each good one applies in its
// own transaction, each tampered one is refused, and the node ends with one sync state and one
// acknowledgement of the package.
TEST_F(SyncEndToEndTest, ParallelPushesOfAPackageAndOfATamperedCopy) {
  namespace vectors = testkit::syncvectors;
  with_cloud_url_ = false;
  ASSERT_NO_FATAL_FAILURE(StartPaired(
      0, "UPDATE roles SET permissions_json = '{\"pos.sync.view\":true,\"sync.gap.resolve\":true}';"));
  ASSERT_FALSE(SyncStatus().is_null());  // logs the operator in
  json package = json::parse(vectors::kSiteCatalogPayload);
  package["restaurant_id"] = "rest-1";
  package["cloud_version"] = 3;
  package["sync_mode"] = "snapshot_replace";
  package["package_id"] = "pkg-push-1";
  package["payload_size_bytes"] = vectors::kSiteCatalogPushedSizeBytes;
  package["payload_sha256"] = vectors::kSiteCatalogPushedSHA256;
  package["canonical_sha256"] = vectors::kSiteCatalogStateHash;
  json tampered = package;
  tampered["catalog_items"][0]["name"] = "Stew";

  constexpr int kPushes = 8;
  std::vector<int> statuses(kPushes, -1);
  std::vector<std::thread> pushers;
  for (int i = 0; i < kPushes; ++i) {
    pushers.emplace_back([&, i] {
      auto c = Client();
      const httplib::Headers headers{{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"},
                                     {"X-Actor-Employee-ID", "emp-1"}, {"X-Session-ID", session_}};
      auto r = c.Post("/api/v1/sync/master-data/catalog", headers, (i % 2 == 0 ? package : tampered).dump(),
                      "application/json");
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : pushers) t.join();
  for (int i = 0; i < kPushes; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 200 : 400) << i;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE name = 'Stew'"), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM catalog_items WHERE active = 1"), 2);
  EXPECT_EQ(TextDb("SELECT group_concat(stream_name || ':' || status || ':' || last_cloud_version) FROM "
                   "cloud_master_sync_state"),
            "catalog:applied:3");
  // The acknowledgement, pending or already confirmed by the cloud the pairing named.
  EXPECT_EQ(TextDb("SELECT group_concat(package_id || ':' || canonical_state_sha256) FROM (SELECT package_id, "
                   "canonical_state_sha256 FROM edge_master_data_package_acks UNION ALL SELECT package_id, "
                   "canonical_state_sha256 FROM edge_master_data_package_verifications)"),
            "pkg-push-1:" + std::string(vectors::kSiteCatalogStateHash));
}

}  // namespace norva::edgeruntime::sync_e2e_test
