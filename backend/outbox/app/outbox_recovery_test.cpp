/*
 * Drives the operator recovery calls of OutboxService against an in-memory store, where an outbox
 * row is missing, present or altered while its event stays in the local event log. The fixture
 * writes one event and its row, keeps a copy of that row, and builds commands that name the event
 * by producer, epoch and sequence number 1. Tests then damage the row, the event or the command,
 * call the service, and look at the answer, the stored rows, the audit rows and the log records.
 * The lookup and retry calls share this setup, and the last test covers the JSON form of the
 * command without the fixture. Table tests that alter the event or row save the whole store state
 * and put it back, so one case does not leak into the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backend/platform/http/httpx.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/outbox/testing/memory_store_fixture.h"

namespace norva::shared::outbox_recovery_test {

using namespace norva::shared::testsupport;
using namespace std::chrono_literals;

// The quarter second makes a time that was cut to whole seconds differ from the original.
const Time kT0 = At(2026, 2, 1, 12, 0, 0, 250'000'000);
// The third group starts with 7, the UUID version; the input checks use the same text with a 4
// there as an id that must be refused.
constexpr char kRecoveryID[] = "0190c3a4-7e3b-7c41-9c1d-0a1b2c3d4e5f";

struct LinePayload {
  std::string OrderID;
  std::string Note;
};
// Ties the C++ field names to the JSON member names, so OrderID is written as order_id in the
// event payload.
NORVA_JSON_RECORD(LinePayload, (OrderID, "order_id"), (Note, "note"));

// Changes the first match only. A missing match fails the test but returns the text unchanged, so
// a case whose edit did not apply cannot pass unnoticed.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// n counts units, not bytes: a two-byte Cyrillic letter repeated 300 times gives 600 bytes, which
// is how the tests tell a limit in characters from one in bytes.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// A node whose one edge-to-cloud event was written by WriteOutbox; the tests remove or change its outbox
// row (the gap) or its stored event.
class OutboxRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedOperator(store_, R"({"sync.gap.diagnose":true,"sync.gap.resolve":true})");
    // SetUp writes to the store without going through the service, so it puts the transaction mark
    // into the context itself; TearDown fails on writes recorded outside a transaction.
    const Context tx_ctx = Context::Background().WithValue(InMemoryTx{});
    epoch_ = idgen::SequenceGenerator(0x900).NewID();
    // The producer is registered under epoch_ before the write. The event then gets sequence 1 in
    // that epoch, which is the key Command() asks for.
    ASSERT_TRUE(store_.EnsureEdgeSyncProducer(tx_ctx, kNode, epoch_, "2026-01-01T00:00:00Z").has_value());
    OutboxWrite write;
    write.Meta = testkit::SiteTestOperator();
    write.Meta.CommandID = "cmd-line-1";
    write.RestaurantID = kRestaurant;
    write.AggregateType = "Order";
    write.AggregateID = "o-1";
    write.EventType = "OrderLineAdded";
    // The note holds &, < and >, which some JSON writers escape. A rebuild that encoded them in
    // another way would show up in the byte comparison.
    write.Payload = EncodePayload(LinePayload{"o-1", "no onions & <extra> cheese"});
    LogCapture quiet;
    ASSERT_TRUE(WriteOutbox(tx_ctx, store_, ids_, clock_, write).has_value());
    // This is a copy, so it stays intact when a test clears the outbox or edits the row in the
    // store.
    original_ = store_.state.outbox.at(0);
    // The rebuild runs one hour after the original write, at 13:00:00.25, so a creation time taken
    // from the clock can be told from one copied out of the event.
    clock_.Set(kT0 + 1h);
  }
  // Runs after each test of the fixture, so a service call that writes outside a transaction fails
  // the test even where the test body does not look for it.
  void TearDown() override { EXPECT_TRUE(store_.writes_outside_tx.empty()); }

  // Returns a reference into the store, so edits made through it are what the service reads next.
  // at() throws if the event is gone.
  exchange::LocalEvent& Event() { return store_.state.events.at(0); }

  // Builds a valid request for the one stored event; tests then spoil a single part of it. The
  // default reason is long enough to pass the length check of 8 to 500 characters.
  EventRecoveryCommand Command(std::string reason = "cloud reported a gap") const {
    EventRecoveryCommand cmd;
    // Assigns just the CommandMeta part of the command. CommandID belongs to that part, so it has
    // to be set afterwards or this line would overwrite it.
    static_cast<CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = kRecoveryID;
    cmd.ProducerID = kNode;
    cmd.ProducerEpochID = epoch_;
    cmd.ProducerSequence = 1;
    cmd.Reason = std::move(reason);
    return cmd;
  }

  // The row with the id and times of the original, as JSON: the comparison covers every field.
  static std::string Comparable(exchange::OutboxMessage row, const exchange::OutboxMessage& like) {
    // row was passed by value, so levelling these three fields does not touch the stored row. The
    // creation time and the id are checked separately by the caller.
    row.ID = like.ID;
    row.CreatedAt = like.CreatedAt;
    row.UpdatedAt = like.UpdatedAt;
    return json::EncodeText(row);
  }

  LogCapture quiet_;  // the records of a test that does not look at them
  MemoryStore store_;
  // tx_ and service_ borrow the members declared above them. Members are built in this order and
  // destroyed in reverse, so moving store_ or clock_ below service_ would leave it with references
  // to objects not yet built.
  MemoryTx tx_{store_};
  idgen::SequenceGenerator ids_;
  clock::FixedClock clock_{kT0};
  OutboxService service_{{.Repo = Borrowed(store_), .TX = Borrowed(tx_), .Clock = Borrowed(clock_)},
                         SiteTestSessions(Borrowed(clock_))};
  std::string epoch_;
  exchange::OutboxMessage original_;
  Context ctx_ = Context::Background();
};

TEST_F(OutboxRecoveryTest, RebuildsTheMissingRowByteForByte) {
  // Removing the row while the event stays is the gap that the rebuild has to close.
  store_.state.outbox.clear();
  LogCapture log;
  // The blanks around the reason must be gone from the audit row, which is checked against the
  // trimmed text below.
  auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command("  cloud reported a gap  "));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "reconstructed");
  // A rebuilt row takes the command id as its own id, so the answer, the row and the audit all
  // carry kRecoveryID.
  EXPECT_EQ(result->OutboxID, kRecoveryID);
  EXPECT_EQ(result->CommandID, kRecoveryID);
  EXPECT_EQ(result->EventID, original_.EventID);
  EXPECT_EQ(result->ProducerSequence, 1);
  EXPECT_EQ(result->Status, "pending");
  EXPECT_EQ(result->RecoveredFrom, "local_event_log");

  ASSERT_EQ(store_.state.outbox.size(), 1u);
  const exchange::OutboxMessage& rebuilt = store_.state.outbox[0];
  EXPECT_EQ(rebuilt.ID, kRecoveryID);
  // The row takes the stored event text as it is, not a fresh encoding of its fields.
  EXPECT_EQ(rebuilt.PayloadJSON, Event().PayloadJSON);
  EXPECT_EQ(rebuilt.CreatedAt, kT0 + 1h);
  // With id and times levelled, the remaining fields must encode to the same text as the row first
  // written.
  EXPECT_EQ(Comparable(rebuilt, original_), json::EncodeText(original_));

  ASSERT_EQ(store_.state.audits.size(), 1u);
  const exchange::OutboxRecoveryAudit& audit = store_.state.audits[0];
  EXPECT_EQ(audit.CommandID, kRecoveryID);
  EXPECT_EQ(audit.OutboxID, kRecoveryID);
  EXPECT_EQ(audit.EventID, original_.EventID);
  EXPECT_EQ(audit.NodeDeviceID, kNode);
  EXPECT_EQ(audit.RestaurantID, kRestaurant);
  EXPECT_EQ(audit.ActorEmployeeID, "emp-1");
  EXPECT_EQ(audit.SessionID, "sess-1");
  EXPECT_EQ(audit.Reason, "cloud reported a gap");
  EXPECT_EQ(audit.Result, "reconstructed");

  auto done = log.One("outbox reconstruction completed");
  EXPECT_EQ(done["level"], "INFO");
  EXPECT_EQ(done["result"], "reconstructed");
  EXPECT_EQ(done["outbox_id"], kRecoveryID);
  EXPECT_EQ(log.One("outbox reconstruction requested")["reason_provided"], true);
}

TEST_F(OutboxRecoveryTest, ReplayIsAnsweredFromTheAuditAndABoundIdRefusesAnotherRequest) {
  store_.state.outbox.clear();
  auto first = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const MemoryStore::State after_first = store_.state;
  // Clearing the call list here leaves only the calls of the replay and not the two creations made
  // by the first request.
  store_.calls.clear();

  // The clock moves on so that a replay which worked out its answer anew from the current time
  // could not pass for the recorded one.
  clock_.Advance(5min);
  auto again = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The whole answer is compared as text. The row is present by now, so a service that ran the
  // request again would find it and say already_present instead of reconstructed.
  EXPECT_EQ(json::EncodeText(*again), json::EncodeText(*first));
  EXPECT_EQ(store_.state.outbox.size(), after_first.outbox.size());
  EXPECT_EQ(store_.state.audits.size(), 1u);
  for (const std::string& call : store_.calls) {
    EXPECT_NE(call, "CreateOutboxMessage");
    EXPECT_NE(call, "CreateOutboxRecoveryAudit");
  }

  // Same command id, other reason: the id is bound to the content of the first request, so this
  // must be a conflict and not the recorded answer.
  auto other = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command("another reason entirely"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "domain invariant violation: outbox recovery command_id is already bound to another request");
  EXPECT_EQ(httpx::ClassifyError(other.error()).second.Code, "OUTBOX_RECOVERY_CONFLICT");
}

TEST_F(OutboxRecoveryTest, AnEquivalentRowIsAlreadyPresentAndStillAudited) {
  store_.Row(original_.ID)->Status = "failed";  // status, attempts and times do not matter
  // A row that has been through four attempts is still the row of this event, since delivery
  // progress is not part of the comparison.
  store_.Row(original_.ID)->Attempts = 4;
  auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "already_present");
  // The answer names the row that was found, unlike a rebuild, where the outbox id equals the
  // command id.
  EXPECT_EQ(result->OutboxID, original_.ID);
  EXPECT_EQ(store_.state.outbox.size(), 1u);
  ASSERT_EQ(store_.state.audits.size(), 1u);
  EXPECT_EQ(store_.state.audits[0].Result, "already_present");
  EXPECT_EQ(store_.state.audits[0].OutboxID, original_.ID);
}

TEST_F(OutboxRecoveryTest, ADifferingRowIsAConflict) {
  struct Case {
    const char* name;
    // Applied to the stored row itself. The first case adds one blank after a colon: the JSON
    // means the same, yet it is a conflict, because the payload text is compared byte for byte.
    std::function<void(exchange::OutboxMessage&)> change;
    const char* message;
  } cases[] = {
      {"payload JSON with other spacing",
       [](exchange::OutboxMessage& r) { r.PayloadJSON = Replace(r.PayloadJSON, "\"version\":", "\"version\": "); },
       "domain invariant violation: conflicting outbox row for producer sequence"},
      {"another origin", [](exchange::OutboxMessage& r) { r.Origin = "cloud_sync"; },
       "domain invariant violation: conflicting outbox row for producer sequence"},
      {"a client device where the event has one other",
       [](exchange::OutboxMessage& r) { r.ClientDeviceID = "pos-2"; },
       "domain invariant violation: conflicting outbox row for producer sequence"},
      {"the event id under another producer sequence",
       [](exchange::OutboxMessage& r) {
         // With the sequence moved from 1 to 9, a search by producer sequence no longer meets this
         // row, but one by event id does. That is why this case expects the other message.
         r.ProducerSequence = 9;
         r.SequenceNo = 9;
       },
       "domain invariant violation: conflicting outbox row for event_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full state is saved before the change and restored at the end, so the next case starts
    // from an unaltered row. A failed ASSERT leaves the whole test, not just the case.
    const MemoryStore::State before = store_.state;
    c.change(*store_.Row(original_.ID));
    auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    auto [http, body] = httpx::ClassifyError(result.error());
    EXPECT_EQ(http, 409);
    EXPECT_EQ(body.Code, "OUTBOX_RECOVERY_CONFLICT");
    // A conflict leaves no audit row, so the command id is not bound by the refused attempt.
    EXPECT_TRUE(store_.state.audits.empty());
    store_.state = before;
  }
}

TEST_F(OutboxRecoveryTest, TheStoredEventMustProveIntact) {
  struct Case {
    const char* name;
    // Edits the stored event, not the command. Moving OccurredAt by one nanosecond is enough to be
    // refused, so times are compared in full. Changing "no onions" to "no garlic" leaves the
    // recorded hash as it was, and the hash check must notice.
    std::function<void(exchange::LocalEvent&)> change;
    int status;
    const char* message;
  } cases[] = {
      {"event of another restaurant", [](exchange::LocalEvent& e) { e.RestaurantID = "rest-2"; }, 404,
       "not found: local event"},
      {"event of another producer on this node",
       [](exchange::LocalEvent& e) {
         // The loop copies this value into the command, so the request and the event agree on the
         // producer and the refusal cannot come from a plain mismatch between them.
         e.ProducerID = "node-x";
       },
       404, "not found"},
      {"envelope version", [](exchange::LocalEvent& e) { e.EnvelopeVersion = std::string("2"); }, 409,
       "domain invariant violation: local event envelope metadata is invalid"},
      {"event id not a UUIDv7", [](exchange::LocalEvent& e) { e.EventID = "ev-1"; }, 409,
       "domain invariant violation: local event envelope metadata is invalid"},
      {"one extra member",
       [](exchange::LocalEvent& e) { e.PayloadJSON = Replace(e.PayloadJSON, "{\"version\"", "{\"extra\":1,\"version\""); },
       409, "domain invariant violation: local event envelope is invalid"},
      {"a second JSON value", [](exchange::LocalEvent& e) { e.PayloadJSON += " {}"; }, 409,
       "domain invariant violation: local event envelope contains trailing data"},
      {"a row field the envelope does not say", [](exchange::LocalEvent& e) { e.AggregateID = "o-2"; }, 409,
       "domain invariant violation: local event aggregate_id does not match the stored envelope"},
      {"occurred at another instant", [](exchange::LocalEvent& e) { e.OccurredAt += 1ns; }, 409,
       "domain invariant violation: local event occurred_at does not match the stored envelope"},
      {"payload of another origin",
       [](exchange::LocalEvent& e) {
         e.PayloadJSON = Replace(e.PayloadJSON, "\"origin\":\"edge_device\"", "\"origin\":\"system_seed\"");
       },
       409, "domain invariant violation: local event is not an admissible Edge-to-Cloud envelope"},
      {"payload changed after hashing",
       [](exchange::LocalEvent& e) { e.PayloadJSON = Replace(e.PayloadJSON, "no onions", "no garlic"); }, 409,
       "domain invariant violation: local event payload hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryStore::State before = store_.state;
    // Without a row in the way, the outcome depends on the event alone.
    store_.state.outbox.clear();
    c.change(Event());
    EventRecoveryCommand cmd = Command();
    cmd.ProducerID = Event().ProducerID;
    auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, cmd);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(httpx::ClassifyError(result.error()).first, c.status);
    // A refused event must leave neither a row nor an audit behind, even though the gap is still
    // open.
    EXPECT_TRUE(store_.state.outbox.empty());
    EXPECT_TRUE(store_.state.audits.empty());
    store_.state = before;
  }
}

TEST_F(OutboxRecoveryTest, InsignificantSpacingInTheStoredPayloadStillProves) {
  store_.state.outbox.clear();
  // Adds blanks and a line break inside the payload object. The proof must still hold, so the hash
  // cannot depend on spacing between JSON tokens.
  Event().PayloadJSON = Replace(Event().PayloadJSON, "\"payload\":{\"origin\":", "\"payload\": {\n  \"origin\" : ");
  Event().PayloadSHA256Hex = ToUpperASCII(Event().PayloadSHA256Hex);
  // The envelope repeats the hash, so it has to change along with the event field or the two would
  // disagree. The search text comes from original_ because the event field is already in upper
  // case by now.
  Event().PayloadJSON =
      Replace(Event().PayloadJSON, original_.PayloadSHA256Hex, Event().PayloadSHA256Hex);  // letter case only
  auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, Command());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The odd spacing and the upper-case hash are carried into the row unchanged; the rebuild does
  // not tidy the text.
  EXPECT_EQ(store_.state.outbox.at(0).PayloadJSON, Event().PayloadJSON);
}

TEST_F(OutboxRecoveryTest, RebuildInputChecks) {
  struct Case {
    const char* name;
    std::function<void(EventRecoveryCommand&)> change;
    // Zero stands for acceptance. The lengths show how a reason is measured: " sevenCh " has nine
    // characters but seven after trimming and is refused; 300 Cyrillic letters take 600 bytes and
    // are accepted, so the limit of 500 counts characters.
    int status;
    const char* message;  // empty: accepted
  } cases[] = {
      {"reason of seven characters", [](EventRecoveryCommand& c) { c.Reason = " sevenCh "; }, 400,
       "invalid domain operation: reason must contain 8-500 safe characters"},
      {"reason with a line break", [](EventRecoveryCommand& c) { c.Reason = "cloud gap\nreported"; }, 400,
       "invalid domain operation: reason must contain 8-500 safe characters"},
      {"reason of 501 letters", [](EventRecoveryCommand& c) { c.Reason = Repeat("д", 501); }, 400,
       "invalid domain operation: reason must contain 8-500 safe characters"},
      {"reason of 300 Cyrillic letters", [](EventRecoveryCommand& c) { c.Reason = Repeat("ж", 300); }, 0, ""},
      {"command id of UUID version 4",
       [](EventRecoveryCommand& c) { c.CommandID = "0190c3a4-7e3b-4c41-9c1d-0a1b2c3d4e5f"; }, 400,
       "invalid domain operation: command_id and producer_epoch_id must be UUIDv7"},
      {"command id with blanks around it", [](EventRecoveryCommand& c) { c.CommandID = std::string(" ") + kRecoveryID + " "; },
       0, ""},
      {"no command id", [](EventRecoveryCommand& c) { c.CommandID = std::string(" "); }, 400,
       "invalid domain operation: command_id, producer_id, producer_epoch_id and producer_sequence are required"},
      {"no sequence", [](EventRecoveryCommand& c) { c.ProducerSequence = 0; }, 400,
       "invalid domain operation: command_id, producer_id, producer_epoch_id and producer_sequence are required"},
      {"a cloud command carries no operator", [](EventRecoveryCommand& c) { c.Origin = "cloud_sync"; }, 403,
       "forbidden: operator session is required"},
      {"no permission to resolve",
       [](EventRecoveryCommand& c) {
         // Session and employee change together, because sess-2 is set up below as belonging to
         // emp-2.
         c.SessionID = "sess-2";
         c.ActorEmployeeID = "emp-2";
       },
       403,
       "forbidden: permission sync.gap.resolve is required"},
  };
  // The second operator is a copy of the first with its own session, employee and role. The role
  // differs in lacking sync.gap.resolve, so the refusal comes from that permission and not from a
  // broken session.
  auth::AuthSession diagnose_only = store_.state.sessions["sess-1"];
  diagnose_only.ID = "sess-2";
  diagnose_only.EmployeeID = "emp-2";
  store_.state.sessions["sess-2"] = diagnose_only;
  store_.state.employees["emp-2"] = store_.state.employees["emp-1"];
  store_.state.employees["emp-2"].ID = "emp-2";
  store_.state.employees["emp-2"].RoleID = "role-2";
  store_.state.roles["role-2"] = store_.state.roles["role-1"];
  store_.state.roles["role-2"].PermissionsJSON = R"({"sync.gap.diagnose":true})";

  // Cleared before the loop takes its copies, so restoring a copy brings the gap back and accepted
  // cases have a row to rebuild.
  store_.state.outbox.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryStore::State before = store_.state;
    EventRecoveryCommand cmd = Command();
    c.change(cmd);
    // A new capture for each case keeps records of earlier cases out of the search below.
    LogCapture log;
    auto result = service_.ReconstructOutboxBySequenceAsOperator(ctx_, cmd);
    if (c.status == 0) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(httpx::ClassifyError(result.error()).first, c.status);
      // Bad input (400) and a missing right (403) are logged under different messages, though both
      // carry the result "rejected".
      const char* audited = c.status == 400 ? "outbox reconstruction rejected" : "outbox reconstruction denied";
      EXPECT_EQ(log.One(audited)["result"], "rejected");
    }
    store_.state = before;
  }
  // Counted over all the cases: no refusal here may get as far as a transaction that then has to
  // be undone.
  EXPECT_EQ(tx_.rolled_back, 0);
}

TEST_F(OutboxRecoveryTest, Lookup) {
  auto found = service_.LookupLocalEventBySequenceAsOperator(ctx_, Command());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->EventID, Event().EventID);
  // This is the id of the command that wrote the event, not the recovery id sent with the lookup.
  EXPECT_EQ(found->CommandID, "cmd-line-1");
  EXPECT_EQ(found->EventType, "OrderLineAdded");
  EXPECT_EQ(found->EnvelopeJSON, Event().PayloadJSON);
  EXPECT_EQ(found->PayloadSHA256Hex, Event().PayloadSHA256Hex);
  EXPECT_EQ(found->RecoveredFrom, "local_event_log");
  // The lookup is a plain read and opens no transaction, which is also why the loop below does not
  // save and restore the state.
  EXPECT_EQ(tx_.begun, 0);

  struct Case {
    const char* name;
    std::function<void(EventRecoveryCommand&)> change;
    int status;
    const char* code;
  } cases[] = {
      {"another node's sequence is missing", [](EventRecoveryCommand& c) { c.ProducerID = "node-x"; }, 404,
       "NOT_FOUND"},
      {"a cloud command passes the session check but has no operator",
       [](EventRecoveryCommand& c) {
         c.Origin = "cloud_sync";
         c.SessionID = "";
       },
       403, "FORBIDDEN"},
      {"a missing producer field is refused first",
       [](EventRecoveryCommand& c) {
         // The command breaks two rules at once. The cloud origin alone would give 403, so the
         // expected 400 fixes the order: required fields are checked before the operator.
         c.Origin = "cloud_sync";
         c.ProducerEpochID = " ";
       },
       400, "VALIDATION_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecoveryCommand cmd = Command();
    c.change(cmd);
    auto result = service_.LookupLocalEventBySequenceAsOperator(ctx_, cmd);
    ASSERT_FALSE(result.has_value());
    auto [http, body] = httpx::ClassifyError(result.error());
    EXPECT_EQ(http, c.status);
    EXPECT_EQ(body.Code, c.code);
  }
}

TEST_F(OutboxRecoveryTest, RetryBySequence) {
  struct Case {
    const char* status;
    // Number of rows put back in the queue. Failed and suspended rows go back to pending and count
    // as 1; rows that are pending, processing or sent stay as they are, and the call still
    // succeeds with 0.
    std::int64_t retried;
  } cases[] = {{"failed", 1}, {"suspended", 1}, {"pending", 0}, {"processing", 0}, {"sent", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Refers to the row in the store, so each case overwrites the status left by the one before
    // and no restore is needed.
    exchange::OutboxMessage& row = *store_.Row(original_.ID);
    row.Status = c.status;
    // A high attempt count must not keep an operator from retrying the row.
    row.Attempts = 21;
    LogCapture log;
    EventRecoveryCommand cmd = Command();
    // Blanks around the producer id are ignored when the row is looked up.
    cmd.ProducerID = std::string(" ") + kNode + " ";
    auto retried = service_.RetryOutboxBySequenceAsOperator(ctx_, cmd);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(*retried, c.retried);
    EXPECT_EQ(store_.Row(original_.ID)->Status, c.retried ? "pending" : c.status);
    EXPECT_EQ(log.One("outbox recovery retry completed")["retried_count"], c.retried);
  }
  EXPECT_TRUE(store_.state.audits.empty());  // the retry leaves no recovery audit row
}

TEST_F(OutboxRecoveryTest, RetryBySequenceNeedsAnOperator) {
  // A failed row is one that a permitted retry would move to pending, so finding it still failed
  // at the end shows that no refused command took effect.
  store_.Row(original_.ID)->Status = "failed";
  struct Case {
    const char* name;
    std::function<void(EventRecoveryCommand&)> change;
    const char* code;
    // Refusals over origin or session are logged as denied and a blank reason as rejected, the
    // same split as for the rebuild.
    const char* audited_as;
  } cases[] = {
      {"cloud command", [](EventRecoveryCommand& c) { c.Origin = "cloud_sync"; }, "FORBIDDEN",
       "outbox recovery retry denied"},
      {"seed command", [](EventRecoveryCommand& c) { c.Origin = "system_seed"; }, "FORBIDDEN",
       "outbox recovery retry denied"},
      {"no session", [](EventRecoveryCommand& c) { c.SessionID = ""; }, "SESSION_REQUIRED",
       "outbox recovery retry denied"},
      {"no reason", [](EventRecoveryCommand& c) { c.Reason = "  "; }, "VALIDATION_FAILED",
       "outbox recovery retry rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecoveryCommand cmd = Command();
    c.change(cmd);
    LogCapture log;
    auto retried = service_.RetryOutboxBySequenceAsOperator(ctx_, cmd);
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(httpx::ClassifyError(retried.error()).second.Code, c.code);
    EXPECT_EQ(log.One(c.audited_as)["result"], "rejected");
  }
  EXPECT_EQ(store_.Row(original_.ID)->Status, "failed");
  // All four commands are turned away before a transaction is opened.
  EXPECT_EQ(tx_.begun, 0);
}

// The fields taken over from CommandMeta are read from the same JSON object as the producer
// fields, not from a nested one.
TEST(EventRecoveryCommandJSON, MetadataMembersSitAtTheTopLevel) {
  auto cmd = json::DecodeText<EventRecoveryCommand>(
      R"({"command_id":"c1","node_device_id":"n1","client_device_id":"p1","actor_employee_id":"e1",)"
      R"("session_id":"s1","origin":"edge_device","producer_id":"n1","producer_epoch_id":"ep",)"
      R"("producer_sequence":9007199254740993,"reason":"cloud gap"})");
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  EXPECT_EQ(cmd->CommandID, "c1");
  EXPECT_EQ(cmd->SessionID, "s1");
  // The value is 2^53 + 1, which a double cannot hold; a decoder that went through floating point
  // would give 9007199254740992.
  EXPECT_EQ(cmd->ProducerSequence, 9007199254740993);
  EXPECT_EQ(cmd->Reason, "cloud gap");
  // The command names its node as node_device_id. An object with just device_id must fail to
  // decode and not yield a command with empty fields.
  EXPECT_FALSE(json::DecodeText<EventRecoveryCommand>(R"({"device_id":"n1"})").has_value());
}

}  // namespace norva::shared::outbox_recovery_test
