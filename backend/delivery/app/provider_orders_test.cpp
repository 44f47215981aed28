// Provider orders after acceptance on a migrated database, through the services as the composition
// wires them: courier facts, payment facts (against a scripted checkout), provider amendments with
// price approvals, and the operators' edits of recipient, ready time and basket; and the facts of
// every kind whose order never comes, through the real checkout, up to the generation's fence.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "backend/delivery/app/order_wait.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/delivery/testing/provider_order_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "testing/silenced_logger.h"

namespace norva::delivery::app::provider_orders_test {

using namespace std::chrono_literals;
using namespace domainerror;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

// Envelopes are built for this assignment, and its last member, 1, is the generation the helpers
// below also hand to the executors by hand. Change one without the other and an envelope no longer
// belongs to the generation it is executed under; NextGenerationCreate therefore replaces both
// with 2.
const docs::Assignment kAssignment{fx::kRestaurantID, fx::kNodeID, 1};

// ---------------------------------------------------------------------------------------------
// pure rules

TEST(ProviderRulesTest, JSONValuesCompareByContentAndNumberLiterals) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Member order, white space and string escapes do not count, while array order does. Numbers are
  // compared as written, so 1 and 1.0 differ. Text that is not exactly one JSON value (a second
  // value behind the first, or nothing at all) equals nothing here, and a repeated member is not
  // folded into a single one.
  for (const Case& c : std::vector<Case>{{R"({"a":1,"b":[true,null]})", " {\"b\" : [true, null], \"a\":1} ", true},
                                         {R"({"a":1})", R"({"a":1.0})", false},
                                         {R"({"a":"A"})", R"({"a":"\u0041"})", true},
                                         {R"({"a":1} {"a":1})", R"({"a":1})", false},
                                         {R"([1,2])", R"([2,1])", false},
                                         {R"({"a":1,"a":1})", R"({"a":1})", false},
                                         {"", "null", false}}) {
    // Each pair goes through both comparers, the second with its arguments swapped, so one row
    // checks that the two functions agree and that the order of the arguments does not matter.
    EXPECT_EQ(equalProjectionJSON(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameAmendJSON(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ProviderRulesTest, TheFactHashNormalisesIntegersAndTimesAndKeepsMarkupRaw) {
  // The hash is taken over a rewritten text, not over the input: members are sorted, 1e2 becomes
  // 100, and the "<" stays as it is instead of turning into an escape. The next line hashes that
  // rewritten text by hand.
  auto hash = fulfillmentCanonicalHash(R"({"b":1e2,"a":"x<y"})");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, cryptotext::SHA256Hex(R"({"a":"x<y","b":100})"));
  // 100.0 is a whole number and becomes 100. The time moves from +03:00 to UTC, 13:00 to 10:00,
  // and its fraction loses the trailing zeros, .500 to .5, so two spellings of one instant give
  // one hash.
  EXPECT_EQ(*fulfillmentCanonicalHash(R"({"n":100.0,"occurred_at":"2026-12-16T13:00:00.500+03:00"})"),
            cryptotext::SHA256Hex(R"({"n":100,"occurred_at":"2026-12-16T10:00:00.5Z"})"));
  // Input with no canonical form gives an error instead of a hash: a number with a real fraction,
  // an occurred_at that is not a time, a second value after the document, and whole numbers of
  // this size, whether written out in 33 digits or as 1e30.
  for (const char* invalid : {R"({"a":7.5})", R"({"occurred_at":"yesterday"})", R"({"a":1} 2)",
                              R"({"a":123456789012345678901234567890123})", R"({"a":1e30})"}) {
    EXPECT_FALSE(fulfillmentCanonicalHash(invalid)) << invalid;
  }
  // The test tree's own writer agrees.
  const nlohmann::json doc = nlohmann::json::parse(R"({"z":[1,{"y":"a&b"}],"a":"<>"})");
  // The envelopes of the tests below are sealed with docs::FactHash. If it drifted from the
  // production hash, sound facts would be refused as invalid evidence and those tests would fail
  // for the wrong reason.
  EXPECT_EQ(*fulfillmentCanonicalHash(doc.dump()), docs::FactHash(doc));
}

// The decision is a pure function of three strings: the fact's kind, the courier state in the
// projection and the local fulfilment state. No database is involved, so a new rule can be checked
// by adding a row.
TEST(ProviderRulesTest, CourierTransitionsFollowKindLocalStateAndProjectedCourier) {
  struct Case {
    const char* kind;
    const char* courier;
    const char* state;
    const char* outcome;
    const char* courier_after;  // or the code
  };
  // Approach facts (assigned, en_route_to_pickup, arrived) are superseded once the order is handed
  // over or cancelled. A pick-up waits until the order is ready, and a delivery until it is handed
  // over. A courier step that repeats or goes backwards, a pick-up nobody saw, or a state outside
  // the rules goes to reconciliation. An empty courier state is invalid evidence.
  const Case cases[] = {
      {"assigned", "unknown", "scheduled", "succeeded", "assigned"},
      {"arrived", "assigned", "ready", "succeeded", "arrived"},
      {"en_route_to_pickup", "unknown", "handed_over", "rejected", "DELIVERY_FULFILLMENT_SUPERSEDED"},
      {"assigned", "unknown", "cancelled", "rejected", "DELIVERY_FULFILLMENT_SUPERSEDED"},
      {"picked_up", "arrived", "ready", "succeeded", "picked_up"},
      {"picked_up", "unknown", "preparing", "awaiting_action", ""},
      {"picked_up", "unknown", "scheduled", "awaiting_action", ""},
      {"picked_up", "unknown", "handed_over", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"picked_up", "delivered", "completed", "rejected", "DELIVERY_FULFILLMENT_SUPERSEDED"},
      {"delivered", "picked_up", "ready", "awaiting_action", ""},
      {"delivered", "picked_up", "handed_over", "succeeded", "delivered"},
      {"delivered", "picked_up", "cancelled", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"problem", "delivered", "handed_over", "succeeded", "problem"},
      {"problem", "unknown", "completed", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"unassigned", "unknown", "ready", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"arrived", "picked_up", "ready", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"assigned", "problem", "ready", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"assigned", "unknown", "problem", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"assigned", "", "ready", "rejected", "DELIVERY_FULFILLMENT_EVIDENCE_INVALID"},
      // A second fact of the rank the courier already has.
      {"assigned", "assigned", "ready", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"arrived", "arrived", "preparing", "reconciliation_required", "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
      {"en_route_to_pickup", "en_route_to_pickup", "scheduled", "reconciliation_required",
       "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED"},
  };
  for (const Case& c : cases) {
    const CourierTransition t = decideCourierTransition(c.kind, c.courier, c.state);
    EXPECT_EQ(t.Outcome, c.outcome) << c.kind << " " << c.courier << " " << c.state;
    // The last column is read in two ways: as the new courier state for a success and as the code
    // for every other outcome. Its empty string in the awaiting_action rows therefore demands that
    // a waiting fact carries no code.
    EXPECT_EQ(t.Outcome == "succeeded" ? t.CourierState : t.Code, c.courier_after)
        << c.kind << " " << c.courier << " " << c.state;
  }
}

// Everything outside "lines" must match by content, whatever the order of the members. An empty
// list of lines is refused even when the rest matches, and so is a base that is not an object.
TEST(ProviderRulesTest, BasketsMayDifferOnlyInTheirLines) {
  const std::string base = R"({"currency":"RUB","lines":[{"q":1}],"note":"x"})";
  EXPECT_TRUE(sameBasketExceptLines(base, R"({"note":"x","lines":[{"q":2},{"q":3}],"currency":"RUB"})"));
  EXPECT_FALSE(sameBasketExceptLines(base, R"({"currency":"EUR","lines":[{"q":2}],"note":"x"})"));
  EXPECT_FALSE(sameBasketExceptLines(base, R"({"currency":"RUB","lines":[],"note":"x"})"));
  EXPECT_FALSE(sameBasketExceptLines("null", base));
}

// ---------------------------------------------------------------------------------------------
// the site

// Counts the reader's intake reads; the read of the n-th execution fails when fail_on is n.
class CountingReader final : public fulfillmentFactReader {
 public:
  explicit CountingReader(std::shared_ptr<Repository> repo) : inner_(std::move(repo)) {}
  Result<Intake> GetDeliveryIntake(const Context& ctx, std::string_view id) override {
    ++reads;
    // The read is counted before it may fail, so reads still equals the number of facts run when
    // one of them fails. Counting starts at 1, so the -1 default of fail_on never matches.
    if (reads == fail_on) return Fail(Error::New("disk unavailable"));
    return inner_.GetDeliveryIntake(ctx, id);
  }
  Result<Fulfillment> GetFulfillmentByOrder(const Context& ctx, std::string_view id) override {
    return inner_.GetFulfillmentByOrder(ctx, id);
  }
  Result<order::Order> GetOrder(const Context& ctx, std::string_view id) override { return inner_.GetOrder(ctx, id); }
  int reads = 0;
  int fail_on = -1;

 private:
  RepositoryFactReader inner_;
};

class ProviderOrdersTest : public ::testing::Test {
 protected:
  ProviderOrdersTest() : site_(db_.db()) {}

  std::string Envelope(const docs::CourierFact& f) { return docs::Text(docs::FulfillmentFactEnvelope(kAssignment, f, fx::kIntegrationID)); }
  // Command id and event id both come from n, so calling this twice with the same arguments gives
  // the same command again, which is how the replay tests work. A test that wants the same event
  // under another command must replace CommandID afterwards.
  docs::CourierFact Fact(int n, const std::string& kind, const std::string& order) {
    return docs::CourierFact{.CommandID = docs::Id('f', n), .DeliveryOrderID = order, .ExternalOrderID = "ext-" + order,
                             .Kind = kind, .EventID = "ev-" + std::to_string(n)};
  }
  Result<exchange::DeliveryResult> Execute(const docs::CourierFact& f) {
    return site_.facts->ExecuteFulfillmentFact(ctx_, Envelope(f), fx::kRestaurantID, fx::kNodeID, 1);
  }
  static json::Json Doc(const exchange::DeliveryResult& r) { return json::Json::parse(r.JSON); }
  // A result whose error is null gives an empty string, so comparing with a code also checks that
  // the result carries an error at all.
  static std::string Code(const exchange::DeliveryResult& r) {
    json::Json d = Doc(r);
    return d["error"].is_null() ? std::string() : d["error"]["code"].get<std::string>();
  }
  // The journal is read by command, not by event: a duplicate of an event arrives under its own
  // command id and has a row of its own with its own disposition.
  std::string Disposition(const std::string& command) {
    return db_.Text("SELECT disposition FROM delivery_external_fulfillment_facts WHERE command_id = ?", {command});
  }

  // The order of the members matters: site_ is constructed from db_.db(), and members are
  // initialised in the order they are declared, so the database has to stay in front.
  testkit::MigratedDb db_;
  fx::ProviderOrderSite site_;
  Context ctx_ = Context::Background();
  const std::string order_ = docs::Id('d', 1);
};

// ---------------------------------------------------------------------------------------------
// courier facts

TEST_F(ProviderOrdersTest, APickupBeforeReadyWaitsAndTheRetryHandsTheOrderOverOnceReady) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-release");
  const docs::CourierFact picked = Fact(1, "picked_up", order_);
  auto first = Execute(picked);
  ASSERT_TRUE(first) << first.error().message();
  // Waiting is itself a stored result, revision 1. The fact journal stays empty until the fact is
  // decided, which is why the count below is 0 while the command already has a result.
  EXPECT_EQ(Doc(*first)["state"], "awaiting_action");
  EXPECT_EQ(Doc(*first)["result_revision"], 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_external_fulfillment_facts"), 0);
  // Still waiting: the next pass writes no new revision.
  ASSERT_TRUE(site_.facts->RetryPendingFulfillmentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {picked.CommandID}), 1);

  // The order now meets the condition the pick-up waited for, but nothing moves until a retry pass
  // takes the stored fact up again; that pass writes revision 2.
  site_.Act(order_, "mark_ready", "op-ready");
  ASSERT_TRUE(site_.facts->RetryPendingFulfillmentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  auto latest = site_.inbox->LatestResult(ctx_, picked.CommandID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Revision, 2);
  EXPECT_EQ(Doc(*latest)["state"], "succeeded");
  const Fulfillment handed = site_.FulfillmentOf(order_);
  EXPECT_EQ(handed.State, kStateHandedOver);
  EXPECT_EQ(Disposition(picked.CommandID), "applied");
  // The journal row keeps the fulfilment version that the fact produced, not the one it found, so
  // it can be matched with the handed-over record.
  EXPECT_EQ(db_.Count("SELECT fulfillment_version FROM delivery_external_fulfillment_facts WHERE command_id = ?",
                      {picked.CommandID}),
            handed.Version);
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["courier_state"], "picked_up");
  EXPECT_EQ(p["fulfillment_state"], "handed_over");
  // The revision names the courier's command as its cause, although it was the operator's
  // mark_ready that let the command run.
  EXPECT_EQ(p["cause_command_id"], picked.CommandID);

  // Delivered completes it; the same envelope again is the stored result.
  auto delivered = Execute(Fact(2, "delivered", order_));
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(Doc(*delivered)["state"], "succeeded");
  EXPECT_EQ(site_.FulfillmentOf(order_).State, kStateCompleted);
  const std::int64_t results = db_.Count("SELECT COUNT(*) FROM delivery_command_results");
  auto again = Execute(Fact(2, "delivered", order_));
  ASSERT_TRUE(again);
  // An equal hash alone would also fit a second, identical result, so the row count is compared as
  // well: the replay must add nothing.
  EXPECT_EQ(again->Hash, delivered->Hash);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_results"), results);
}

// Four passes find the same waiting fact. One applies it, and the others must see that it is
// decided and still return success, so losing the race is not an error.
TEST_F(ProviderOrdersTest, ParallelRetryPassesApplyAWaitingFactOnce) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  const docs::CourierFact picked = Fact(1, "picked_up", order_);
  ASSERT_TRUE(Execute(picked));
  site_.Act(order_, "mark_ready", "op-2");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!site_.facts->RetryPendingFulfillmentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1)) ++failed;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // The two rows are revision 1, awaiting_action, and revision 2, succeeded. A fact applied by
  // more than one pass would show here as a third row, or below as a second journal row.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {picked.CommandID}), 2);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_external_fulfillment_facts WHERE command_id = ?", {picked.CommandID}), 1);
  EXPECT_EQ(site_.FulfillmentOf(order_).State, kStateHandedOver);
}

