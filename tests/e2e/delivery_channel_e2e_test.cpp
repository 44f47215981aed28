// The delivery channel keeps moving, end to end on the running back-end paired with the stub cloud.
// A command the node refuses for good heads every answer of the cloud (another node's, a reused id
// with another body, one over 1 MiB, a payment fact whose effect_hash has 63 characters, a
// blank-padded integration id, an amendment made stale by an operator edit): the creates behind it
// run in the same pass, the refusal is logged with the command's id and cause at most once a pass,
// and GET /sync/status shows the refused count and the cause. A failure a later pass gets past (a
// write that fails) still ends the pass and holds what is behind it until it clears. Commands of a
// delivery order behind its refused create keep their order: a courier fact waits for the order, an
// amendment without a base is refused. A fence asked for while a pick-up waits for the kitchen
// completes once the operator marks the order ready: the fact is applied and reported, the receipt
// goes out and the node holds no assignment any more; meanwhile GET /sync/status says the fence waits,
// with the waiting fact and its age. Facts whose order never comes (a courier fact, a refund, a void,
// a payment) end once the fence is asked for, the fence closes and the next generation runs; a fact
// whose order comes before the fence is applied once.

#include <chrono>
#include <functional>
#include <sstream>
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
#include "testing/site.h"

namespace norva::edgeruntime::delivery_channel_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace seed = delivery_sync_seed_test;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};
const docs::Assignment kAssignment{fx::kRestaurantID, fx::kNodeID, 1};

class DeliveryChannelEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The back-end started with the cloud offering the order's creation, which it accepts and the
  // cloud acknowledges; the operator's session on the node.
  void StartWithAcceptedOrder(const std::string& order, std::int64_t numbers = 60) {
    sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
    sync_.OfferCommands({docs::Text(Create(docs::Id('c', 1), order))});
    ASSERT_NO_FATAL_FAILURE(
        StartSeeded(seed::DeliveryCloudSiteSQL(cloud_.URL(), {delivery::app::kPermissionManage, "pos.sync.view"},
                                               true, numbers, 1),
                    seed::CloudSyncConfig(cloud_.URL())));
    ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 1); }));
    ASSERT_TRUE(Eventually([&] { return Inbox(docs::Id('c', 1)) == "result_acked 1"; }));
    auto c = Client();
    session_ = seed::LoginOnNode(c);
    ASSERT_FALSE(session_.empty());
  }
  // A "delivery.create" of generation 1 for the basket, priced as the node prices it.
  static docs::Doc Create(const std::string& command, const std::string& order) {
    return seed::ProviderCreate(command, order, kBasket);
  }
  // An amendment of the order's ready time over its newest projection.
  std::string Amend(const std::string& command, const std::string& order) {
    const Json base = Json::parse(TextDb("SELECT projection_json FROM delivery_projections WHERE delivery_order_id = ? "
                                         "ORDER BY edge_revision DESC LIMIT 1",
                                         {order}));
    docs::Doc payload;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = base["fulfillment_mode"];
    payload["ready_at"] = FormatRFC3339(Now() + 4h);
    payload["basket"] = docs::Doc::parse(base["basket"].dump());
    payload["declared_price"] = docs::Doc::parse(base["price"].dump());
    payload["recipient"] = docs::Doc::parse(base["recipient"].dump());
    docs::Amendment m{.CommandID = command, .DeliveryOrderID = order,
                      .BaseProjectionID = base["projection_id"], .BaseRevision = base["edge_revision"],
                      .BaseProjectionHash = base["projection_hash"], .ExpectedVersion = 2};
    m.IssuedAt = FormatRFC3339(Now() - 1min);
    m.ExpiresAt = FormatRFC3339(Now() + 1h);
    return docs::Text(docs::AmendEnvelope(kAssignment, m, payload, fx::kIntegrationID));
  }
  // A courier fact of the order.
  static std::string Fact(const std::string& command, const std::string& order, const std::string& kind, int event) {
    docs::CourierFact f{.CommandID = command, .DeliveryOrderID = order, .ExternalOrderID = "ext-" + order,
                        .Kind = kind, .EventID = "ev-" + std::to_string(event)};
    f.IssuedAt = FormatRFC3339(Now() - 1min);
    f.ExpiresAt = FormatRFC3339(Now() + 1h);
    f.OccurredAt = FormatRFC3339(Now());
    return docs::Text(docs::FulfillmentFactEnvelope(kAssignment, f, fx::kIntegrationID));
  }
  // The inbox row's state and result revision of the command ("" while it is not there).
  std::string Inbox(const std::string& command) {
    return TextDb("SELECT COALESCE((SELECT state || ' ' || result_revision FROM delivery_command_inbox "
                  "WHERE command_id = ?), '')",
                  {command});
  }
  Json LatestResult(const std::string& command) {
    return Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ? "
                              "ORDER BY result_revision DESC LIMIT 1",
                              {command}));
  }
  bool Acknowledged(const std::string& order, std::int64_t revision) {
    return CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ? AND edge_revision = ? "
                   "AND acked_at IS NOT NULL",
                   {order, std::to_string(revision)}) == 1;
  }
  std::string Fence() {
    return TextDb("SELECT COALESCE((SELECT state FROM delivery_command_fences WHERE restaurant_id = ? AND "
                  "assignment_generation = 1), '')",
                  {fx::kRestaurantID});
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
  // The delivery channel member of GET /sync/status (null when the answer has none).
  Json Channel() {
    auto c = Client();
    Json status = Body(c.Get("/api/v1/sync/status", seed::OperatorHeaders(session_)), 200);
    return status.is_object() && status.contains("delivery_channel") ? status["delivery_channel"] : Json();
  }
  // The delivery requests that advertised capabilities (each answered with the standing commands).
  std::size_t OfferingRequests() {
    std::size_t n = 0;
    for (const Json& r : sync_.DeliveryRequests()) {
      if (!r["capabilities"].value("command_capabilities", Json::array()).empty()) ++n;
    }
    return n;
  }
  // Lines of the log file that report a command refused and hold the text (its id or its cause).
  std::size_t RefusalLines(const std::string& command) {
    std::istringstream lines(testing::ReadFile(dir_.path() / "data" / "logs" / "pos-edge.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("POS delivery command refused") != std::string::npos && line.find(command) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::string LogLineOf(const std::string& command) {
    std::istringstream lines(testing::ReadFile(dir_.path() / "data" / "logs" / "pos-edge.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("POS delivery command refused") != std::string::npos && line.find(command) != std::string::npos) {
        return line;
      }
    }
    return {};
  }
  // A fulfilment action by the operator at the fulfilment's current version.
  httplib::Result Act(const std::string& fulfillment, const std::string& command, const std::string& action) {
    auto c = Client();
    const std::int64_t version = CountDb("SELECT version FROM fulfillments WHERE id = ?", {fulfillment});
    Json body = {{"command_id", command}, {"action", action}, {"expected_version", version}};
    return c.Post("/api/v1/delivery/fulfillments/" + fulfillment + "/actions", seed::OperatorHeaders(session_),
                  body.dump(), "application/json");
  }
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = 60s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  exchange::sync_receiver_test::SyncReceiver& sync_ = cloud_.Sync();
  std::string session_;
};

TEST_F(DeliveryChannelEndToEndTest, ACommandRefusedForGoodHoldsNothingBehindIt) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));
  const std::string stored_envelope =
      TextDb("SELECT envelope_sha256 FROM delivery_command_inbox WHERE command_id = ?", {docs::Id('c', 1)});

  // The amendment is priced over revision 1; an operator edit of the ready time makes revision 2.
  const std::string stale = Amend(docs::Id('a', 1), order);
  const std::string fulfillment = TextDb("SELECT id FROM fulfillments WHERE delivery_order_id = ?", {order});
  {
    auto c = Client();
    const std::int64_t version = CountDb("SELECT version FROM fulfillments WHERE id = ?", {fulfillment});
    Json ready = {{"command_id", "op-ready-1"}, {"expected_version", version}, {"ready_at", FormatRFC3339(Now() + 3h)}};
    Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/ready-at", seed::OperatorHeaders(session_),
               ready.dump(), "application/json"),
         200);
  }
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 2); }));

  docs::Doc other_node = Create(docs::Id('c', 90), docs::Id('d', 90));
  other_node["target_node_id"] = "0190f06e-0000-7000-8000-000000000009";
  docs::Doc reused = Create(docs::Id('c', 1), docs::Id('d', 91));
  docs::Doc oversized = Create(docs::Id('c', 92), docs::Id('d', 92));
  oversized["payload"]["note"] = std::string(1024 * 1024 + 16, 'x');
  docs::PaymentFact payment{.CommandID = docs::Id('p', 93), .DeliveryOrderID = order};
  payment.EffectHash = std::string(63, 'e');
  payment.IssuedAt = FormatRFC3339(Now() - 1min);
  payment.ExpiresAt = FormatRFC3339(Now() + 1h);
  docs::Doc padded = Create(docs::Id('c', 94), docs::Id('d', 94));
  padded["integration_id"] = std::string(fx::kIntegrationID) + " ";

  struct Case {
    std::string name;
    std::string command_id;
    std::string envelope;
    std::string code;  // the cause's code the channel shows
  } cases[] = {
      {"another node's", docs::Id('c', 90), docs::Text(other_node), "VALIDATION_FAILED"},
      {"a reused id with another body", docs::Id('c', 1), docs::Text(reused), "IDEMPOTENCY_CONFLICT"},
      {"over 1 MiB", docs::Id('c', 92), docs::Text(oversized), "VALIDATION_FAILED"},
      {"a 63-character effect_hash", docs::Id('p', 93),
       docs::Text(docs::PaymentFactEnvelope(kAssignment, payment, fx::kIntegrationID)), "VALIDATION_FAILED"},
      {"a blank-padded integration id", docs::Id('c', 94), docs::Text(padded), "VALIDATION_FAILED"},
      {"an amendment made stale by an operator edit", docs::Id('a', 1), stale, "VERSION_CONFLICT"},
  };
  int next = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> good;
    std::vector<std::string> envelopes;
    for (int i = 0; i < 3; ++i, ++next) {
      good.push_back(docs::Id('c', next));
      envelopes.push_back(docs::Text(Create(good.back(), docs::Id('d', next))));
    }
    // Twice at the head of every answer, three good creates behind it.
    const std::size_t before = OfferingRequests();
    sync_.OfferWithEveryAnswer({c.envelope, c.envelope});
    sync_.OfferCommands(envelopes);
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& g : good) {
        if (Inbox(g).empty()) return false;
      }
      return true;
    })) << Inbox(good[0]);
    EXPECT_LE(OfferingRequests() - before, 10u) << "the creates ran within a few passes";
    for (const std::string& g : good) {
      EXPECT_TRUE(Eventually([&] { return Inbox(g) == "result_acked 1"; })) << g << " " << Inbox(g);
      EXPECT_EQ(LatestResult(g)["state"], "succeeded");
    }
    // The refused one is not stored (the reused id keeps its own envelope), and is logged with its
    // id, type and cause, at most once a pass.
    if (c.command_id == docs::Id('c', 1)) {
      EXPECT_EQ(TextDb("SELECT envelope_sha256 FROM delivery_command_inbox WHERE command_id = ?", {c.command_id}),
                stored_envelope);
    } else {
      EXPECT_EQ(Inbox(c.command_id), "");
    }
    // (The log file is written a little behind, never ahead of the answers.)
    ASSERT_TRUE(Eventually([&] { return RefusalLines(c.command_id) >= 1; }));
    const std::string line = LogLineOf(c.command_id);
    EXPECT_NE(line.find(c.code), std::string::npos) << line;
    EXPECT_NE(line.find(Json::parse(c.envelope)["command_type"].get<std::string>()), std::string::npos) << line;
    // The till sees it while it happens.
    ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "refusing"; })) << Channel().dump();
    const Json channel = Channel();
    EXPECT_EQ(channel["refused_commands"], 1) << channel.dump();
    EXPECT_EQ(channel["stalled_commands"], 0) << channel.dump();
    EXPECT_TRUE(channel.value("last_cause", "").starts_with(c.code + ": ")) << channel.dump();
    EXPECT_TRUE(channel.contains("last_cause_at"));
    // Each answer carried it twice; it is logged at most once for each. A few passes show it: a pass
    // over the largest command takes about a second under the sanitizers.
    ASSERT_TRUE(Eventually([&] { return OfferingRequests() >= before + 8; }));
    ASSERT_TRUE(Eventually([&] { return RefusalLines(c.command_id) >= 4; }));
    const std::size_t lines = RefusalLines(c.command_id);
    EXPECT_LE(lines, OfferingRequests() - before);
  }
  // Once the cloud stops offering it, the channel reads "ok" again.
  sync_.OfferWithEveryAnswer({});
  ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "ok"; })) << Channel().dump();
  EXPECT_EQ(Channel()["refused_commands"], 0);
}

