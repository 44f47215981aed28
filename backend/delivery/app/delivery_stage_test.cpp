#include <gtest/gtest.h>

#include "backend/delivery/testing/delivery_stage_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/log_capture.h"

namespace norva::exchange::delivery_stage_test {

using namespace std::chrono_literals;
using nlohmann::json;

// The command sections the stub received since the given count.
std::vector<json> Since(const std::vector<json>& all, std::size_t from) {
  return std::vector<json>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

// A node that holds generation 1: discovery, a create offered and executed, its result and
// projection reported and acknowledged, a diagnostic stored and acknowledged, the fence and its
// receipt in one pass.
TEST_F(DeliveryStageTest, AGenerationFromDiscoveryToItsConfirmedFence) {
  sync().SetDeliveryAssignment(Hint("active", 1));
  sync().OfferCommands({Create(1)});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(inbox_->CurrentAssignment(ctx_, at_.RestaurantID, at_.NodeID)->State, "active");
  auto requests = sync().DeliveryRequests();
  ASSERT_EQ(requests.size(), 2u);  // discovery, then the current request
  EXPECT_EQ(requests[0]["capabilities"]["assignment_generation"], 0);
  EXPECT_EQ(requests[0]["max_commands"], 50);
  EXPECT_FALSE(requests[0]["capabilities"].contains("sync_diagnostics_version"));
  const json& current = requests[1];
  EXPECT_EQ(current["capabilities"]["command_schema_versions"], json::parse("[1,3]"));
  EXPECT_EQ(current["capabilities"]["command_capabilities"], json::parse(R"(["delivery.create.pricing"])"));
  EXPECT_EQ(current["capabilities"]["calculator_versions"], json::parse(R"(["norva_pricing.v2"])"));
  EXPECT_EQ(current["capabilities"]["sync_diagnostics_version"], 1);
  EXPECT_EQ(current["sync_diagnostic_acks"], json::array());
  EXPECT_EQ(current["max_commands"], 5);
  EXPECT_EQ(creates_->calls, 1);
  EXPECT_TRUE(Worker().forceCloudPull());

  // The next pass reports what the create produced; the cloud acknowledges both and sends a diagnostic.
  const Doc diagnostic = docs::DiagnosticDocument(at_, Id('o', 1), 1, 1, 2);
  sync().QueueDiagnostics({docs::Text(diagnostic)});
  ASSERT_TRUE(Pass());
  requests = sync().DeliveryRequests();
  ASSERT_EQ(requests.size(), 3u);  // discovery waits 30 s
  ASSERT_EQ(requests[2]["results"].size(), 1u);
  EXPECT_EQ(requests[2]["results"][0]["result_revision"], 1);
  ASSERT_EQ(requests[2]["delivery_projections"].size(), 1u);
  EXPECT_EQ(requests[2]["delivery_projections"][0]["edge_revision"], 1);
  EXPECT_EQ(Text("SELECT state FROM delivery_command_inbox"), "result_acked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_projections WHERE acked_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE acknowledged_at IS NULL"), 1);

  // The diagnostic's acknowledgement goes with the next request; the cloud fences the generation,
  // whose outcomes are all acknowledged, so the receipt goes out in the same pass.
  sync().SetFence(Fence(1));
  ASSERT_TRUE(Pass());
  requests = sync().DeliveryRequests();
  ASSERT_EQ(requests.size(), 5u);
  ASSERT_EQ(requests[3]["sync_diagnostic_acks"].size(), 1u);
  EXPECT_EQ(requests[3]["sync_diagnostic_acks"][0]["diagnostic_hash"], diagnostic["diagnostic_hash"].get<std::string>());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE acknowledged_at IS NOT NULL"), 1);
  EXPECT_EQ(requests[4]["fence_receipt"], json({{"target_node_id", at_.NodeID}, {"assignment_generation", 1}}));
  EXPECT_EQ(requests[4]["capabilities"]["command_capabilities"], json::array());
  EXPECT_EQ(requests[4]["results"], json::array());
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "confirmed");
  EXPECT_EQ(inbox_->CurrentAssignment(ctx_, at_.RestaurantID, at_.NodeID)->State, "unassigned");