TEST_F(ProviderOrdersTest, FactsThatNeedPeopleStayRejectedAndBlockLaterFacts) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  site_.Act(order_, "mark_ready", "op-2");
  ASSERT_EQ(Doc(*Execute(Fact(1, "picked_up", order_)))["state"], "succeeded");

  // The same event id under a new command: a duplicate with the same content, a conflict otherwise.
  docs::CourierFact dup = Fact(1, "picked_up", order_);
  // Only the command id changes. Event id, kind and order stay those of the pick-up just applied,
  // so the event is recognised as already known instead of being judged again by the transition
  // rules.
  dup.CommandID = docs::Id('f', 11);
  auto duplicate = Execute(dup);
  ASSERT_TRUE(duplicate) << duplicate.error().message();
  EXPECT_EQ(Code(*duplicate), "DELIVERY_FULFILLMENT_DUPLICATE");
  EXPECT_EQ(Disposition(dup.CommandID), "duplicate");

  // An approach fact after the hand-over is superseded and blocks nothing.
  auto assigned = Execute(Fact(3, "assigned", order_));
  ASSERT_TRUE(assigned);
  EXPECT_EQ(Code(*assigned), "DELIVERY_FULFILLMENT_SUPERSEDED");
  EXPECT_EQ(Disposition(docs::Id('f', 3)), "superseded");

  // A problem without a reason is invalid evidence and is not journalled.
  auto problem = Execute(Fact(4, "problem", order_));
  ASSERT_TRUE(problem);
  EXPECT_EQ(Code(*problem), "DELIVERY_FULFILLMENT_EVIDENCE_INVALID");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_external_fulfillment_facts WHERE command_id = ?", {docs::Id('f', 4)}), 0);

  // "arrived" after "picked_up" needs reconciliation, and so does every later fact of the order.
  docs::CourierFact other = Fact(1, "delivered", order_);
  // The event id is still ev-1, but the kind is now "delivered" instead of "picked_up". One event
  // id with two different contents is a conflict, not a duplicate.
  other.CommandID = docs::Id('f', 12);
  EXPECT_EQ(Code(*Execute(other)), "DELIVERY_FULFILLMENT_EVENT_CONFLICT");
  // By the transition rules alone this fact would succeed: the order is handed over and the
  // courier has picked up. It is held back only because the conflict before it is unresolved, and
  // so the order stays handed over.
  EXPECT_EQ(Code(*Execute(Fact(5, "delivered", order_))), "DELIVERY_FULFILLMENT_RECONCILIATION_REQUIRED");
  EXPECT_EQ(site_.FulfillmentOf(order_).State, kStateHandedOver);
}

TEST_F(ProviderOrdersTest, AShipmentKeyChangeNeedsReconciliation) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  ASSERT_EQ(Doc(*Execute(Fact(1, "assigned", order_)))["state"], "succeeded");
  // The first fact carried no shipment id. Adding one later counts as a change of the shipment
  // key, just as replacing one would, so a step that is otherwise in order goes to reconciliation
  // and the projected courier state stays "assigned".
  docs::CourierFact shipped = Fact(2, "en_route_to_pickup", order_);
  shipped.ShipmentID = "sh-1";
  auto r = Execute(shipped);
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), "DELIVERY_FULFILLMENT_SHIPMENT_RECONCILIATION_REQUIRED");
  EXPECT_EQ(site_.LatestDoc(order_)["courier_state"], "assigned");
}