TEST_F(DeliveryChannelEndToEndTest, AFailureALaterPassGetsPastStillEndsThePass) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));
  // Every write of the first command's inbox row fails, as a failing disk would.
  const std::string first = docs::Id('c', 10), second = docs::Id('c', 11);
  ExecDb("CREATE TRIGGER inject_inbox_write_failure BEFORE INSERT ON delivery_command_inbox WHEN NEW.command_id = '" +
         first + "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  sync_.OfferWithEveryAnswer({docs::Text(Create(first, docs::Id('d', 10))), docs::Text(Create(second, docs::Id('d', 11)))});
  const std::size_t before = OfferingRequests();
  ASSERT_TRUE(Eventually([&] { return OfferingRequests() >= before + 4; }));
  // The pass ends at the failure: the command behind it never ran.
  EXPECT_EQ(Inbox(first), "");
  EXPECT_EQ(Inbox(second), "");
  const Json channel = Channel();
  EXPECT_EQ(channel.value("state", ""), "stalled") << channel.dump();
  EXPECT_EQ(channel["stalled_commands"], 2) << channel.dump();
  EXPECT_EQ(channel["refused_commands"], 0) << channel.dump();
  EXPECT_NE(channel.value("last_cause", "").find("disk I/O error"), std::string::npos) << channel.dump();
  // The failure line names the stage and the cause.
  std::string log;
  ASSERT_TRUE(Eventually([&] {
    log = testing::ReadFile(dir_.path() / "data" / "logs" / "pos-edge.log");
    return log.find("POS sync sender iteration failed") != std::string::npos;
  }));
  const std::size_t at = log.find("POS sync sender iteration failed");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("execute_create"), std::string::npos) << line;
  EXPECT_NE(line.find("disk I/O error"), std::string::npos) << line;
  EXPECT_NE(line.find("INTERNAL_ERROR"), std::string::npos) << line;

  // Once the write goes through, both run in order.
  ExecDb("DROP TRIGGER inject_inbox_write_failure;");
  ASSERT_TRUE(Eventually([&] { return Inbox(first) == "result_acked 1" && Inbox(second) == "result_acked 1"; }))
      << Inbox(first) << " / " << Inbox(second);
  EXPECT_LT(TextDb("SELECT received_at FROM delivery_command_inbox WHERE command_id = ?", {first}),
            TextDb("SELECT received_at FROM delivery_command_inbox WHERE command_id = ?", {second}));
  ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "ok"; })) << Channel().dump();
}