  // Unassigned: no current request; the historical step asks the generation for its diagnostics.
  sync().SetFence(std::nullopt);
  Advance(6s);
  ASSERT_TRUE(Pass());
  requests = sync().DeliveryRequests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[5]["capabilities"]["assignment_generation"], 1);
  EXPECT_EQ(requests[5]["capabilities"]["command_capabilities"], json::array());
  EXPECT_EQ(requests[5]["capabilities"]["command_schema_versions"], json::parse("[1]"));
}

// The back-end stops after the create ran and before the cloud acknowledged its result: after the
// restart the same result goes up again and is acknowledged once; the same command offered again
// is a replay.
TEST_F(DeliveryStageTest, AResultUnacknowledgedAtARestartIsReportedAgainOnce) {
  sync().SetDeliveryAssignment(Hint("active", 1));
  sync().OfferCommands({Create(1)});
  ASSERT_TRUE(Pass());
  sync().AnswerStatus(503);
  EXPECT_FALSE(Pass());
  sync().AnswerStatus(0);
  const std::string hash = Text("SELECT result_hash FROM delivery_command_results");

  Open();  // the restart: new stores and a new sender over the same file
  sync().OfferCommands({Create(1)});
  const std::size_t before = sync().DeliveryRequests().size();
  ASSERT_TRUE(Pass());
  const auto requests = Since(sync().DeliveryRequests(), before);
  ASSERT_EQ(requests.size(), 2u);  // discovery runs at the first pass again
  ASSERT_EQ(requests[1]["results"].size(), 1u);
  EXPECT_EQ(requests[1]["results"][0]["result_hash"], hash);
  EXPECT_EQ(exchange_->result_acks, 1);
  EXPECT_EQ(creates_->replays, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_results"), 1);
  EXPECT_EQ(Text("SELECT state FROM delivery_command_inbox"), "result_acked");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(sync().DeliveryRequests().back()["results"], json::array());
}

// Scripted answers the stage refuses, and what each leaves applied.
TEST_F(DeliveryStageTest, RefusedAnswersApplyNothing) {
  Record("active", 1);
  Executed(1);
  const Doc diagnostic = docs::DiagnosticDocument(at_, Id('o', 1), 1, 1, 1);
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
    std::int64_t diagnostics;  // stored after the case: those of a refused answer only past the checks
  } cases[] = {
      {"no hint", [&] { sync().SetDeliveryAssignment(std::nullopt); }, "delivery exchange assignment hint is missing",
       0},
      {"a stray result ACK",
       [&] {
         sync().AddStrayResultACK({{"command_id", Id('c', 9)},
                                   {"result_revision", 1},
                                   {"result_hash", docs::Hex64('b')},
                                   {"committed_at", "2026-12-16T10:00:05Z"}});
       },
       "delivery result ACK is outside sent batch", 1},
      {"a stray projection ACK",
       [&] {
         sync().AddStrayProjectionACK({{"projection_id", Id('p', 9)},
                                       {"edge_revision", 1},
                                       {"projection_hash", docs::Hex64('b')},
                                       {"committed_at", "2026-12-16T10:00:05Z"}});
       },
       "delivery projection ACK is outside sent batch", 1},
      {"a fence for the next generation", [&] { sync().SetFence(Fence(2)); },
       "delivery fence directive does not match assignment", 1},
      {"commands beside a fence",
       [&] {
         sync().SetFence(Fence(1));
         sync().OfferCommands({Create(2)});
       },
       "delivery commands offered while Edge is fencing", 1},
  };
  for (const Case& c : cases) {
    sync().SetDeliveryAssignment(Hint("active", 1));
    sync().SetFence(std::nullopt);
    sync().QueueDiagnostics({docs::Text(diagnostic)});
    c.script();
    Status pass = Pass();
    ASSERT_FALSE(pass) << c.name;
    EXPECT_EQ(pass.error().message(), "sync delivery commands: " + c.want) << c.name;
    EXPECT_TRUE(Worker().forceCloudPull()) << c.name;
    EXPECT_EQ(Text("SELECT state FROM delivery_command_inbox WHERE command_id = ?", {Id('c', 1)}), "result_pending")
        << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics"), c.diagnostics) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_fences"), 0) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 1) << c.name;
  }
}