TEST_F(ProviderOrdersTest, ACourierFactWhoseHashesDoNotMatchItsContentIsInvalidEvidence) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  struct Case {
    const char* name;
    std::function<void(docs::Doc&)> edit;
  };
  const Case cases[] = {
      {"payload hash", [](docs::Doc& e) { e["payload_hash"] = docs::Hex64('0'); }},
      {"payload changed under its hash", [](docs::Doc& e) { e["payload"]["external_event_id"] = "ev-other"; }},
      {"observation hash", [](docs::Doc& e) { e["fulfillment_context"]["observation_hash"] = docs::Hex64('0'); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new number and with it a new command and event id. With a shared id, a
    // later case could be answered from the stored result of an earlier one and would prove
    // nothing.
    docs::Doc envelope = docs::FulfillmentFactEnvelope(kAssignment, Fact(++n, "assigned", order_), fx::kIntegrationID);
    c.edit(envelope);
    auto r = site_.facts->ExecuteFulfillmentFact(ctx_, docs::Text(envelope), fx::kRestaurantID, fx::kNodeID, 1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Code(*r), "DELIVERY_FULFILLMENT_EVIDENCE_INVALID") << r->JSON;
  }
  // Evidence that fails its hashes leaves a rejected result but no journal row, so it cannot block
  // the sound fact that follows for the same order.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_external_fulfillment_facts"), 0);
  EXPECT_EQ(site_.LatestDoc(order_)["courier_state"], "unknown");
  // The same fact sealed as it stands is applied.
  auto sound = Execute(Fact(++n, "assigned", order_));
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(Doc(*sound)["state"], "succeeded") << sound->JSON;
  EXPECT_EQ(site_.LatestDoc(order_)["courier_state"], "assigned");
}

TEST_F(ProviderOrdersTest, AFencedAssignmentAnswersThePreviousResultOrRefuses) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  const docs::CourierFact waiting = Fact(1, "picked_up", order_);
  ASSERT_TRUE(Execute(waiting));
  // From here on generation 1 takes no new commands. The order of the checks matters: a command
  // already stored is answered first with its revision 1, while an unknown one fails as an error
  // and does not become a rejected result.
  ASSERT_TRUE(site_.inbox->ObserveFence(ctx_, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
  auto again = Execute(waiting);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Revision, 1);
  auto fresh = Execute(Fact(2, "assigned", order_));
  EXPECT_FALSE(fresh);
}

TEST_F(ProviderOrdersTest, RetryPagesRememberTheirOffsetAndPassOverAFailingCommand) {
  site_.Accept(docs::Id('c', 1), order_);
  site_.Act(order_, "release", "op-1");
  auto reader = std::make_shared<CountingReader>(site_.repo);
  // This executor shares the site's inbox, service and clock and differs only in its reader, so
  // the number of intake reads tells how many facts a pass really ran.
  DeliveryFulfillmentExecutor executor(std::make_shared<sqlite::TxManager>(db_.db()), site_.inbox, reader,
                                       std::make_shared<ServiceFulfillmentApplier>(site_.service), site_.clock);
  // One fact more than a page of 50 holds. The order is never marked ready, so each fact keeps
  // waiting and the set to page through stays the same from pass to pass. Moving the clock on by 1
  // ms gives each command a time of its own.
  for (int i = 1; i <= 51; ++i) {
    docs::CourierFact f = Fact(i, "picked_up", order_);
    auto r = executor.ExecuteFulfillmentFact(ctx_, Envelope(f), fx::kRestaurantID, fx::kNodeID, 1);
    ASSERT_TRUE(r) << r.error().message();
    site_.clock->Advance(1ms);
  }
  // The counter is reset for each pass, since storing the 51 facts above has already raised it.
  const auto pass = [&] {
    reader->reads = 0;
    EXPECT_TRUE(executor.RetryPendingFulfillmentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
    return reader->reads;
  };
  EXPECT_EQ(pass(), 50) << "a full page from offset 0";
  // A page that is not full ends the round and the offset returns to 0; this is why the next pass,
  // the one with the failure, reads 50 again. The offset lives in the executor, so a new executor
  // would start from the beginning.
  EXPECT_EQ(pass(), 1) << "the rest from offset 50";
  // One failing command is logged and passed over; the others still run and the offset moves on.
  reader->reads = 0;
  reader->fail_on = 3;
  EXPECT_TRUE(executor.RetryPendingFulfillmentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  // All 50 reads happen although the third fails. The pass after it then finds only the 51st fact,
  // which shows that the offset moved on by the full page and did not stop at the failure.
  EXPECT_EQ(reader->reads, 50);
  reader->fail_on = -1;
  EXPECT_EQ(pass(), 1);
}

// ---------------------------------------------------------------------------------------------
// operator edits

class OperatorEditsTest : public ProviderOrdersTest {
 protected:
  ChangeFulfillmentReadyAtCommand ReadyAt(const std::string& command, const Fulfillment& f, const std::string& at) {
    ChangeFulfillmentReadyAtCommand cmd;
    // The operator's metadata is assigned through the base class and has to come first: CommandID
    // belongs to that base, so a later assignment would overwrite the id the test asked for.
    // Recipient and Basket below keep the same order.
    static_cast<shared::CommandMeta&>(cmd) = fx::ProviderOrderSite::Operator();
    cmd.CommandID = command;
    cmd.FulfillmentID = f.ID;
    // The version comes from the record passed in, so a test makes a stale command simply by
    // passing a fulfilment it read before a change.
    cmd.ExpectedVersion = f.Version;
    cmd.ReadyAt = *ParseOffsetTime(at);
    return cmd;
  }
  ChangeFulfillmentRecipientCommand Recipient(const std::string& command, const Fulfillment& f,
                                              const std::string& name) {
    ChangeFulfillmentRecipientCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = fx::ProviderOrderSite::Operator();
    cmd.CommandID = command;
    cmd.FulfillmentID = f.ID;
    cmd.ExpectedVersion = f.Version;
    cmd.Recipient = *json::DecodeText<delivery::Recipient>(fx::ProviderOrderSite::RecipientJSON(name));
    return cmd;
  }
  // A basket change has two guards: the fulfilment version from f and the projection revision
  // given apart from it. Keeping them separate lets a test make one stale while the other is
  // current.
  ChangeFulfillmentBasketCommand Basket(const std::string& command, const Fulfillment& f, std::int64_t revision,
                                        std::vector<LocalBasketLine> lines) {
    ChangeFulfillmentBasketCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = fx::ProviderOrderSite::Operator();
    cmd.CommandID = command;
    cmd.FulfillmentID = f.ID;
    cmd.ExpectedVersion = f.Version;
    cmd.ExpectedRevision = revision;
    cmd.Lines = std::move(lines);
    return cmd;
  }
  // These must equal the modifiers of the accepted soup line. The unchanged-basket case depends on
  // it, because with any other choice the command would be a real change.
  static std::vector<SelectedModifier> SoupModifiers() {
    return {{"mg-size", "mo-big", 1}, {"mg-size", "mo-bread", 1}};
  }
};

TEST_F(OperatorEditsTest, AReadyTimeChangeIsProjectedAndReplaysByItsInstant) {
  const Fulfillment f = site_.Accept(docs::Id('c', 1), order_);
  auto changed = site_.service->ChangeFulfillmentReadyAtAsOperator(ctx_, ReadyAt("op-r1", f, "2026-12-16T13:00:00Z"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(changed->Replayed);
  EXPECT_EQ(FormatRFC3339(changed->Fulfillment.ReadyAt), "2026-12-16T13:00:00Z");
  // The release time is derived and has to move with the ready time, keeping the preparation
  // minutes between them. If only ReadyAt were changed, the kitchen would start at the old time.
  EXPECT_EQ(changed->Fulfillment.ReleaseAt, changed->Fulfillment.ReadyAt - std::chrono::minutes(f.PreparationMinutes));
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["edge_revision"], 2);
  EXPECT_EQ(p["ready_at"], "2026-12-16T13:00:00Z");
  // The same instant in another offset is the same payload: a replay that writes nothing.
  auto replay = site_.service->ChangeFulfillmentReadyAtAsOperator(ctx_, ReadyAt("op-r1", f, "2026-12-16T16:00:00+03:00"));
  // The command still carries the version from before the change and is accepted all the same, so
  // the command id is looked up before the version is compared. The other way round, an honest
  // repeat would be refused as stale.
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(site_.Latest(order_).Revision, 2);
  // The same id with another time, and a stale version.
  auto reused = site_.service->ChangeFulfillmentReadyAtAsOperator(ctx_, ReadyAt("op-r1", f, "2026-12-16T14:00:00Z"));
  ASSERT_FALSE(reused);
  // This command is stale too, yet it is reported as a reused key: a known id with another payload
  // is settled before the version is looked at. The next command has a new id and gets the stale
  // error.
  EXPECT_TRUE(Is(reused.error(), kErrIdempotencyKeyReused));
  auto stale = site_.service->ChangeFulfillmentReadyAtAsOperator(ctx_, ReadyAt("op-r2", f, "2026-12-16T14:00:00Z"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrExpectedVersionStale));
  // A time in the past is refused by the schedule and writes nothing.
  auto past = site_.service->ChangeFulfillmentReadyAtAsOperator(
      ctx_, ReadyAt("op-r3", changed->Fulfillment, "2026-12-16T10:00:00Z"));
  // The command is built on the changed fulfilment, so its version is current and only the time
  // can be the reason for the refusal.
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), kErrDeliveryReadyAtExpired)) << past.error().message();
  EXPECT_EQ(site_.FulfillmentOf(order_).Version, changed->Fulfillment.Version);
}

TEST_F(OperatorEditsTest, RecipientChangesOfProviderAndManualOrders) {
  const Fulfillment f = site_.Accept(docs::Id('c', 1), order_);
  auto changed = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, Recipient("op-n1", f, "Борис"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->Fulfillment.Recipient.DisplayName, "Борис");
  EXPECT_EQ(site_.LatestDoc(order_)["recipient"]["display_name"], "Борис");
  // The event keeps a hash in its reason column; 7 is the length of the "sha256:" prefix. Only the
  // prefix is compared, so the test does not depend on how the payload is written out.
  EXPECT_EQ(db_.Text("SELECT reason FROM fulfillment_events WHERE command_id = 'op-n1'").substr(0, 7), "sha256:");
  auto replay = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, Recipient("op-n1", f, "Борис"));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->Replayed);
  auto reused = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, Recipient("op-n1", f, "Вера"));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(Is(reused.error(), kErrIdempotencyKeyReused));
  // Reused for a ready-time change.
  auto other_action = site_.service->ChangeFulfillmentReadyAtAsOperator(
      ctx_, ReadyAt("op-n1", changed->Fulfillment, "2026-12-16T13:00:00Z"));
  ASSERT_FALSE(other_action);
  // Command ids are shared by the kinds of operator edit: an id spent on a recipient change cannot
  // be used for a ready time, even with a current version.
  EXPECT_TRUE(Is(other_action.error(), kErrIdempotencyKeyReused));
  // A cloud origin is refused before anything is read.
  ChangeFulfillmentRecipientCommand cloud = Recipient("op-n2", changed->Fulfillment, "Вера");
  cloud.Origin = shared::kOriginCloudSync;
  auto refused = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, cloud);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrForbidden));
}

// A recording manual-order projection sink.
class RecordingManualSink final : public ManualOrderProjectionSink {
 public:
  Status RecordManualChange(const Context&, const order::Order& order, const shared::CommandMeta& meta, Time) override {
    changes.push_back(order.ID + " " + meta.CommandID);
    return Ok();
  }
  Status RecordManualOpen(const Context&, const order::Order& order, const Fulfillment&, const shared::CommandMeta& meta,
                          Time) override {
    changes.push_back("open " + order.ID + " " + meta.CommandID);
    return Ok();
  }
  Status EnsureManualOpen(const Context&, const order::Order& order, const Fulfillment&, Time) override {
    changes.push_back("ensure " + order.ID);
    return Ok();
  }
  // The three methods write to one list with different wording, so a test can check the order of
  // the calls as well as their number.
  std::vector<std::string> changes;
};

TEST_F(OperatorEditsTest, AManualOrdersRecipientChangeRecordsAManualChangeAndNeedsItsSink) {
  db_.Exec(fx::Uuidified(fx::OrderSQL("ord-m", "delivery")));
  Fulfillment manual = fx::FulfillmentRecord("ful-m", "ord-m", kOriginManual, "delivery", fx::kProviderNow);
  manual.RestaurantID = fx::kRestaurantID;
  manual.Recipient = *NormalizeRecipient("delivery", kOriginManual,
                                         *json::DecodeText<delivery::Recipient>(fx::ProviderOrderSite::RecipientJSON("Ира")));
  // The manual order is written straight to the repository and not accepted from a provider, so it
  // starts at version 1 and has no provider projection behind it.
  ASSERT_TRUE(site_.repo->CreateFulfillment(ctx_, manual));
  // Without the manual projection sink the change cannot be told and is refused.
  auto without = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, Recipient("op-m0", manual, "Олег"));
  ASSERT_FALSE(without);
  EXPECT_TRUE(Is(without.error(), kErrDomainInvariantViolation));
  // The refusal must leave the record as it was. The change that follows also depends on it,
  // because it still expects the version of the first record.
  EXPECT_EQ(site_.repo->GetFulfillment(ctx_, "ful-m")->Version, 1);

  auto sink = std::make_shared<RecordingManualSink>();
  site_.service->WithManualOrderProjectionSink(sink);
  const std::int64_t projections = db_.Count("SELECT COUNT(*) FROM delivery_projections");
  auto changed = site_.service->ChangeFulfillmentRecipientAsOperator(ctx_, Recipient("op-m1", manual, "Олег"));
  ASSERT_TRUE(changed) << changed.error().message();
  // The sink is asked first to make sure the order has been opened, and only then told of the
  // change, so a change is never reported for an order the receiver has not been given.
  EXPECT_EQ(sink->changes, (std::vector<std::string>{"ensure ord-m", "ord-m op-m1"}));
  // The provider journal stays as it was: a manual order reports through its own sink and must not
  // add a revision here.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_projections"), projections);
  // The ready time of a manual order is not the operator's to move.
  auto ready = site_.service->ChangeFulfillmentReadyAtAsOperator(ctx_, ReadyAt("op-m2", changed->Fulfillment, "2026-12-16T13:00:00Z"));
  ASSERT_FALSE(ready);
  EXPECT_TRUE(Is(ready.error(), kErrStateTransitionNotAllowed));
}