TEST_F(DeliveryChannelEndToEndTest, CommandsOfAnOrderBehindItsRefusedCreateKeepTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1)));
  const std::string order = docs::Id('d', 20);
  docs::Doc refused = Create(docs::Id('c', 20), order);
  refused["integration_id"] = std::string(" ") + fx::kIntegrationID;
  const std::string fact = docs::Id('f', 20), amendment = docs::Id('a', 20);
  docs::Doc payload;
  payload["restaurant_id"] = fx::kRestaurantID;
  payload["fulfillment_mode"] = "delivery";
  payload["ready_at"] = FormatRFC3339(Now() + 3h);
  docs::Amendment m{.CommandID = amendment, .DeliveryOrderID = order, .BaseProjectionID = docs::Id('p', 20),
                    .BaseRevision = 1, .BaseProjectionHash = docs::Hex64('a'), .ExpectedVersion = 2};
  m.IssuedAt = FormatRFC3339(Now() - 1min);
  m.ExpiresAt = FormatRFC3339(Now() + 1h);
  sync_.OfferWithEveryAnswer({docs::Text(refused)});
  sync_.OfferCommands({Fact(fact, order, "assigned", 1), docs::Text(docs::AmendEnvelope(kAssignment, m, payload,
                                                                                        fx::kIntegrationID))});
  // The fact waits for its order; the amendment, which has no base, is refused as its executor rules.
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 1"; })) << Inbox(fact);
  EXPECT_EQ(LatestResult(fact)["state"], "awaiting_action");
  EXPECT_EQ(LatestResult(fact)["intake_status"], "pending_edge");
  EXPECT_EQ(Inbox(amendment), "");
  ASSERT_TRUE(Eventually([&] { return RefusalLines(amendment) >= 1; }));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_intakes WHERE delivery_order_id = ?", {order}), 0);

  // The cloud sends the order's create again, well formed: it runs, and the waiting fact after it.
  sync_.OfferCommands({docs::Text(Create(docs::Id('c', 21), order))});
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 2"; })) << Inbox(fact);
  EXPECT_EQ(LatestResult(fact)["state"], "succeeded");
  EXPECT_EQ(Inbox(docs::Id('c', 21)), "result_acked 1");
  const Json projection = Json::parse(TextDb("SELECT projection_json FROM delivery_projections WHERE "
                                             "delivery_order_id = ? ORDER BY edge_revision DESC LIMIT 1",
                                             {order}));
  EXPECT_EQ(projection["courier_state"], "assigned");
  EXPECT_EQ(projection["edge_revision"], 2);
  EXPECT_EQ(projection["cause_command_id"], fact);
}