// A "delivery.cancel", which this node does not take, is refused for good by itself: the creates
// before and behind it run in the same pass, and the channel names the cause.
TEST_F(DeliveryStageTest, ACancelBetweenCreatesIsRefusedAndTheCreatesRun) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  std::vector<DeliveryChannelStatus> seen;
  outbound::Config config = Ports();
  config.OnDeliveryChannel = [&](const DeliveryChannelStatus& s) { seen.push_back(s); };
  Worker(config);
  Doc cancel = docs::CreateEnvelope(at_, Id('c', 2), Id('o', 1));
  cancel["command_type"] = "delivery.cancel";
  sync().OfferCommands({Create(1), docs::Text(cancel), Create(4)});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(creates_->calls, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id = ?", {Id('c', 2)}), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, "refusing");
  EXPECT_EQ(seen.back().RefusedCommands, 1);
  EXPECT_EQ(seen.back().LastCause, "VALIDATION_FAILED: unsupported delivery command type");
  // The cloud offers the create again: a replay.
  sync().OfferCommands({Create(1)});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(creates_->replays, 1);
  // A failing executor names its stage.
  creates_->fail = Error::New("database is locked");
  sync().OfferCommands({Create(3)});
  EXPECT_EQ(StageOf(Pass()), "execute_create");
}

// Commands refused for good (another node's, one over 1 MiB) are passed over and the creates behind
// them run in the same pass; a failure that a later pass may get past ends the pass at once. The
// delivery channel's state tells both apart.
TEST_F(DeliveryStageTest, ARefusedCommandIsPassedOverAndAFailureEndsThePass) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  std::vector<DeliveryChannelStatus> seen;
  outbound::Config config = Ports();
  config.OnDeliveryChannel = [&](const DeliveryChannelStatus& s) { seen.push_back(s); };
  Worker(config);
  Doc other = docs::CreateEnvelope(at_, Id('c', 9), Id('o', 9));
  other["target_node_id"] = Id('n', 2);
  Doc big = docs::CreateEnvelope(at_, Id('c', 8), Id('o', 8));
  big["payload"]["note"] = std::string(outbound::kMaxDeliveryCommandBytes, 'x');
  sync().OfferCommands({docs::Text(other), docs::Text(big), Create(1), Create(2)});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(creates_->calls, 3) << "the one over 1 MiB is not executed";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id IN (?, ?)", {Id('c', 1), Id('c', 2)}),
            2);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, "refusing");
  EXPECT_EQ(seen.back().RefusedCommands, 2);
  EXPECT_EQ(seen.back().StalledCommands, 0);
  EXPECT_TRUE(seen.back().LastCause.starts_with("VALIDATION_FAILED: ")) << seen.back().LastCause;
  EXPECT_TRUE(Worker().forceCloudPull()) << "what ran goes up at once";
  // Offered alone, the refused one produced nothing: the next pass comes at the usual pace.
  sync().OfferCommands({docs::Text(other)});
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(Worker().forceCloudPull());
  EXPECT_EQ(seen.back().RefusedCommands, 1);

  creates_->fail = Error::New("database is locked");
  sync().OfferCommands({Create(3), Create(4)});
  EXPECT_EQ(StageOf(Pass()), "execute_create");
  EXPECT_EQ(creates_->calls, 5) << "nothing ran behind the failure";
  EXPECT_EQ(seen.back().State, "stalled");
  EXPECT_EQ(seen.back().RefusedCommands, 0);
  EXPECT_EQ(seen.back().StalledCommands, 2);
  EXPECT_EQ(seen.back().LastCause, "INTERNAL_ERROR: database is locked");

  creates_->fail.reset();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(seen.back().State, "ok");
  EXPECT_EQ(seen.back().LastCause, "INTERNAL_ERROR: database is locked") << "the last cause stays";
}