TEST_F(OperatorEditsTest, TheBasketIsReadAndChangedAtLocalPrices) {
  const Fulfillment f = site_.Accept(docs::Id('c', 1), order_);
  auto snapshot = site_.service->GetFulfillmentBasketAsOperator(ctx_, f.ID, fx::ProviderOrderSite::Operator());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->Revision, 1);
  EXPECT_EQ(snapshot->LineBindings.size(), 2u);

  const LocalBasketLine soup{.ExternalLineID = "x1", .MenuItemID = "mi-soup", .Quantity = 2, .Modifiers = SoupModifiers()};
  const LocalBasketLine tea{.ExternalLineID = "x2", .MenuItemID = "mi-tea", .Quantity = 1, .Modifiers = std::vector<SelectedModifier>{}};
  // The unchanged basket changes nothing.
  auto same = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket("op-b0", f, 1, {soup, tea}));
  // The lines equal the accepted ones, so there would be nothing to project. The command fails
  // instead of producing a revision without a change.
  ASSERT_FALSE(same);
  EXPECT_TRUE(Is(same.error(), kErrDomainInvariantViolation));
  // An explicit id that is not a base line.
  LocalBasketLine unknown = tea;
  unknown.ExternalLineID = "x9";
  auto stray = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket("op-b1", f, 1, {soup, unknown}));
  ASSERT_FALSE(stray);
  EXPECT_TRUE(Is(stray.error(), kErrDomainInvariantViolation));
  // A 161-byte command id is refused before any read; 160 bytes pass that check.
  auto long_id = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket(std::string(161, 'c'), f, 1, {soup}));
  ASSERT_FALSE(long_id);
  EXPECT_TRUE(Is(long_id.error(), kErrInvalidDomainOperation));

  // The tea kept at 3, the soup dropped, two new teas: two distinct edge ids.
  LocalBasketLine more_tea = tea;
  more_tea.Quantity = 3;
  const LocalBasketLine added{.MenuItemID = "mi-tea", .Quantity = 1, .Modifiers = std::vector<SelectedModifier>{}};
  // This is the longest id that passes, and the edge line ids below contain it in full, so it also
  // shows that such ids can be stored and projected.
  const std::string command(160, 'k');
  auto changed = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket(command, f, 1, {more_tea, added, added}));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->Fulfillment.Version, f.Version + 1);
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["edge_revision"], 2);
  ASSERT_EQ(p["basket"]["lines"].size(), 3u);
  EXPECT_EQ(p["basket"]["lines"][1]["external_line_id"], "edge:" + command + ":1");
  // The two added teas are alike in item, quantity and modifiers, so the command id alone could
  // not tell them apart; the number at the end does.
  EXPECT_EQ(p["basket"]["lines"][2]["external_line_id"], "edge:" + command + ":2");
  EXPECT_EQ(p["basket"]["lines"][1]["external_menu_item_id"], "edge-menu:mi-tea");
  // The kept line keeps every member of the provider's line but its quantity.
  json::Json kept = json::Json::parse(snapshot->Basket)["lines"][1];
  // The tea was the second line of the accepted basket and becomes the first of the new one, since
  // the soup is gone. Lines are matched by their external id and not by their position.
  kept["quantity"] = 3;
  EXPECT_EQ(p["basket"]["lines"][0], kept);
  // Five teas at 200 are 1000, and a tenth of tax on top gives 1100. The five are the 3 of the
  // kept line and 1 for each of the two added lines; the dropped soup no longer counts.
  EXPECT_EQ(p["price"]["total_minor"], (200 * 5) * 11 / 10);
  // Only the two added lines are bound from revision 2. The kept tea retains its earlier binding,
  // which is why the count is 2 and not 3.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_external_line_bindings WHERE first_edge_revision = 2"), 2);
  // Replay by payload hash; the same lines with the modifiers left out are another payload.
  auto replay = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket(command, f, 1, {more_tea, added, added}));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->Replayed);
  LocalBasketLine bare = added;
  // Modifiers left out and an empty list are different payloads. If both were hashed alike, the
  // stored result would come back as a replay for a command that says something else.
  bare.Modifiers.reset();
  auto other = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket(command, f, 1, {more_tea, bare, bare}));
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrIdempotencyKeyReused));
  // A stale projection revision.
  auto stale = site_.service->ChangeFulfillmentBasketAsOperator(ctx_, Basket("op-b3", changed->Fulfillment, 1, {tea}));
  // The fulfilment version is the current one, but the command names revision 1 while the latest
  // is 2, so the second guard alone refuses it.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrExpectedVersionStale));
}

// ---------------------------------------------------------------------------------------------
// amendments

class AmendmentsTest : public ProviderOrdersTest {
 protected:
  // The amend envelope over the latest (acknowledged) projection, the payload edited from the base.
  std::string Amend(int n, const std::function<void(docs::Doc&)>& edit, Time expires_at = fx::kProviderNow + 1h) {
    // An amendment carries the whole desired state, not a difference. The payload is therefore
    // filled from the latest projection, and the edit touches only what the case is about; the
    // executor finds the change by comparing with the base. An edit that does nothing is thus an
    // amendment without a change.
    exchange::DeliveryProjection base = site_.Latest(order_);
    docs::Doc doc = docs::Doc::parse(base.JSON);
    docs::Doc payload;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = doc["fulfillment_mode"];
    payload["ready_at"] = doc["ready_at"];
    payload["basket"] = doc["basket"];
    payload["declared_price"] = doc["price"];
    payload["recipient"] = doc["recipient"];
    edit(payload);
    // Id, revision and hash tie the envelope to the exact projection it was made from.
    // ExpectedVersion stays at 2, so the tests expect status_version 3 after a success and 2 after
    // a rejection.
    docs::Amendment m{.CommandID = docs::Id('a', n), .DeliveryOrderID = order_, .BaseProjectionID = base.ProjectionID,
                      .BaseRevision = base.Revision, .BaseProjectionHash = base.Hash, .ExpectedVersion = 2};
    m.IssuedAt = FormatRFC3339(fx::kProviderNow - 1min);
    m.ExpiresAt = FormatRFC3339(expires_at);
    return docs::Text(docs::AmendEnvelope(kAssignment, m, payload, fx::kIntegrationID));
  }
  Result<exchange::DeliveryResult> Run(const std::string& envelope) {
    return site_.amend->ExecuteAmendment(ctx_, envelope, fx::kRestaurantID, fx::kNodeID, 1);
  }
  // A basket with the tea at three, priced at the given tea price.
  static void MoreTea(docs::Doc& payload, std::int64_t unit) {
    payload["basket"]["lines"][1]["quantity"] = 3;
    docs::Doc& price = payload["declared_price"];
    docs::Doc& line = price["lines"][1];
    // The old line subtotal has to be read before the line is overwritten, as it is needed to
    // correct the order's subtotal. With one tea at 200 before and a unit price of 150, the line
    // becomes 450 and the order's subtotal grows by 250.
    const std::int64_t old_subtotal = line["subtotal_minor"].get<std::int64_t>();
    line["quantity"] = 3;
    line["unit_price_minor"] = unit;
    line["subtotal_minor"] = unit * 3;
    const std::int64_t subtotal = price["subtotal_minor"].get<std::int64_t>() - old_subtotal + unit * 3;
    price["subtotal_minor"] = subtotal;
    // The tax is a tenth in whole minor units, rounded down by the integer division. The total is
    // built from the same rounded value, so the declared price adds up and can differ from the
    // local one only through the tea price.
    price["tax_minor"] = subtotal / 10;
    price["total_minor"] = subtotal + subtotal / 10;
  }
  // A fingerprint of the order lines and their external bindings, compared before and after a step
  // that must not change the order. The lines are sorted by id so that row order cannot make two
  // equal states look different.
  std::string OrderRows() {
    return db_.Text("SELECT group_concat(id || ':' || quantity || ':' || status || ':' || unit_price, ',') FROM "
                    "(SELECT * FROM order_lines ORDER BY id)") +
           "|" + db_.Text("SELECT group_concat(external_line_id, ',') FROM delivery_external_line_bindings");
  }
};

TEST_F(AmendmentsTest, AReadyTimeAmendmentSucceedsWithANewRevision) {
  site_.Accept(docs::Id('c', 1), order_);
  auto r = Run(Amend(1, [](docs::Doc& p) { p["ready_at"] = "2026-12-16T13:30:00Z"; }));
  ASSERT_TRUE(r) << r.error().message();
  json::Json d = Doc(*r);
  EXPECT_EQ(d["state"], "succeeded") << r->JSON;
  // Success moves the status version on by one from the expected 2.
  EXPECT_EQ(d["status_version"], 3);
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["edge_revision"], 2);
  EXPECT_EQ(p["ready_at"], "2026-12-16T13:30:00Z");
  // A second amendment on the unacknowledged revision aborts and stores nothing.
  const std::int64_t commands = db_.Count("SELECT COUNT(*) FROM delivery_command_inbox");
  auto stale = Run(Amend(2, [](docs::Doc& p) { p["ready_at"] = "2026-12-16T14:30:00Z"; }));
  // A stale base is an error of the call and not a rejected result. Nothing is stored under the
  // command id, so no stored answer stands in the way when the command is offered again.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrExpectedVersionStale)) << stale.error().message();
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_inbox"), commands);
}

TEST_F(AmendmentsTest, RefusedAmendmentsAreRejectedResults) {
  site_.Accept(docs::Id('c', 1), order_);
  struct Case {
    int n;
    std::function<void(docs::Doc&)> edit;
    const char* code;
  };
  // In turn: two members changed at once, a price without a basket change, no change at all, a
  // ready time in the past, a changed mode, and a quantity change that also touches the basket's
  // note. The last one breaks the rule that baskets may differ only in their lines.
  const Case cases[] = {
      {1, [](docs::Doc& p) { p["ready_at"] = "2026-12-16T13:30:00Z"; p["recipient"]["display_name"] = "Борис"; },
       kCodeAmendmentUnsupported},
      {2, [](docs::Doc& p) { p["declared_price"]["total_minor"] = 1; }, kCodeAmendmentUnsupported},
      {3, [](docs::Doc&) {}, kCodeAmendmentConflict},
      {4, [](docs::Doc& p) { p["ready_at"] = "2026-12-16T10:00:00Z"; }, kCodeCommandInvalid},
      {5, [](docs::Doc& p) { p["fulfillment_mode"] = "pickup"; }, kCodeAmendmentUnsupported},
      {6, [](docs::Doc& p) { MoreTea(p, 200); p["basket"]["note"] = "x"; }, kCodeAmendmentUnsupported},
  };
  for (const Case& c : cases) {
    // A rejection leaves revision 1 as the latest, so each case starts from the same base even
    // though they share one order.
    auto r = Run(Amend(c.n, c.edit));
    ASSERT_TRUE(r) << c.n << ": " << r.error().message();
    EXPECT_EQ(Doc(*r)["state"], "rejected") << c.n;
    EXPECT_EQ(Code(*r), c.code) << c.n << " " << r->JSON;
    EXPECT_EQ(Doc(*r)["status_version"], 2) << c.n;
  }
  EXPECT_EQ(site_.Latest(order_).Revision, 1);
}