// A pick-up waits while the order is preparing, the cloud then fences the generation, and the
// operator marks the order ready: the waiting fact is still retried, applied and reported, the fence
// receipt goes out and is confirmed, and the node holds no assignment.
TEST_F(DeliveryChannelEndToEndTest, AFenceCompletesWhileAFactWaitedForTheKitchen) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));
  const std::string fulfillment = TextDb("SELECT id FROM fulfillments WHERE delivery_order_id = ?", {order});
  Body(Act(fulfillment, "op-release", "release"), 200);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 2); }));
  const std::string fact = docs::Id('f', 1);
  sync_.OfferCommands({Fact(fact, order, "picked_up", 1)});
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 1"; })) << Inbox(fact);
  EXPECT_EQ(LatestResult(fact)["state"], "awaiting_action");

  // The cloud moves the generation to fencing and asks for the fence.
  sync_.SetDeliveryAssignment(seed::AssignmentHint(1, "fencing"));
  sync_.SetFence(seed::FenceDirective(1));
  ASSERT_TRUE(Eventually([&] { return Fence() == "required"; }));
  ASSERT_TRUE(Eventually([&] { return TextDb("SELECT state FROM delivery_assignment_discovery") == "fencing"; }));
  const std::size_t before = sync_.DeliveryRequests().size();
  ASSERT_TRUE(Eventually([&] { return sync_.DeliveryRequests().size() >= before + 4; }));
  EXPECT_EQ(Fence(), "required") << "the waiting fact keeps the fence open";
  // The channel says so, with the waiting fact and its age, never "ok".
  ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "fence_waiting"; })) << Channel().dump();
  const Json waiting = Channel();
  EXPECT_EQ(waiting["waiting_commands"], 1) << waiting.dump();
  EXPECT_TRUE(waiting.contains("oldest_waiting_since")) << waiting.dump();
  EXPECT_GE(waiting.value("oldest_waiting_age_seconds", -1), 0) << waiting.dump();

  Body(Act(fulfillment, "op-ready", "mark_ready"), 200);
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 2"; })) << Inbox(fact);
  EXPECT_EQ(LatestResult(fact)["state"], "succeeded");
  EXPECT_EQ(TextDb("SELECT state FROM fulfillments WHERE id = ?", {fulfillment}), "handed_over");
  EXPECT_EQ(TextDb("SELECT disposition FROM delivery_external_fulfillment_facts WHERE command_id = ?", {fact}),
            "applied");
  bool reported = false;
  for (const Json& r : sync_.ReportedResults()) {
    reported = reported || (r.value("command_id", "") == fact && r.value("result_revision", 0) == 2);
  }
  EXPECT_TRUE(reported);
  ASSERT_TRUE(Eventually([&] { return Fence() == "confirmed"; })) << Fence();
  bool receipt = false;
  for (const Json& r : sync_.DeliveryRequests()) {
    receipt = receipt || (r.contains("fence_receipt") && r["fence_receipt"].is_object() &&
                          r["fence_receipt"].value("assignment_generation", 0) == 1);
  }
  EXPECT_TRUE(receipt);
  EXPECT_EQ(CurrentAssignment(), "unassigned 0");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE acked_at IS NULL"), 0);
  ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "ok"; })) << Channel().dump();
  EXPECT_EQ(Channel()["waiting_commands"], 0);
}