// A create of exactly 1 MiB is within the bound and runs; one byte more is refused by itself.
TEST_F(DeliveryStageTest, ACreateOfExactlyOneMebibyteRuns) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  const auto of_size = [&](std::uint64_t n, std::size_t size) {
    Doc d = docs::CreateEnvelope(at_, Id('c', n), Id('o', n));
    d["payload"]["note"] = "";
    const std::size_t bare = docs::Text(d).size();
    d["payload"]["note"] = std::string(size - bare, 'x');
    std::string text = docs::Text(d);
    EXPECT_EQ(text.size(), size);
    return text;
  };
  sync().OfferCommands({of_size(1, outbound::kMaxDeliveryCommandBytes), of_size(2, outbound::kMaxDeliveryCommandBytes + 1)});
  ASSERT_TRUE(Pass());
  EXPECT_EQ(creates_->calls, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id = ?", {Id('c', 1)}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id = ?", {Id('c', 2)}), 0);
}

// A pass cut short by the sender's own end says nothing about the channel: the state the last
// finished pass left stays as it was.
TEST_F(DeliveryStageTest, APassEndedByTheSendersEndLeavesTheChannelAsItWas) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  std::vector<DeliveryChannelStatus> seen;
  outbound::Config config = Ports();
  config.OnDeliveryChannel = [&](const DeliveryChannelStatus& s) { seen.push_back(s); };
  Worker(config);
  Doc other = docs::CreateEnvelope(at_, Id('c', 9), Id('o', 9));
  other["target_node_id"] = Id('n', 2);
  sync().OfferCommands({docs::Text(other)});
  ASSERT_TRUE(Pass());
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen.back().State, "refusing");

  creates_->fail = Error(kErrCanceled);
  sync().OfferCommands({Create(1), Create(2)});
  Status pass = Pass();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(Is(pass.error(), kErrCanceled));
  EXPECT_EQ(seen.size(), 1u) << "reported " << seen.back().State;
  EXPECT_EQ(seen.back().State, "refusing");
  EXPECT_EQ(seen.back().StalledCommands, 0);
}

// A fence the cloud asks for while a command's result waits cannot close: the channel says
// "fence_waiting", never "ok", with the generation's waiting commands, since when the oldest waits
// and for how long. The first such pass asks for the next one at once (once); when the command ends,
// its result goes up, the fence closes and the channel is "ok" again.
TEST_F(DeliveryStageTest, AFenceThatCannotCloseShowsOnTheChannelWithItsWaitingCommands) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  std::vector<DeliveryChannelStatus> seen;
  outbound::Config config = Ports();
  config.OnDeliveryChannel = [&](const DeliveryChannelStatus& s) { seen.push_back(s); };
  Worker(config);
  const Time received = outbox_.clock.Now() - 90s;
  const auto record = [&](std::int64_t revision, const std::string& state) {
    sqlite::TxManager tx(db_);
    ASSERT_TRUE(tx.WithinTx(ctx_, [&](const Context& c) -> Status {
      if (revision == 1) NORVA_TRY_VOID(inbox_->Persist(c, Create(5), at_.RestaurantID, at_.NodeID, 1, received));
      NORVA_TRY_VOID(inbox_->RecordResult(c, docs::Text(docs::ResultDocument(at_, Id('c', 5), Id('o', 5), revision,
                                                                             state))));
      return Ok();
    }));
  };
  record(1, "awaiting_action");
  ASSERT_TRUE(Pass());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, "ok") << "a waiting command alone holds nothing back";
  EXPECT_EQ(seen.back().WaitingCommands, 1);
  EXPECT_EQ(seen.back().OldestWaitingSince, received);
  EXPECT_GE(seen.back().OldestWaitingAgeSeconds.value_or(-1), 90);
  EXPECT_FALSE(Worker().forceCloudPull());

  sync().SetFence(Fence(1));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "required");
  EXPECT_EQ(seen.back().State, "fence_waiting");
  EXPECT_EQ(seen.back().WaitingCommands, 1);
  EXPECT_TRUE(Worker().forceCloudPull()) << "the next pass comes at once";
  ASSERT_TRUE(Pass());
  EXPECT_EQ(seen.back().State, "fence_waiting");
  EXPECT_FALSE(Worker().forceCloudPull()) << "only once";
  const json status = json::parse(::norva::json::EncodeText(seen.back()));
  EXPECT_EQ(status["waiting_commands"], 1) << status.dump();
  EXPECT_TRUE(status.contains("oldest_waiting_since")) << status.dump();
  EXPECT_GE(status.value("oldest_waiting_age_seconds", 0), 90) << status.dump();

  record(2, "rejected");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "confirmed");
  EXPECT_EQ(seen.back().State, "ok");
  EXPECT_EQ(seen.back().WaitingCommands, 0);
  EXPECT_FALSE(seen.back().OldestWaitingAgeSeconds);
}