TEST_F(AmendmentsTest, AnAmendmentAtTheInstantItExpiresIsRejectedAsExpired) {
  site_.Accept(docs::Id('c', 1), order_);
  const auto later = [](docs::Doc& p) { p["ready_at"] = "2026-12-16T13:30:00Z"; };
  // The end is exclusive: with expires_at equal to the clock's present time the amendment is
  // already too late, and one more second makes it valid. The refusal is stored as a result, so
  // the second attempt below uses a new command id.
  auto r = Run(Amend(1, later, site_.clock->Now()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["state"], "rejected") << r->JSON;
  EXPECT_EQ(Code(*r), kCodeCommandExpired) << r->JSON;
  EXPECT_EQ(site_.Latest(order_).Revision, 1);
  EXPECT_NE(site_.LatestDoc(order_)["ready_at"], "2026-12-16T13:30:00Z");
  // A second before its end it is applied.
  auto in_time = Run(Amend(2, later, site_.clock->Now() + 1s));
  ASSERT_TRUE(in_time) << in_time.error().message();
  EXPECT_EQ(Doc(*in_time)["state"], "succeeded") << in_time->JSON;
  EXPECT_EQ(site_.LatestDoc(order_)["ready_at"], "2026-12-16T13:30:00Z");
}

// The delivery service as the amend executor changes orders, killing the process once a change has
// been written inside the executor's transaction.
class KillingChanger final : public systemRecipientChanger {
 public:
  explicit KillingChanger(std::shared_ptr<Service> service) : inner_(std::move(service)) {}
  Result<Fulfillment> ChangeSystemRecipient(const Context& ctx, const ChangeSystemRecipientCommand& cmd) override {
    return inner_.ChangeSystemRecipient(ctx, cmd);
  }
  Result<Fulfillment> ChangeSystemReadyAt(const Context& ctx, const ChangeSystemReadyAtCommand& cmd) override {
    auto changed = inner_.ChangeSystemReadyAt(ctx, cmd);
    // SIGKILL cannot be caught, so no destructor and no rollback code runs, and what is left is up
    // to the database alone. It is raised only after a successful change; a refused change leaves
    // the process alive, and the test notices that by its exit.
    if (changed) std::raise(SIGKILL);
    return changed;
  }
  Status ChangeSystemBasketQuantities(const Context& ctx, const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return inner_.ChangeSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> EvaluateApprovedSystemBasketQuantities(const Context& ctx,
                                                             const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return inner_.EvaluateApprovedSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> ApplyApprovedSystemBasketQuantities(const Context& ctx,
                                                          const ChangeSystemBasketQuantitiesCommand& cmd) override {
    return inner_.ApplyApprovedSystemBasketQuantities(ctx, cmd);
  }
  Result<std::string> systemOrderID(const Context& ctx, std::string_view id) override {
    return inner_.systemOrderID(ctx, id);
  }

 private:
  // Apart from the ready-time change, the calls pass straight through to the ports that also serve
  // the real executor.
  ServiceAmendmentPorts inner_;
};

TEST_F(AmendmentsTest, AKillInsideAnAmendmentLeavesNothingOfIt) {
  site_.Accept(docs::Id('c', 1), order_);
  // The envelope is built before the kill, so the killed attempt and the later one offer exactly
  // the same command.
  const std::string envelope = Amend(1, [](docs::Doc& p) { p["ready_at"] = "2026-12-16T13:30:00Z"; });
  // One text covers the fulfilment's version and ready time and the row counts of the inbox,
  // results, projections, events and outbox. A single leftover row in one of these tables makes
  // the comparison fail.
  const auto state = [&] {
    return db_.Text("SELECT version || ' ' || ready_at FROM fulfillments") + " | " +
           std::to_string(db_.Count("SELECT COUNT(*) FROM delivery_command_inbox")) + " " +
           std::to_string(db_.Count("SELECT COUNT(*) FROM delivery_command_results")) + " " +
           std::to_string(db_.Count("SELECT COUNT(*) FROM delivery_projections")) + " " +
           std::to_string(db_.Count("SELECT COUNT(*) FROM fulfillment_events")) + " " +
           std::to_string(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"));
  };
  const std::string before = state();
  // The fast style forks the running test, so the child goes on with the order accepted above. The
  // threadsafe style would run the test again from its start in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child must die by the signal. If the change is refused or never reached, the child gets to
  // _Exit(1) and the expectation fails, so a kill that did not happen cannot pass unnoticed.
  EXPECT_EXIT(
      {
        const testkit::SilencedLogger quiet;
        DeliveryAmendExecutor killing(std::make_shared<sqlite::TxManager>(db_.db()), site_.inbox,
                                      std::make_shared<KillingChanger>(site_.service), site_.clock);
        (void)killing.ExecuteAmendment(ctx_, envelope, fx::kRestaurantID, fx::kNodeID, 1);
        std::_Exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(db_.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(state(), before) << "nothing of the killed amendment stays";
  // Offered again, it is executed whole.
  auto r = Run(envelope);
  // The killed attempt left no inbox row, so the command is new to the executor and runs from the
  // start instead of being taken for a replay.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["state"], "succeeded");
  EXPECT_EQ(site_.LatestDoc(order_)["ready_at"], "2026-12-16T13:30:00Z");
}

TEST_F(AmendmentsTest, ARecipientChangeThatFailsAfterItsWriteLeavesOnlyTheRejectedResult) {
  site_.Accept(docs::Id('c', 1), order_);
  const Fulfillment before = site_.FulfillmentOf(order_);
  // The operator-facts publisher fails after the fulfilment was written.
  site_.service->WithOperatorFactsPublisher(
      [](const Context&, const Fulfillment&, const FulfillmentEvent&) -> Status {
        return Fail(kErrDomainInvariantViolation, "publisher refused");
      });
  auto r = Run(Amend(1, [](docs::Doc& p) { p["recipient"]["display_name"] = "Борис"; }));
  // The call itself succeeds: the failed change is undone, but the rejected result that tells of
  // it is kept. The version, the recipient and the missing event below show that the undoing
  // covers the fulfilment write made before the publisher failed.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Code(*r), kCodeAmendmentConflict);
  const Fulfillment after = site_.FulfillmentOf(order_);
  EXPECT_EQ(after.Version, before.Version);
  EXPECT_EQ(after.Recipient, before.Recipient);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM fulfillment_events WHERE command_id = ?", {docs::Id('a', 1)}), 0);
}

TEST_F(AmendmentsTest, ABasketPricedOtherwiseWaitsForAManagersDecision) {
  site_.Accept(docs::Id('c', 1), order_);
  const std::string rows = OrderRows();
  // Three teas are declared at 150 where the local price is 200, so the lines are 450 against 600.
  // A difference in price is not a refusal; it waits for a person.
  auto r = Run(Amend(1, [](docs::Doc& p) { MoreTea(p, 150); }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["state"], "awaiting_action") << r->JSON;
  // To compare prices the executor has to work out the amended basket, and none of that may remain
  // while the decision is open.
  EXPECT_EQ(OrderRows(), rows) << "the evaluation left the order as it was";
  EXPECT_EQ(site_.Latest(order_).Revision, 1);
  auto listed = site_.amend->ListPendingAmendmentPricesAsOperator(ctx_, 500, fx::ProviderOrderSite::Operator());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const AmendmentPriceApprovalView view = (*listed)[0];
  json::Json comparison = json::Json::parse(view.Comparison);
  // The hash sits inside the comparison and in the view. A decision has to name it, which ties the
  // manager's answer to the figures that were shown.
  EXPECT_EQ(comparison["hash"], view.ComparisonHash);
  EXPECT_FALSE(comparison["differences"].is_null());
  EXPECT_TRUE(comparison["remaining"].is_null());

  AmendmentPriceDecision approve{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "promo", .Approve = true};
  auto changed = site_.amend->DecideAmendmentPriceAsOperator(ctx_, view.CommandID, std::string(64, 'f'), fx::kManagerPIN, approve);
  // A well-formed hash of some other comparison is refused although the PIN is right, and the
  // approval stays open for the next call.
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), kErrDeliveryPriceComparisonChanged));
  auto decided = site_.amend->DecideAmendmentPriceAsOperator(ctx_, view.CommandID, view.ComparisonHash, fx::kManagerPIN, approve);
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(decided->Revision, 2);
  EXPECT_EQ(Doc(*decided)["state"], "succeeded");
  EXPECT_EQ(Doc(*decided)["status_version"], 3);
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["edge_revision"], 2);
  EXPECT_EQ(p["basket"]["lines"][1]["quantity"], 3);
  // The line takes the approved 150 and not the menu's 200, so the order agrees with the price the
  // manager accepted.
  EXPECT_EQ(db_.Count("SELECT unit_price FROM order_lines WHERE status = 'active' AND menu_item_id = 'mi-tea'"), 150);
  // The same decision again is the stored result; the other decision afterwards is refused.
  auto again = site_.amend->DecideAmendmentPriceAsOperator(ctx_, view.CommandID, view.ComparisonHash, fx::kManagerPIN, approve);
  // The projection has moved to revision 2 by now, yet the repeated decision is not stale: a
  // decision already stored is answered before the base is checked.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Hash, decided->Hash);
  AmendmentPriceDecision reject = approve;
  reject.Approve = false;
  auto flipped = site_.amend->DecideAmendmentPriceAsOperator(ctx_, view.CommandID, view.ComparisonHash, fx::kManagerPIN, reject);
  ASSERT_FALSE(flipped);
  // The answer is part of what was decided, so a rejection after an approval counts as reuse of
  // the key with another content.
  EXPECT_TRUE(Is(flipped.error(), kErrIdempotencyKeyReused));
}

TEST_F(AmendmentsTest, ParallelDecisionsOnOneApprovalApplyItOnce) {
  site_.Accept(docs::Id('c', 1), order_);
  ASSERT_EQ(Doc(*Run(Amend(1, [](docs::Doc& p) { MoreTea(p, 150); })))["state"], "awaiting_action");
  auto approval = site_.inbox->GetPriceApproval(ctx_, docs::Id('a', 1));
  ASSERT_TRUE(approval);
  const AmendmentPriceDecision approve{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "promo", .Approve = true};
  const AmendmentPriceDecision reject{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "promo", .Approve = false};
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed. The "not run" error marks a slot that was never filled.
  std::vector<Result<exchange::DeliveryResult>> results(6, Fail(Error::New("not run")));
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      results[i] = site_.amend->DecideAmendmentPriceAsOperator(ctx_, approval->CommandID, approval->ComparisonHash,
                                                               fx::kManagerPIN, i % 2 == 0 ? approve : reject);
    });
  }
  for (std::thread& t : threads) t.join();
  // Whichever decision came first stands; the same one again replays it, the other is refused.
  std::set<std::string> answers;
  int refused = 0;
  for (const auto& r : results) {
    if (r) {
      answers.insert(r->Hash);
    } else {
      EXPECT_TRUE(Is(r.error(), kErrIdempotencyKeyReused)) << r.error().message();
      ++refused;
    }
  }
  EXPECT_EQ(answers.size(), 1u);
  // Threads 0, 2 and 4 approve, and 1, 3 and 5 reject. Whichever side wins, three calls repeat its
  // answer or give it first and the three others are refused, so the number holds for any
  // schedule.
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {approval->CommandID}), 2);
  // The winner is not fixed: an approval gives revision 2, a rejection leaves revision 1. Both are
  // allowed, but a third revision would mean that the amendment was applied twice.
  EXPECT_LE(site_.Latest(order_).Revision, 2);
}

// The approval's restaurant is checked before any manager PIN: an operator of another restaurant is
// told "not found" without a PIN of that restaurant's managers being tried. Here the operator's
// device is locked out by its own wrong PINs, which any PIN check would answer first.
TEST_F(AmendmentsTest, AnotherRestaurantsApprovalIsNotFoundBeforeAnyPinIsTried) {
  site_.Accept(docs::Id('c', 1), order_);
  ASSERT_EQ(Doc(*Run(Amend(1, [](docs::Doc& p) { MoreTea(p, 150); })))["state"], "awaiting_action");
  auto approval = site_.inbox->GetPriceApproval(ctx_, docs::Id('a', 1));
  ASSERT_TRUE(approval);
  AmendmentPriceDecision approve{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "promo", .Approve = true};
  Result<exchange::DeliveryResult> last = Fail(Error::New("not tried"));
  // Wrong PINs are tried until the device is locked out. The start value is another error, so the
  // loop runs at least once, and the limit of 12 keeps it from running on if the lock never comes;
  // the assertion after it then fails.
  for (int i = 0; i < 12 && !(!last && Is(last.error(), kErrTooManyRequests)); ++i) {
    last = site_.amend->DecideAmendmentPriceAsOperator(ctx_, approval->CommandID, approval->ComparisonHash, "909090",
                                                      approve);
    ASSERT_FALSE(last);
  }
  ASSERT_TRUE(Is(last.error(), kErrTooManyRequests)) << last.error().message();

  // The approval is moved to another restaurant directly in the table, while the operator and the
  // locked device stay the same. The right PIN is then sent, so the answer depends only on which
  // check comes first.
  db_.Exec("UPDATE delivery_amendment_price_approvals SET restaurant_id = ? WHERE command_id = ?",
           {docs::Id('r', 77), approval->CommandID});
  auto foreign = site_.amend->DecideAmendmentPriceAsOperator(ctx_, approval->CommandID, approval->ComparisonHash,
                                                             fx::kManagerPIN, approve);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), kErrNotFound)) << foreign.error().message();
  EXPECT_EQ(site_.Latest(order_).Revision, 1);
}