// A command the node cannot take at all heads a queue of 50 good creates: one of a type the node
// does not take ("delivery.cancel"), a JSON value that is not an object, and an object nested past
// the reader's depth. Each is refused by itself: the 50 run within a few passes, the refusal is logged
// with the command's id (where it has one) and cause at most once a pass, and GET /sync/status shows
// it; the rest of each answer is read and applied as without it.
TEST_F(DeliveryChannelEndToEndTest, ACommandNoPassCanTakeHoldsNoneOfFiftyCreatesBehindIt) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1), 400));
  docs::Doc cancel = Create(docs::Id('c', 95), docs::Id('d', 1));
  cancel["command_type"] = "delivery.cancel";
  cancel["expected_version"] = 2;
  docs::Doc deep = Create(docs::Id('c', 97), docs::Id('d', 97));
  deep["payload"]["note"] = docs::Doc::parse(std::string(140, '[') + std::string(140, ']'));
  struct Case {
    std::string name;
    std::string envelope;
    std::string logged;  // the command's id in its refusal line, or the cause where it has no id
    std::string cause;   // what the channel's last cause holds
  } cases[] = {
      {"a type the node does not take", docs::Text(cancel), docs::Id('c', 95), "unsupported delivery command type"},
      {"a value that is not an object", R"(["delivery.create"])", "JSON value is not an object",
       "JSON value is not an object"},
      {"an object nested past the reader's depth", docs::Text(deep), docs::Id('c', 97), "exceeded max depth"},
  };
  int next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> good;
    std::vector<std::vector<std::string>> answers;
    for (int i = 0; i < 50; ++i, ++next) {
      good.push_back(docs::Id('c', next));
      if (i % 4 == 0) answers.emplace_back();
      answers.back().push_back(docs::Text(Create(good.back(), docs::Id('d', next))));
    }
    const std::size_t before = OfferingRequests();
    const std::size_t lines_before = RefusalLines(c.logged);
    sync_.OfferWithEveryAnswer({c.envelope});
    for (auto& a : answers) sync_.OfferCommands(std::move(a));
    // The passes counted are those that took the creates: read as the last answer is handed out, not
    // after the idle passes that follow while the inbox is looked at on a busy machine.
    ASSERT_TRUE(Eventually([&] { return sync_.PendingOffers() == 0; }));
    const std::size_t took = OfferingRequests() - before;
    ASSERT_TRUE(Eventually([&] {
      return CountDb("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id BETWEEN ? AND ?",
                     {good.front(), good.back()}) == 50;
    })) << Inbox(good.back());
    // Thirteen answers carry the creates, four beside the refused one: a few passes more at most.
    EXPECT_LE(took, 18u);
    for (const std::string& g : good) {
      EXPECT_TRUE(Eventually([&] { return Inbox(g) == "result_acked 1"; })) << g << " " << Inbox(g);
      EXPECT_EQ(LatestResult(g)["state"], "succeeded") << g;
    }
    ASSERT_TRUE(Eventually([&] { return RefusalLines(c.logged) > lines_before; }));
    EXPECT_NE(LogLineOf(c.logged).find(c.cause), std::string::npos) << LogLineOf(c.logged);
    // (The lines are counted before the requests: a pass logs after its request is seen.)
    const std::size_t lines = RefusalLines(c.logged) - lines_before;
    EXPECT_LE(lines, OfferingRequests() - before);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id IN (?, ?)",
                      {docs::Id('c', 95), docs::Id('c', 97)}),
              0);
    ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "refusing"; })) << Channel().dump();
    const Json channel = Channel();
    EXPECT_EQ(channel["refused_commands"], 1) << channel.dump();
    EXPECT_EQ(channel["stalled_commands"], 0) << channel.dump();
    EXPECT_TRUE(channel.value("last_cause", "").starts_with("VALIDATION_FAILED: ")) << channel.dump();
    EXPECT_NE(channel.value("last_cause", "").find(c.cause), std::string::npos) << channel.dump();
    sync_.OfferWithEveryAnswer({});
    ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "ok"; })) << Channel().dump();
  }
}

// A payment fact for an order the node never received waits for it; once the cloud fences the
// generation no new command of it comes, so the order never can: the fact ends "rejected" as a
// payment for an order the node cannot take, its evidence waits for reconciliation, and the fence
// is confirmed.
TEST_F(DeliveryChannelEndToEndTest, APaymentForAnOrderThatNeverCameLetsTheFenceClose) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1)));
  const std::string order = docs::Id('d', 40), command = docs::Id('p', 40);
  docs::PaymentFact payment{.CommandID = command, .DeliveryOrderID = order, .TransactionID = "txn-40",
                            .Amount = 1500};
  payment.IssuedAt = FormatRFC3339(Now() - 1min);
  payment.ExpiresAt = FormatRFC3339(Now() + 1h);
  payment.OccurredAt = FormatRFC3339(Now() - 30s);
  sync_.OfferCommands({docs::Text(docs::PaymentFactEnvelope(kAssignment, payment, fx::kIntegrationID))});
  ASSERT_TRUE(Eventually([&] { return Inbox(command) == "result_acked 1"; })) << Inbox(command);
  ASSERT_EQ(LatestResult(command)["state"], "awaiting_action");

  sync_.SetDeliveryAssignment(seed::AssignmentHint(1, "fencing"));
  sync_.SetFence(seed::FenceDirective(1));
  ASSERT_TRUE(Eventually([&] { return Fence() == "confirmed"; })) << Fence() << " " << Inbox(command);
  const Json result = LatestResult(command);
  EXPECT_EQ(result["state"], "rejected");
  EXPECT_EQ(result["result_revision"], 2);
  EXPECT_EQ(result["error"]["code"], "DELIVERY_FINANCIAL_ORDER_NOT_PAYABLE");
  EXPECT_EQ(Inbox(command), "result_acked 2");
  EXPECT_EQ(TextDb("SELECT application_state || ' ' || reconciliation_code FROM payment_evidence WHERE external_transaction_id = 'txn-40'"),
            "reconciliation_required order_not_payable");
  EXPECT_EQ(CurrentAssignment(), "unassigned 0");
}