// A fencing node advertises nothing; the cloud offering commands anyway is refused by the client.
TEST_F(DeliveryStageTest, AFencingNodeTakesNoCommands) {
  Record("active", 1);
  Record("fencing", 1);
  sync().SetDeliveryAssignment(Hint("fencing", 1));
  ASSERT_TRUE(Pass());
  const json current = sync().DeliveryRequests().back();
  EXPECT_EQ(current["capabilities"]["command_schema_versions"], json::parse("[1]"));
  EXPECT_EQ(current["capabilities"]["command_capabilities"], json::array());
  sync().ScriptNext({200, R"({"protocol_version":"sync_exchange.v2"})", {}});  // the main exchange
  sync().ScriptNext({200,
                     R"({"protocol_version":"sync_exchange.v3","node":{"delivery_assignment":{"state":"fencing",)"
                     R"("target_node_id":")" + at_.NodeID +
                         R"(","assignment_generation":1}},"command_exchange":{"commands":[)" + Create(2) +
                         R"(],"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[],)"
                         R"("sync_diagnostics":[]}})",
                     {}});
  Status pass = Pass();
  ASSERT_FALSE(pass);
  EXPECT_EQ(StageOf(pass), "send_exchange");
  EXPECT_NE(pass.error().message().find("delivery sync send_exchange failed"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 0);
}