TEST_F(AmendmentsTest, ARejectedPriceLeavesOrderAndProjection) {
  site_.Accept(docs::Id('c', 1), order_);
  const std::string rows = OrderRows();
  ASSERT_EQ(Doc(*Run(Amend(1, [](docs::Doc& p) { MoreTea(p, 150); })))["state"], "awaiting_action");
  // A limit of 0 still lists the waiting approval; it does not ask for an empty page.
  auto listed = site_.amend->ListPendingAmendmentPricesAsOperator(ctx_, 0, fx::ProviderOrderSite::Operator());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  AmendmentPriceDecision reject{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "too cheap", .Approve = false};
  auto r = site_.amend->DecideAmendmentPriceAsOperator(ctx_, (*listed)[0].CommandID, (*listed)[0].ComparisonHash,
                                                       fx::kManagerPIN, reject);
  ASSERT_TRUE(r) << r.error().message();
  // A refused price is a decided command with a result of its own, not an error of the call. The
  // order rows and the projection stay as they were before the amendment.
  EXPECT_EQ(Code(*r), kCodePriceRejected);
  EXPECT_EQ(OrderRows(), rows);
  EXPECT_EQ(site_.Latest(order_).Revision, 1);
}

TEST_F(AmendmentsTest, ABasketPricedEquallyIsAppliedAtOnce) {
  site_.Accept(docs::Id('c', 1), order_);
  // The first declares a lower tea price and waits; its comparison shows the edge's own full price of
  // the amended basket, which the second declares.
  ASSERT_EQ(Doc(*Run(Amend(1, [](docs::Doc& p) { MoreTea(p, 150); })))["state"], "awaiting_action");
  auto approval = site_.inbox->GetPriceApproval(ctx_, docs::Id('a', 1));
  ASSERT_TRUE(approval);
  const docs::Doc local = docs::Doc::parse(approval->ComparisonJSON)["norva"];
  // MoreTea is needed here only for the quantity in the basket. The price it computes is replaced
  // as a whole by the edge's own, so that the two sides cannot differ by rounding or by a member
  // the helper does not set.
  auto r = Run(Amend(2, [&](docs::Doc& p) {
    MoreTea(p, 200);
    p["declared_price"] = local;
  }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["state"], "succeeded") << r->JSON;
  EXPECT_EQ(Doc(*r)["status_version"], 3);
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["edge_revision"], 2);
  EXPECT_EQ(p["basket"]["lines"][1]["quantity"], 3);
  EXPECT_EQ(p["cause_command_id"], docs::Id('a', 2));
  // The amendment went through without a manager, so the active line already has the new quantity
  // while the first approval is still open.
  EXPECT_EQ(db_.Count("SELECT quantity FROM order_lines WHERE status = 'active' AND menu_item_id = 'mi-tea'"), 3);
  // The waiting approval's base is superseded: it can no longer be approved.
  AmendmentPriceDecision approve{.Meta = fx::ProviderOrderSite::Operator(), .Reason = "promo", .Approve = true};
  auto late = site_.amend->DecideAmendmentPriceAsOperator(ctx_, approval->CommandID, approval->ComparisonHash,
                                                          fx::kManagerPIN, approve);
  // The open approval was made on revision 1 and the latest is now 2. Approving it would lay an
  // older basket over the newer one, so it is refused even with the right hash and PIN.
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrExpectedVersionStale)) << late.error().message();
}

// ---------------------------------------------------------------------------------------------
// payment facts

class ScriptedCheckout final : public deliveryCheckout {
 public:
  Result<checkout::app::ExternalSettlementResult> RecordExternalSettlement(
      const Context&, checkout::app::ExternalSettlementCommand cmd) override {
    // The command is recorded before the failure is decided, so settlements counts attempts and
    // not successes.
    settlements.push_back(cmd);
    if (cmd.CommandID == failing) return Fail(Error::New("checkout store unavailable"));
    return next;
  }
  std::string failing;
  Result<checkout::app::ExternalSettlementResult> RecordExternalCompensation(
      const Context&, const checkout::app::ExternalCompensationCommand& cmd) override {
    compensations.push_back(cmd);
    return next;
  }
  std::vector<checkout::app::ExternalSettlementCommand> settlements;
  std::vector<checkout::app::ExternalCompensationCommand> compensations;
  // One answer serves settlements and compensations alike and stays until a test replaces it; a
  // test that expects another outcome has to set it before the next call.
  Result<checkout::app::ExternalSettlementResult> next = checkout::app::ExternalSettlementResult{};
};

class PaymentFactsTest : public ProviderOrdersTest {
 protected:
  PaymentFactsTest()
      : executor_(std::make_shared<sqlite::TxManager>(db_.db()), site_.inbox, checkout_, site_.clock) {}
  // The fact repeats basket, price and total of the latest projection, so by default the
  // provider's view agrees with the edge's. A test for a mismatch changes one of them afterwards.
  // The order has to be accepted first, as there is no projection to read before that.
  docs::PaymentFact Fact(int n) {
    docs::PaymentFact f{.CommandID = docs::Id('p', n), .DeliveryOrderID = order_, .TransactionID = "txn-" + std::to_string(n)};
    json::Json p = site_.LatestDoc(order_);
    f.Basket = p["basket"].dump();
    f.Price = p["price"].dump();
    f.Amount = p["price"]["total_minor"].get<std::int64_t>();
    return f;
  }
  Result<exchange::DeliveryResult> Execute(const docs::PaymentFact& f) {
    return executor_.ExecutePaymentFact(ctx_, docs::Text(docs::PaymentFactEnvelope(kAssignment, f, fx::kIntegrationID)),
                                        fx::kRestaurantID, fx::kNodeID, 1);
  }
  static checkout::app::ExternalSettlementResult Evidence(std::string state, std::optional<std::string> code = {}) {
    checkout::app::ExternalSettlementResult r;
    r.Evidence.State = std::move(state);
    r.Evidence.ReconciliationCode = std::move(code);
    return r;
  }

  // checkout_ has to be declared before executor_, whose initialiser passes it on. In the other
  // order the executor would be handed a pointer that does not exist yet.
  std::shared_ptr<ScriptedCheckout> checkout_ = std::make_shared<ScriptedCheckout>();
  DeliveryPaymentExecutor executor_;
};

TEST_F(PaymentFactsTest, FactTypesOutsideTheRulesNeverReachTheCheckout) {
  site_.Accept(docs::Id('c', 1), order_);
  docs::PaymentFact payment = Fact(1);
  // A payment must not point to an earlier transaction, and a refund must. Each fact here breaks
  // one half of that rule, and both end as stored, rejected results without a call to the
  // checkout.
  payment.OriginalTransactionID = "txn-0";
  docs::PaymentFact refund = Fact(2);
  refund.FactType = "refund";
  for (const docs::PaymentFact& f : {payment, refund}) {
    auto r = Execute(f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Code(*r), "DELIVERY_FINANCIAL_FACT_UNSUPPORTED");
  }
  EXPECT_TRUE(checkout_->settlements.empty());
  EXPECT_TRUE(checkout_->compensations.empty());
  // An effect hash of 63 characters fails the execution and stores nothing.
  docs::PaymentFact short_hash = Fact(3);
  short_hash.EffectHash = std::string(63, 'e');
  auto refused = Execute(short_hash);
  // Unlike the unsupported facts above, this one gets no result: the call returns an error and no
  // inbox row is left behind.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id = ?", {short_hash.CommandID}), 0);
}