// A courier fact, a refund and a void for an order the cloud never sends each wait for it; once the
// cloud asks for the fence, no command of the generation can come, so each ends "rejected" with its
// kind's cause (the refund's and the void's evidence wait for reconciliation), the fence is confirmed
// within 30 s, and when the cloud gives the node its next generation, that generation's creates run.
TEST_F(DeliveryChannelEndToEndTest, FactsWhoseOrderNeverComesLetTheFenceCloseAndTheNextGenerationRun) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1)));
  const std::string never = docs::Id('d', 40);
  const auto money = [&](const std::string& command, const std::string& type, const std::string& transaction) {
    docs::PaymentFact f{.CommandID = command, .DeliveryOrderID = never, .FactType = type,
                        .TransactionID = transaction, .OriginalTransactionID = "txn-40", .Amount = 1500};
    f.IssuedAt = FormatRFC3339(Now() - 1min);
    f.ExpiresAt = FormatRFC3339(Now() + 1h);
    f.OccurredAt = FormatRFC3339(Now() - 30s);
    return docs::Text(docs::PaymentFactEnvelope(kAssignment, f, fx::kIntegrationID));
  };
  const struct {
    std::string command, envelope, code, transaction;
  } facts[] = {
      {docs::Id('f', 40), Fact(docs::Id('f', 40), never, "assigned", 40), "DELIVERY_FULFILLMENT_ORDER_NOT_FULFILLABLE",
       ""},
      {docs::Id('p', 41), money(docs::Id('p', 41), "refund", "txn-41"), "DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE",
       "txn-41"},
      {docs::Id('p', 42), money(docs::Id('p', 42), "void", "txn-42"), "DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE",
       "txn-42"},
  };
  std::vector<std::string> offered;
  for (const auto& f : facts) offered.push_back(f.envelope);
  sync_.OfferCommands(offered);
  for (const auto& f : facts) {
    ASSERT_TRUE(Eventually([&] { return Inbox(f.command) == "result_acked 1"; })) << f.command << " " << Inbox(f.command);
    ASSERT_EQ(LatestResult(f.command)["state"], "awaiting_action") << f.command;
  }
  ASSERT_TRUE(Eventually([&] { return Channel().value("waiting_commands", 0) == 3; })) << Channel().dump();
  EXPECT_EQ(Channel()["state"], "ok") << "nothing is held back while the generation is not fenced";

  sync_.SetDeliveryAssignment(seed::AssignmentHint(1, "fencing"));
  sync_.SetFence(seed::FenceDirective(1));
  ASSERT_TRUE(Eventually([&] { return Fence() == "confirmed"; }, 30s)) << Fence();
  sync_.SetFence(std::nullopt);
  for (const auto& f : facts) {
    SCOPED_TRACE(f.command);
    const Json result = LatestResult(f.command);
    EXPECT_EQ(result["state"], "rejected");
    EXPECT_EQ(result["result_revision"], 2);
    EXPECT_EQ(result["error"]["code"], f.code);
    EXPECT_EQ(Inbox(f.command), "result_acked 2");
    if (!f.transaction.empty()) {
      EXPECT_EQ(TextDb("SELECT application_state || ' ' || reconciliation_code FROM payment_evidence "
                       "WHERE external_transaction_id = ?",
                       {f.transaction}),
                "reconciliation_required order_not_refundable");
    }
  }
  EXPECT_EQ(CurrentAssignment(), "unassigned 0");

  // The cloud gives the node generation 2 (found by the next discovery, within its 30 s) with five
  // creates: all of them run.
  sync_.SetDeliveryAssignment(seed::AssignmentHint(2));
  std::vector<std::string> creates;
  std::vector<std::string> next;
  for (std::uint64_t n = 50; n < 55; ++n) {
    docs::Doc create = Create(docs::Id('c', n), docs::Id('d', n));
    create["assignment_generation"] = 2;
    creates.push_back(docs::Id('c', n));
    next.push_back(docs::Text(create));
  }
  sync_.OfferCommands(next);
  for (const std::string& c : creates) {
    EXPECT_TRUE(Eventually([&] { return Inbox(c) == "result_acked 1"; }, 60s)) << c << " " << Inbox(c);
    EXPECT_EQ(LatestResult(c)["state"], "succeeded") << c;
  }
  EXPECT_EQ(CurrentAssignment(), "active 2");
}