// 60 outstanding results: 50 in the first request, the other 10 on the next pass.
TEST_F(DeliveryStageTest, AtMostFiftyOutcomesARequest) {
  Record("active", 1);
  for (std::uint64_t n = 1; n <= 60; ++n) ASSERT_NO_FATAL_FAILURE(Executed(n));
  sync().SetDeliveryAssignment(Hint("active", 1));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(sync().DeliveryRequests().back()["results"].size(), 50u);
  EXPECT_EQ(sync().DeliveryRequests().back()["delivery_projections"].size(), 50u);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(sync().DeliveryRequests().back()["results"].size(), 10u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE state = 'result_acked'"), 60);
}

// Projections of about 900 KiB: the request stops before the first that would pass 4 MiB.
TEST_F(DeliveryStageTest, OutcomesStayWithinFourMebibytes) {
  Record("active", 1);
  creates_->projection_padding = 900 * 1024;
  for (std::uint64_t n = 1; n <= 6; ++n) ASSERT_NO_FATAL_FAILURE(Executed(n));
  sync().SetDeliveryAssignment(Hint("active", 1));
  ASSERT_TRUE(Pass());
  const json request = sync().DeliveryRequests().back();
  EXPECT_EQ(request["results"].size(), 6u);
  EXPECT_EQ(request["delivery_projections"].size(), 4u);
  std::size_t total = 0;
  for (const json& r : request["results"]) total += r.dump().size();
  for (const json& p : request["delivery_projections"]) total += p.dump().size();
  EXPECT_LE(total, outbound::kMaxDeliveryOutcomeBytes);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(sync().DeliveryRequests().back()["delivery_projections"].size(), 2u);
}

// Current generation 7 with outcomes left in 3 and 5: the older ones take turns, 5 s apart.
TEST_F(DeliveryStageTest, OlderGenerationsTakeTurns) {
  for (std::int64_t g : {3, 5, 7}) ASSERT_NO_FATAL_FAILURE(Executed(static_cast<std::uint64_t>(g), g));
  Record("active", 7);
  sync().SetDeliveryAssignment(Hint("active", 7));
  sync().AcknowledgeDelivery(false);
  std::vector<std::int64_t> historical;
  for (int i = 0; i < 8; ++i) {
    const std::size_t before = sync().DeliveryRequests().size();
    ASSERT_TRUE(Pass()) << i;
    for (const json& r : Since(sync().DeliveryRequests(), before)) {
      const std::int64_t g = r["capabilities"]["assignment_generation"];
      if (g != 0 && g != 7) historical.push_back(g);
    }
    Advance(2500ms);
  }
  // 8 passes 2.5 s apart: a historical request every other pass.
  EXPECT_EQ(historical, (std::vector<std::int64_t>{3, 5, 3, 5}));
  // Its answer may carry neither commands nor a fence.
  Advance(10s);
  sync().SetFence(Fence(7));
  Status pass = Pass();
  ASSERT_FALSE(pass);
  // The current request meets the fence first; it is observed, the receipt not ready.
  EXPECT_EQ(pass.error().message(), "sync delivery commands: historical delivery exchange returned command or fence");
}

// A discovery that fails is logged once; the exchange of the same pass still runs.
TEST_F(DeliveryStageTest, AFailedDiscoveryIsOnlyLogged) {
  shared::testsupport::LogCapture log;
  Record("active", 1);
  sync().SetDeliveryAssignment(std::nullopt);
  ASSERT_FALSE(Pass());  // the current request lacks the hint too
  EXPECT_EQ(log.WithMessage("POS delivery assignment discovery pending").size(), 1u);
  EXPECT_EQ(sync().DeliveryRequests().size(), 2u);
  sync().SetDeliveryAssignment(Hint("active", 1));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(log.WithMessage("POS delivery assignment discovery pending").size(), 1u);
}

// The receipt's answer is lost: the fence stays required, and the next discovery sends the receipt
// again and confirms the fence.
TEST_F(DeliveryStageTest, ALostReceiptAnswerIsRecoveredByDiscovery) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  sync().SetFence(Fence(1));
  sync().LoseReceiptAnswers(1);
  EXPECT_EQ(StageOf(Pass()), "send_fence_receipt");
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "required");
  EXPECT_EQ(inbox_->PendingFenceRecovery(ctx_, at_.RestaurantID, at_.NodeID).value(), 1);
  sync().SetFence(std::nullopt);
  sync().SetDeliveryAssignment(Hint("fencing", 1));
  Advance(31s);
  const std::size_t before = sync().DeliveryRequests().size();
  ASSERT_TRUE(Pass());
  const auto requests = Since(sync().DeliveryRequests(), before);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1]["fence_receipt"], json({{"target_node_id", at_.NodeID}, {"assignment_generation", 1}}));
  EXPECT_EQ(requests[1]["capabilities"]["assignment_generation"], 0);
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "confirmed");
  EXPECT_EQ(inbox_->CurrentAssignment(ctx_, at_.RestaurantID, at_.NodeID)->State, "unassigned");
}

TEST_F(DeliveryStageTest, WithoutTheDiagnosticsPortNoDiagnosticsAreAskedFor) {
  Record("active", 1);
  sync().SetDeliveryAssignment(Hint("active", 1));
  outbound::Config config = Ports(false);
  Worker(config);
  ASSERT_TRUE(Pass());
  const json current = sync().DeliveryRequests().back();
  EXPECT_FALSE(current["capabilities"].contains("sync_diagnostics_version"));
  EXPECT_FALSE(current.contains("sync_diagnostic_acks"));
  // Without the fence port the exchange does not run at all.
  worker_.reset();
  config.FenceBarrier = nullptr;
  Worker(config);
  Status pass = Pass();
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "sync delivery commands: delivery exchange dependencies are incomplete");
}

}  // namespace norva::exchange::delivery_stage_test