TEST_F(PaymentFactsTest, AnAppliedPaymentMovesTheFinancialStateAndAReplayIsRefused) {
  site_.Accept(docs::Id('c', 1), order_);
  checkout::app::ExternalSettlementResult applied = Evidence(payment::kEvidenceApplied);
  applied.CheckID = "check-1";
  checkout_->next = applied;
  auto r = Execute(Fact(1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Doc(*r)["state"], "succeeded") << r->JSON;
  ASSERT_EQ(checkout_->settlements.size(), 1u);
  // An empty code tells the checkout that the edge saw no reason for reconciliation: basket, price
  // and amount agree with the projection.
  EXPECT_EQ(checkout_->settlements[0].ReconciliationCode, "");
  // The payload hash given to the checkout is the fact's effect hash, passed on unchanged.
  EXPECT_EQ(checkout_->settlements[0].PayloadHash, std::string(64, 'e'));
  json::Json p = site_.LatestDoc(order_);
  EXPECT_EQ(p["financial_state"], "paid");
  EXPECT_EQ(p["cause_command_id"], docs::Id('p', 1));
  applied.Replayed = true;
  checkout_->next = applied;
  auto again = Execute(Fact(2));
  ASSERT_TRUE(again);
  // The checkout reports this effect as already applied under another command. The new command is
  // then rejected with a code of its own, and the projection stays at revision 2.
  EXPECT_EQ(Code(*again), "DELIVERY_FINANCIAL_ALREADY_APPLIED");
  EXPECT_EQ(site_.Latest(order_).Revision, 2);
  // The first command again: its stored result, the checkout not asked twice.
  const std::int64_t results = db_.Count("SELECT COUNT(*) FROM delivery_command_results");
  auto repeated = Execute(Fact(1));
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->Hash, r->Hash);
  EXPECT_EQ(repeated->Revision, r->Revision);
  // The two calls belong to commands 1 and 2. The repeated command 1 is answered from the inbox,
  // otherwise this would be 3.
  EXPECT_EQ(checkout_->settlements.size(), 2u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_command_results"), results);
}

TEST_F(PaymentFactsTest, ReconciliationCodesFollowWhatTheEdgeKnows) {
  site_.Accept(docs::Id('c', 1), order_);
  checkout_->next = Evidence(payment::kEvidenceReconciliationRequired, "financial_snapshot_mismatch");
  docs::PaymentFact mismatch = Fact(1);
  mismatch.Basket = R"({"currency":"RUB","lines":[]})";
  auto r = Execute(mismatch);
  ASSERT_TRUE(r) << r.error().message();
  // The edge finds the mismatch itself and passes the code along with the settlement; the answer
  // scripted above only plays the checkout's part in agreeing.
  EXPECT_EQ(checkout_->settlements.back().ReconciliationCode, "financial_snapshot_mismatch");
  // The result code is the prefix DELIVERY_FINANCIAL_ followed by the reconciliation code in
  // capitals. Since that code itself starts with "financial", the word appears twice.
  EXPECT_EQ(Code(*r), "DELIVERY_FINANCIAL_FINANCIAL_SNAPSHOT_MISMATCH");
  // The same basket at another price.
  docs::PaymentFact repriced = Fact(4);
  json::Json price = json::Json::parse(repriced.Price);
  // Only the total is raised, by 100, and the basket stays equal, so the price is compared
  // separately from the basket.
  price["total_minor"] = price["total_minor"].get<std::int64_t>() + 100;
  repriced.Price = price.dump();
  auto p = Execute(repriced);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(checkout_->settlements.back().ReconciliationCode, "financial_snapshot_mismatch");

  // An order the edge rejected: no projection, the create's result says "rejected".
  const std::string rejected_order = docs::Id('d', 2);
  // A price in another currency than the basket's makes the edge reject the create. The rejection
  // is a result, so the call below still succeeds.
  delivery::Price wrong = fx::MenuPrice(fx::kProviderBasket, "EUR");
  ASSERT_TRUE(site_.create->ExecuteCreate(ctx_, site_.CreateEnvelope(docs::Id('c', 2), rejected_order, fx::kProviderBasket,
                                                                     wrong, fx::kProviderNow + 2h),
                                          fx::kRestaurantID, fx::kNodeID, 1));
  checkout_->next = Evidence(payment::kEvidenceReconciliationRequired, "order_not_payable");
  // There is no projection to copy basket and price from, so the reason for the code has to come
  // from the stored result of the create.
  docs::PaymentFact orphan{.CommandID = docs::Id('p', 2), .DeliveryOrderID = rejected_order, .Amount = 100};
  auto o = Execute(orphan);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(checkout_->settlements.back().ReconciliationCode, "order_not_payable");
  EXPECT_EQ(Doc(*o)["intake_status"], "rejected");

  // A refund that completes on a cancelled projection.
  checkout::app::ExternalSettlementResult refunded = Evidence(payment::kEvidenceApplied);
  refunded.Compensation = checkout::app::CompensationState{.State = checkout::app::kCompensationCompleted};
  checkout_->next = refunded;
  docs::PaymentFact refund = Fact(3);
  refund.FactType = "refund";
  refund.OriginalTransactionID = "txn-1";
  // The stored text is edited directly, which works only while the document is written without
  // spaces; in another layout the replacement would find nothing and change nothing. It puts the
  // order into the cancelled state without running a cancellation.
  db_.Exec("UPDATE delivery_projections SET projection_json = replace(projection_json, '\"status\":\"accepted\"', "
           "'\"status\":\"cancelled\"') WHERE delivery_order_id = ?",
           {order_});
  auto rf = Execute(refund);
  ASSERT_TRUE(rf) << rf.error().message();
  EXPECT_EQ(Doc(*rf)["state"], "succeeded") << rf->JSON;
  EXPECT_EQ(site_.LatestDoc(order_)["financial_state"], "refunded");
}

TEST_F(PaymentFactsTest, ARetryPassGoesOnPastAFailingCommand) {
  site_.Accept(docs::Id('c', 1), order_);
  checkout_->next = Evidence(payment::kEvidencePendingOrder);
  for (int i = 1; i <= 3; ++i) {
    auto r = Execute(Fact(i));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(Doc(*r)["state"], "awaiting_action");
    site_.clock->Advance(1ms);
  }
  checkout_->settlements.clear();
  // The first command is the one that fails, so a pass that stopped at the first error would reach
  // neither of the others.
  checkout_->failing = docs::Id('p', 1);
  checkout::app::ExternalSettlementResult applied = Evidence(payment::kEvidenceApplied);
  checkout_->next = applied;
  ASSERT_TRUE(executor_.RetryPendingPaymentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  EXPECT_EQ(checkout_->settlements.size(), 3u) << "every waiting command was run";
  // The failed command keeps its waiting revision 1 and so remains open for a later pass, while
  // the second one has gone on to revision 2.
  EXPECT_EQ(site_.inbox->LatestResult(ctx_, docs::Id('p', 1))->Revision, 1);
  EXPECT_EQ(site_.inbox->LatestResult(ctx_, docs::Id('p', 2))->Revision, 2);
}


// ---------------------------------------------------------------------------------------------
// facts whose order never comes

// The checkout as the runtime hands it provider money facts.
class SiteCheckout final : public deliveryCheckout {
 public:
  explicit SiteCheckout(std::shared_ptr<checkout::app::Service> checks) : checks_(std::move(checks)) {}
  Result<checkout::app::ExternalSettlementResult> RecordExternalSettlement(
      const Context& ctx, checkout::app::ExternalSettlementCommand cmd) override {
    return checks_->RecordExternalSettlement(ctx, std::move(cmd));
  }
  Result<checkout::app::ExternalSettlementResult> RecordExternalCompensation(
      const Context& ctx, const checkout::app::ExternalCompensationCommand& cmd) override {
    return checks_->RecordExternalCompensation(ctx, cmd);
  }

 private:
  std::shared_ptr<checkout::app::Service> checks_;
};

// A node of its own for each case: an accepted order of generation 1 and the executors of the money
// and courier facts as the runtime wires them, the money facts through the real checkout.
class FactNode {
 public:
  FactNode()
      : site(db.db()),
        payments(std::make_shared<sqlite::TxManager>(db.db()), site.inbox,
                 std::make_shared<SiteCheckout>(site.deps->Checks), site.clock) {
    site.Accept(docs::Id('c', 1), docs::Id('d', 1));
  }

  // The generation the call is made under is given apart from the envelope, which carries its own.
  // They agree by default, as the envelopes are built for generation 1; whoever passes 2 must also
  // change the envelope. A type that is neither a payment fact nor a create is run as a courier
  // fact.
  Result<exchange::DeliveryResult> Execute(const std::string& envelope, std::int64_t g = 1) {
    const std::string type = json::Json::parse(envelope)["command_type"].get<std::string>();
    if (type == "delivery.payment_fact") {
      return payments.ExecutePaymentFact(ctx, envelope, fx::kRestaurantID, fx::kNodeID, g);
    }
    if (type == "delivery.create") return site.create->ExecuteCreate(ctx, envelope, fx::kRestaurantID, fx::kNodeID, g);
    return site.facts->ExecuteFulfillmentFact(ctx, envelope, fx::kRestaurantID, fx::kNodeID, g);
  }
  // One pass's retries of both kinds, as the delivery stage runs them.
  void Retry() {
    // A failed ASSERT leaves only this helper, not the test that called it, which goes on with its
    // own checks.
    ASSERT_TRUE(payments.RetryPendingPaymentFacts(ctx, fx::kRestaurantID, fx::kNodeID, 1));
    ASSERT_TRUE(site.facts->RetryPendingFulfillmentFacts(ctx, fx::kRestaurantID, fx::kNodeID, 1));
  }
  // The cloud acknowledges every result and projection of generation 1 reported so far.
  void AcknowledgeAll() {
    auto results = site.inbox->PendingResultsForAssignment(ctx, fx::kRestaurantID, fx::kNodeID, 1, 50);
    ASSERT_TRUE(results);
    for (const exchange::DeliveryResult& r : *results) {
      // An acknowledgement names the exact revision and hash, so it covers only what was reported
      // so far. A result written later needs another call, which is why the fence test calls this
      // twice.
      ASSERT_TRUE(site.inbox->AcknowledgeResult(ctx, r.CommandID, r.Revision, r.Hash, fx::kProviderNow));
    }
    auto projections = site.inbox->PendingProjectionsForAssignment(ctx, fx::kRestaurantID, fx::kNodeID, 1, 50);
    ASSERT_TRUE(projections);
    for (const exchange::DeliveryProjection& p : *projections) {
      ASSERT_TRUE(site.inbox->AcknowledgeProjection(ctx, p.ProjectionID, p.Revision, p.Hash, fx::kProviderNow));
    }
  }
  bool FenceReady() { return site.inbox->FenceReceiptReady(ctx, fx::kRestaurantID, fx::kNodeID, 1).value(); }
  json::Json Latest(const std::string& command) {
    auto r = site.inbox->LatestResult(ctx, command);
    return r ? json::Json::parse(r->JSON) : json::Json();
  }
  std::string Evidence(const std::string& transaction) {
    // Evidence without a reconciliation code reads as "-", so a waiting fact gives "pending_order
    // -" and not a null.
    return db.Text("SELECT application_state || ' ' || coalesce(reconciliation_code, '-') FROM payment_evidence "
                   "WHERE external_transaction_id = ?",
                   {transaction});
  }
  // The cloud moves the restaurant on: generation 2 is recorded and its first create runs.
  std::string NextGenerationCreate() {
    Status moved = site.inbox->RecordAssignmentHint(
        ctx, fx::kRestaurantID, fx::kNodeID, {.State = "active", .TargetNodeID = fx::kNodeID, .AssignmentGeneration = 2},
        fx::kProviderNow);
    // On failure the error's message is returned in place of a state, so the caller's comparison
    // with "succeeded" fails and shows the cause.
    if (!moved) return moved.error().message();
    docs::Doc create = docs::Doc::parse(site.CreateEnvelope(docs::Id('c', 2), docs::Id('d', 2), fx::kProviderBasket,
                                                            fx::MenuPrice(fx::kProviderBasket),
                                                            fx::kProviderNow + 2h));
    // The envelope helper does not know of the new generation, so it is set on the finished
    // document and has to equal the 2 passed to Execute below.
    create["assignment_generation"] = 2;
    auto r = Execute(docs::Text(create), 2);
    return r ? json::Json::parse(r->JSON)["state"].get<std::string>() : r.error().message();
  }

  // The order of these members carries the construction: site needs the database, and payments
  // takes the inbox, checkout and clock from site.
  testkit::MigratedDb db;
  fx::ProviderOrderSite site;
  DeliveryPaymentExecutor payments;
  Context ctx = Context::Background();
};

std::string CourierFactOf(const std::string& command, const std::string& order, const std::string& kind) {
  docs::CourierFact f{.CommandID = command, .DeliveryOrderID = order, .ExternalOrderID = "ext-" + order,
                      .Kind = kind, .EventID = "ev-" + command};
  return docs::Text(docs::FulfillmentFactEnvelope(kAssignment, f, fx::kIntegrationID));
}

std::string MoneyFactOf(const std::string& command, const std::string& order, const std::string& type) {
  docs::PaymentFact f{.CommandID = command, .DeliveryOrderID = order, .FactType = type,
                      .TransactionID = "txn-" + type, .Amount = 1500};
  // Without a link to an earlier transaction, a refund or void would be refused as unsupported at
  // once and would never reach the waiting state these tests are about.
  if (type != "payment") f.OriginalTransactionID = "txn-payment";
  return docs::Text(docs::PaymentFactEnvelope(kAssignment, f, fx::kIntegrationID));
}

// The result document's error code, "" without one.
std::string ErrorCodeOf(const json::Json& result) {
  return result.contains("error") && result["error"].is_object() ? result["error"].value("code", "") : "";
}

struct OrderlessCase {
  std::string name;
  std::string envelope;     // the fact, about delivery order Id('d', 9)
  std::string code;         // its result's code once its order can no longer come
  std::string transaction;  // the money fact's transaction ("" for a courier fact)
  std::string evidence;     // then its evidence's state and reconciliation code
};

// The money codes are the evidence's reconciliation codes in capitals behind DELIVERY_FINANCIAL_.
// Refund and void share one code, as both give money back; only the payment is "not payable". The
// courier facts have no evidence row, so their last two members are empty.
std::vector<OrderlessCase> OrderlessCases() {
  const std::string order = docs::Id('d', 9);
  return {
      {"a courier pick-up", CourierFactOf(docs::Id('f', 9), order, "picked_up"), kFulfillmentOrderNotFulfillable, "",
       ""},
      {"a courier assignment", CourierFactOf(docs::Id('f', 9), order, "assigned"), kFulfillmentOrderNotFulfillable,
       "", ""},
      {"a payment", MoneyFactOf(docs::Id('p', 9), order, "payment"), "DELIVERY_FINANCIAL_ORDER_NOT_PAYABLE",
       "txn-payment", "reconciliation_required order_not_payable"},
      {"a refund", MoneyFactOf(docs::Id('p', 9), order, "refund"), "DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE",
       "txn-refund", "reconciliation_required order_not_refundable"},
      {"a void", MoneyFactOf(docs::Id('p', 9), order, "void"), "DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE", "txn-void",
       "reconciliation_required order_not_refundable"},
  };
}

// A fact of any kind about an order the cloud never sends waits for it; once the cloud asks for the
// generation's fence no command of it can come, so the next pass ends the fact as rejected with its
// kind's code (a money fact's evidence parked for reconciliation), the same fact delivered again is
// that result, the fence's receipt is ready and confirmed, and the cloud's next generation runs.
TEST(OrderlessFactsTest, EveryKindOfFactWhoseOrderNeverComesLetsTheFenceClose) {
  // (A failed assertion ends its own case only.)
  const auto check = [](const OrderlessCase& c) {
    // A fence closes the whole generation, so cases sharing a node would disturb each other: after
    // the first one, no new fact of generation 1 would be taken.
    FactNode node;
    const std::string command = json::Json::parse(c.envelope)["command_id"].get<std::string>();
    auto first = node.Execute(c.envelope);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(node.Latest(command)["state"], "awaiting_action");
    if (!c.transaction.empty()) {
      EXPECT_EQ(node.Evidence(c.transaction), "pending_order -");
    }
    // Before the fence the order may still come: a pass leaves the fact waiting.
    node.Retry();
    EXPECT_EQ(node.Latest(command)["result_revision"], 1);
    // With the reported results and projections acknowledged, the waiting fact is all that can
    // still hold the fence, and the check below is about that fact alone.
    node.AcknowledgeAll();

    ASSERT_TRUE(node.site.inbox->ObserveFence(node.ctx, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
    EXPECT_FALSE(node.FenceReady()) << "the waiting fact holds the fence";
    node.Retry();
    const json::Json ended = node.Latest(command);
    // The fence alone ends nothing. It is the retry pass after it that writes the final revision.
    EXPECT_EQ(ended["result_revision"], 2);
    EXPECT_EQ(ended["state"], "rejected") << ended.dump();
    EXPECT_EQ(ErrorCodeOf(ended), c.code) << ended.dump();
    if (!c.transaction.empty()) {
      EXPECT_EQ(node.Evidence(c.transaction), c.evidence);
    }
    auto again = node.Execute(c.envelope);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Revision, 2);
    node.Retry();
    // Neither the repeated delivery nor another pass adds a row: the two are the waiting revision
    // and the rejected one.
    EXPECT_EQ(node.db.Count("SELECT COUNT(*) FROM delivery_command_results WHERE command_id = ?", {command}), 2);

    // The rejection is a new revision that the cloud has not seen yet. It has to be acknowledged
    // as well before the fence's receipt is ready.
    node.AcknowledgeAll();
    ASSERT_TRUE(node.FenceReady());
    ASSERT_TRUE(node.site.inbox->ConfirmFence(node.ctx, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
    EXPECT_EQ(node.NextGenerationCreate(), "succeeded");
  };
  for (const OrderlessCase& c : OrderlessCases()) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A fact about an order whose create this node refused (it came expired: no intake, no order) can
// never be applied here either: it ends at once, fence or not, rather than wait for ever.
TEST(OrderlessFactsTest, AFactOfAnOrderThisNodeRefusedEndsAtOnce) {
  const std::string order = docs::Id('d', 9);
  // The courier code differs from that of the fence test: there the order never came and is not
  // fulfillable, here its create was refused and it is not accepted. The money codes are the same
  // in both.
  const struct {
    std::string name, envelope, code;
  } cases[] = {
      {"a courier fact", CourierFactOf(docs::Id('f', 9), order, "assigned"), kFulfillmentOrderNotAccepted},
      {"a payment", MoneyFactOf(docs::Id('p', 9), order, "payment"), "DELIVERY_FINANCIAL_ORDER_NOT_PAYABLE"},
      {"a refund", MoneyFactOf(docs::Id('p', 9), order, "refund"), "DELIVERY_FINANCIAL_ORDER_NOT_REFUNDABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      FactNode node;
      docs::Doc create = docs::Doc::parse(node.site.CreateEnvelope(docs::Id('c', 9), order, fx::kProviderBasket,
                                                                   fx::MenuPrice(fx::kProviderBasket),
                                                                   fx::kProviderNow + 2h));
      // The create is both issued and expired before the node's present time, while its ready time
      // stays two hours ahead, so the expiry is the reason for the refusal.
      create["issued_at"] = FormatRFC3339(fx::kProviderNow - 10min);
      create["expires_at"] = FormatRFC3339(fx::kProviderNow - 1min);
      auto refused = node.Execute(docs::Text(create));
      ASSERT_TRUE(refused) << refused.error().message();
      ASSERT_EQ(json::Json::parse(refused->JSON)["intake_status"], "expired");
      auto r = node.Execute(c.envelope);
      ASSERT_TRUE(r) << r.error().message();
      const json::Json doc = json::Json::parse(r->JSON);
      // No fence was asked for and no retry pass was run: the first execution of the fact already
      // ends it.
      EXPECT_EQ(doc["state"], "rejected") << doc.dump();
      EXPECT_EQ(ErrorCodeOf(doc), c.code) << doc.dump();
    }();
  }
}

// An order that arrives before the fence is asked for: the courier fact that waited for it is applied
// once at the next pass, the same fact delivered again is its stored result, and nothing of it is
// ended by the fence that follows.
TEST(OrderlessFactsTest, AnOrderArrivingBeforeTheFenceStillAppliesItsWaitingFactOnce) {
  FactNode node;
  const std::string order = docs::Id('d', 9), command = docs::Id('f', 9);
  const std::string fact = CourierFactOf(command, order, "assigned");
  ASSERT_TRUE(node.Execute(fact));
  EXPECT_EQ(node.Latest(command)["state"], "awaiting_action");
  node.site.Accept(docs::Id('c', 9), order);
  node.Retry();
  EXPECT_EQ(node.Latest(command)["state"], "succeeded") << node.Latest(command).dump();
  // The order arrived under its own command, and the pass then decided the waiting fact as
  // revision 2. Both the repeated delivery and the pass after the fence must leave it at that
  // number.
  EXPECT_EQ(node.Latest(command)["result_revision"], 2);
  EXPECT_EQ(node.site.LatestDoc(order)["courier_state"], "assigned");
  const std::int64_t revision = node.site.Latest(order).Revision;
  auto again = node.Execute(fact);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Revision, 2);
  node.Retry();
  // The saved projection revision guards against a silent second application, which would leave
  // the courier state the same but add another revision.
  EXPECT_EQ(node.site.Latest(order).Revision, revision);
  EXPECT_EQ(node.db.Count("SELECT COUNT(*) FROM delivery_external_fulfillment_facts WHERE command_id = ?", {command}),
            1);

  node.AcknowledgeAll();
  ASSERT_TRUE(node.site.inbox->ObserveFence(node.ctx, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
  node.Retry();
  EXPECT_EQ(node.Latest(command)["result_revision"], 2);
  EXPECT_TRUE(node.FenceReady());
}

// A create that came and waits for the restaurant's decision (its price differs) is the order on its
// way: the facts of its order wait with it through the fence rather than end, and the fence waits
// for the decision.
TEST(OrderlessFactsTest, FactsOfAnOrderWaitingForTheRestaurantAreNotEndedByTheFence) {
  FactNode node;
  const std::string order = docs::Id('d', 9);
  delivery::Price declared = fx::MenuPrice(fx::kProviderBasket);
  // A single minor unit is enough to send the create to the restaurant for a decision, so the
  // order exists as an intake but is not yet accepted.
  declared.TotalMinor += 1;
  auto created = node.Execute(
      node.site.CreateEnvelope(docs::Id('c', 9), order, fx::kProviderBasket, declared, fx::kProviderNow + 2h));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(json::Json::parse(created->JSON)["state"], "awaiting_action") << created->JSON;
  const std::string courier = CourierFactOf(docs::Id('f', 9), order, "assigned");
  const std::string money = MoneyFactOf(docs::Id('p', 9), order, "payment");
  ASSERT_TRUE(node.Execute(courier));
  ASSERT_TRUE(node.Execute(money));
  node.AcknowledgeAll();
  ASSERT_TRUE(node.site.inbox->ObserveFence(node.ctx, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
  node.Retry();
  for (const std::string& command : {docs::Id('f', 9), docs::Id('p', 9)}) {
    // Compare this with an order that never came: here the stored create can still lead to an
    // order, so the same pass after the same fence leaves both facts at their first revision.
    EXPECT_EQ(node.Latest(command)["state"], "awaiting_action") << node.Latest(command).dump();
    EXPECT_EQ(node.Latest(command)["result_revision"], 1);
  }
  EXPECT_EQ(node.Evidence("txn-payment"), "pending_order -");
  EXPECT_FALSE(node.FenceReady());
}

// The payment case of the same: a payment waiting for its order is handed to the checkout without a
// reconciliation code once the order is there, and is not parked by the fence that follows.
TEST_F(PaymentFactsTest, APaymentWhoseOrderArrivesBeforeTheFenceIsNotParked) {
  // The late order is made of the same basket as order_, so the cloud's observation of it is that
  // order's projection.
  site_.Accept(docs::Id('c', 1), order_);
  const std::string late = docs::Id('d', 9);
  checkout_->next = Evidence(payment::kEvidencePendingOrder);
  docs::PaymentFact f = Fact(9);
  // The fact takes basket and price from the accepted order and is then pointed at an order that
  // has not arrived yet, so it has to wait now but will match once that order is accepted with the
  // same basket.
  f.DeliveryOrderID = late;
  auto waiting = Execute(f);
  ASSERT_TRUE(waiting) << waiting.error().message();
  ASSERT_EQ(Doc(*waiting)["state"], "awaiting_action");
  site_.Accept(docs::Id('c', 9), late);
  // The recorded calls are cleared so that the count below covers only the retry pass and not the
  // first attempt.
  checkout_->settlements.clear();
  checkout::app::ExternalSettlementResult applied = Evidence(payment::kEvidenceApplied);
  applied.CheckID = "check-9";
  checkout_->next = applied;
  ASSERT_TRUE(executor_.RetryPendingPaymentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  ASSERT_EQ(checkout_->settlements.size(), 1u);
  // The code is worked out again at each attempt: with the order now present and its snapshot
  // equal, there is no reason for reconciliation left to pass on.
  EXPECT_EQ(checkout_->settlements[0].ReconciliationCode, "");
  EXPECT_EQ(Doc(*site_.inbox->LatestResult(ctx_, f.CommandID))["state"], "succeeded");
  EXPECT_EQ(site_.LatestDoc(late)["financial_state"], "paid");
  ASSERT_TRUE(site_.inbox->ObserveFence(ctx_, fx::kRestaurantID, fx::kNodeID, 1, fx::kProviderNow));
  checkout_->settlements.clear();
  ASSERT_TRUE(executor_.RetryPendingPaymentFacts(ctx_, fx::kRestaurantID, fx::kNodeID, 1));
  EXPECT_TRUE(checkout_->settlements.empty()) << "the decided fact is not run again";
}

}  // namespace norva::delivery::app::provider_orders_test