// A courier fact that arrives before its order waits; the order then comes before any fence, and the
// fact is applied once; the cloud offering it again is a replay. The fence that follows closes.
TEST_F(DeliveryChannelEndToEndTest, AFactWhoseOrderArrivesBeforeTheFenceIsAppliedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1)));
  const std::string order = docs::Id('d', 60), fact = docs::Id('f', 60);
  const std::string envelope = Fact(fact, order, "assigned", 60);
  sync_.OfferCommands({envelope});
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 1"; })) << Inbox(fact);
  ASSERT_EQ(LatestResult(fact)["state"], "awaiting_action");

  sync_.OfferCommands({docs::Text(Create(docs::Id('c', 60), order))});
  ASSERT_TRUE(Eventually([&] { return Inbox(fact) == "result_acked 2"; })) << Inbox(fact);
  EXPECT_EQ(LatestResult(fact)["state"], "succeeded");
  const auto courier = [&] {
    return TextDb("SELECT json_extract(projection_json, '$.courier_state') FROM delivery_projections "
                  "WHERE delivery_order_id = ? ORDER BY edge_revision DESC LIMIT 1",
                  {order});
  };
  EXPECT_EQ(courier(), "assigned");
  const std::int64_t revisions = CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ?", {order});

  const std::size_t before = OfferingRequests();
  sync_.OfferCommands({envelope});
  ASSERT_TRUE(Eventually([&] { return OfferingRequests() >= before + 2; }));
  EXPECT_EQ(Inbox(fact), "result_acked 2");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {fact}), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_external_fulfillment_facts WHERE command_id = ?", {fact}), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ?", {order}), revisions);

  sync_.SetDeliveryAssignment(seed::AssignmentHint(1, "fencing"));
  sync_.SetFence(seed::FenceDirective(1));
  ASSERT_TRUE(Eventually([&] { return Fence() == "confirmed"; }, 30s)) << Fence();
  EXPECT_EQ(LatestResult(fact)["result_revision"], 2);
}

// A channel that keeps failing (every write of the command at the head of the answer fails) waits
// its back-off between passes instead of calling the cloud back to back: at a back-off of 100 ms at
// most one pass a tenth of a second, however long it lasts.
TEST_F(DeliveryChannelEndToEndTest, AStalledChannelWaitsItsBackOffBetweenPasses) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(docs::Id('d', 1)));
  const std::string first = docs::Id('c', 10);
  ExecDb("CREATE TRIGGER inject_inbox_write_failure BEFORE INSERT ON delivery_command_inbox WHEN NEW.command_id = '" +
         first + "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  sync_.OfferWithEveryAnswer({docs::Text(Create(first, docs::Id('d', 10)))});
  ASSERT_TRUE(Eventually([&] { return Channel().value("state", "") == "stalled"; })) << Channel().dump();
  // Past the first doublings (20, 40, 80 ms) the back-off is the 100 ms cap.
  const std::size_t at_stall = OfferingRequests();
  ASSERT_TRUE(Eventually([&] { return OfferingRequests() >= at_stall + 4; }));
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = OfferingRequests();
  std::this_thread::sleep_for(2s);
  const std::size_t passes = OfferingRequests() - before;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto intervals = static_cast<std::size_t>(elapsed / 100ms);
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, intervals + 2) << "passes in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                   << " ms";
  EXPECT_EQ(Inbox(first), "");
  // Once the write goes through, the command runs.
  ExecDb("DROP TRIGGER inject_inbox_write_failure;");
  ASSERT_TRUE(Eventually([&] { return Inbox(first) == "result_acked 1"; })) << Inbox(first);
}

}  // namespace norva::edgeruntime::delivery_channel_e2e_test
