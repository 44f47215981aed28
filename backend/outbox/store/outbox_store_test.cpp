/*
 * Exercises the outbox repository against a migrated SQLite database: producer numbering, outbox
 * rows, the sender's lease, settling and retrying, the recovery audit and the local event journal.
 * GoogleTest builds a new fixture for each test, which seeds a site and then makes its rows with
 * small builders that give an acceptable record; a test changes the one field it is about. Calls
 * go through the repository, and what it cannot show (NULL columns, trigger texts, odd timestamps,
 * query plans) is reached by SQL on the same database. Order matters within a test, because
 * claims, settlements and allocated numbers change what the next call sees. Times are passed in as
 * text, so nearly all expectations are exact; the exceptions are the two age checks, which depend
 * on the real clock.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/outbox/store/local_event_page_sql.h"
#include "backend/outbox/store/repository.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::outbox::store::outbox_store_test {

using namespace testkit;
using domainerror::kErrDuplicateResource;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;
using exchange::LocalEvent;
using exchange::OutboxMessage;

constexpr char kEpoch[] = "epoch-1";
// One hour after the creation time that EdgeRow gives, so a row whose UpdatedAt equals this value
// was touched by the call under test and not just left as built.
constexpr char kNow[] = "2024-05-01T12:00:00Z";
// Compared whole with the error message, so a change to the trigger's wording in the schema has to
// be repeated here.
constexpr char kTriggerText[] = "edge_to_cloud outbox requires one producer tuple and matching sequence";
// Exactly 64 hex digits, the length the store accepts for a payload hash; the refusal cases use 63
// digits, or 64 characters with one that is not hex.
const std::string kHash(64, 'a');

// Unwraps the parse result directly, so the text must be a valid RFC 3339 time. Texts that do not
// parse cannot pass through here; the journal tests insert those by SQL.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// An edge-to-cloud row of this node, due now.
OutboxMessage EdgeRow(std::string id, std::int64_t producer_sequence, std::string producer = kNode,
                      std::string epoch = kEpoch) {
  // SequenceNo, SyncDirection and NodeDeviceID stay at their defaults, because the store fills
  // them in on create and writes them back into the caller's record. EventID derives from the id,
  // so two rows with different ids do not collide on the unique event id; the caller has to keep
  // the producer sequence distinct within one producer and epoch.
  OutboxMessage m;
  m.ID = id;
  m.EventID = "ev-" + id;
  m.CommandID = "cmd-" + id;
  m.ProducerID = std::move(producer);
  m.ProducerEpochID = std::move(epoch);
  m.ProducerSequence = producer_sequence;
  m.PayloadSHA256Hex = kHash;
  m.Origin = exchange::kOriginEdgeDevice;
  m.RestaurantID = kRestaurant;
  m.DeviceID = kNode;
  m.AggregateType = "Order";
  m.AggregateID = "order-1";
  m.CommandType = "OrderCreated";
  m.PayloadJSON = R"({"version":"1"})";
  m.Status = exchange::kOutboxPending;
  m.CreatedAt = m.UpdatedAt = At("2024-05-01T11:00:00Z");
  return m;
}

// Starts from an edge row and takes away the producer tuple and the hash, which other directions
// do not need. With this command and aggregate type the store fills in the local-only direction.
// The producer sequence 0 is stored as NULL and reads back as 0.
OutboxMessage LocalRow(std::string id) {
  OutboxMessage m = EdgeRow(std::move(id), 0, "", "");
  m.PayloadSHA256Hex.clear();
  m.CommandType = "TicketReprinted";
  m.AggregateType = "Ticket";
  return m;
}

// Has no producer tuple, actor or session, which the journal accepts as absent. The id also gives
// the event id, which must be unique, and the one time is used for both timestamps; lists order by
// CreatedAt.
LocalEvent Event(std::string id, std::string_view created_at) {
  LocalEvent e;
  e.ID = id;
  e.EventID = "ev-" + id;
  e.CommandID = "cmd-" + id;
  e.EnvelopeVersion = "1";
  e.EventType = "OrderCreated";
  e.AggregateType = "Order";
  e.AggregateID = "order-1";
  e.RestaurantID = kRestaurant;
  e.DeviceID = kNode;
  e.PayloadJSON = "{}";
  e.OccurredAt = At(created_at);
  e.CreatedAt = At(created_at);
  return e;
}

// Holds one database, one repository on it and a context without a transaction. The helpers wrap
// the calls that many tests repeat; a test that needs the record as the store filled it in, or the
// error itself, calls the repository directly.
class OutboxStoreTest : public ::testing::Test {
 protected:
  // Runs before each test body. The seeded rows are what kEmployee and kSession refer to: a row
  // naming an unknown session or employee is refused, so tests that set those fields depend on
  // this.
  void SetUp() override { fixture_.SeedSite(); }

  // Takes the message by value, so the numbers the store fills in do not reach the caller. A fatal
  // assertion in here leaves just this helper, not the test, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE when later steps need the row.
  void Create(OutboxMessage m) {
    Status s = repo_->CreateOutboxMessage(ctx_, m);
    ASSERT_TRUE(s.has_value()) << m.ID << ": " << s.error().message();
  }
  // Returns ids in the order the store gives them. A claim changes the rows: they become
  // processing and are not handed out again until released or reclaimed, even to the same owner,
  // so repeated calls in one test return different rows.
  std::vector<std::string> ClaimIDs(int limit, std::string_view owner, std::string_view now) {
    auto claimed = repo_->ClaimPendingOutbox(ctx_, limit, owner, now);
    EXPECT_TRUE(claimed.has_value()) << claimed.error().message();
    std::vector<std::string> ids;
    // After a failed claim this walks an empty list; the failure is already recorded above, and
    // the caller then sees an empty result.
    for (const auto& m : claimed.value_or(std::vector<OutboxMessage>{})) ids.push_back(m.ID);
    return ids;
  }
  // For rows that must exist, since the result is unwrapped without a check. Lookups expected to
  // find nothing call the repository and test the error kind.
  OutboxMessage Get(std::string_view id) { return repo_->GetOutboxByID(ctx_, id).value(); }
  // The journal's newest page (of one event type, or of all for an empty one) by sorting every row by
  // instant and id: what the page read through the indexes must give.
  std::vector<std::string> WholeJournalPage(int limit, const std::string& type) {
    std::vector<std::string> out;
    // The type is bound twice: when it is empty the first condition holds for every row, otherwise
    // the second one picks the type. Ordering goes through norva_instant and not the stored text,
    // because two texts can name one instant and text order can differ from time order.
    auto rows = fixture_.db()->QueryContext(
        ctx_,
        "SELECT id FROM local_event_log WHERE ? = '' OR event_type = ? "
        "ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ?",
        {type, type, limit});
    EXPECT_TRUE(rows.has_value());
    while (rows->Next()) {
      std::string id;
      EXPECT_TRUE(rows->Scan(id));
      out.push_back(id);
    }
    rows->Close();
    return out;
  }

  // Declared before repo_, whose initializer calls fixture_.db(). Members are built in declaration
  // order and destroyed in reverse, so the database outlives the fixture's own hold on the
  // repository.
  MigratedDb fixture_;
  std::shared_ptr<Repository> repo_ = NewRepository(fixture_.db());
  // Calls with this context run outside any transaction of the test. Inside WithinTx the context
  // handed to the callback must be used instead, or the statement would not join that transaction.
  Context ctx_ = Context::Background();
};

// ---------------------------------------------------------------------------------------------
// Producer sequence

TEST_F(OutboxStoreTest, ProducerIsMadeOnceAndCountsFromOne) {
  // Allocation does not create a producer on demand; before the first ensure call it reports not
  // found.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->AllocateEdgeSyncSequence(ctx_, kNode, kNow)), kErrNotFound));

  // Ids are trimmed on both paths, so the padded text here and the padded text in the allocation
  // below must reach the same row, and the results come back without the spaces.
  ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, " node-1 ", " epoch-1 ", kNow));
  auto first = repo_->AllocateEdgeSyncSequence(ctx_, " node-1 ", "2024-05-01T12:00:01Z");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->ProducerID, kNode);
  EXPECT_EQ(first->ProducerEpochID, kEpoch);
  EXPECT_EQ(first->ProducerSequence, 1);

  // Pairing again with another epoch keeps the first epoch and the counter.
  ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-2", kNow));
  // Gives 2 and not 1: the second ensure call left the counter where the first allocation had put
  // it.
  auto second = repo_->AllocateEdgeSyncSequence(ctx_, kNode, "2024-05-01T12:00:02Z").value();
  EXPECT_EQ(second.ProducerEpochID, kEpoch);
  EXPECT_EQ(second.ProducerSequence, 2);
  // An allocation stamps the row with the time it is given, here the last one at 12:00:02.
  EXPECT_EQ(fixture_.NullableText("SELECT updated_at FROM edge_sync_producer"), "2024-05-01T12:00:02Z");

  // An unknown producer and a blank one are different refusals: node-2 is well formed but has no
  // row, while an id that is empty once trimmed is invalid before any row is looked for.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->AllocateEdgeSyncSequence(ctx_, "node-2", kNow)), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->AllocateEdgeSyncSequence(ctx_, "  ", kNow)), kErrInvalidDomainOperation));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_->EnsureEdgeSyncProducer(ctx_, "  ", kEpoch, kNow)), kErrInvalidDomainOperation));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_->EnsureEdgeSyncProducer(ctx_, "node-2", " ", kNow)), kErrInvalidDomainOperation));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_->EnsureEdgeSyncProducer(ctx_, "node-2", kEpoch, " ")), kErrInvalidDomainOperation));
  // The refused ensure calls must not have left a row for node-2, so the one producer made at the
  // start is still alone.
  EXPECT_EQ(fixture_.NullableText("SELECT CAST(COUNT(*) AS TEXT) FROM edge_sync_producer"), "1");
}

// The counter lives in the same database as the outbox, so allocating inside the command's
// transaction ties the two together. If the command fails, both the row and the advance of the
// counter are undone, and the next command gets the same number instead of leaving a gap.
TEST_F(OutboxStoreTest, RolledBackCommandGivesItsSequenceBack) {
  ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, kEpoch, kNow));
  sqlite::TxManager manager(fixture_.db());
  // Set from within the callback; staying at 0 would show that the allocation was never reached,
  // which the failed status alone cannot tell.
  std::int64_t inside = 0;
  Status failed = manager.WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    // NORVA_TRY leaves the callback with the error if the call fails. The calls use tx_ctx, since
    // that context is what carries the transaction.
    NORVA_TRY(auto a, repo_->AllocateEdgeSyncSequence(tx_ctx, kNode, kNow));
    inside = a.ProducerSequence;
    OutboxMessage m = EdgeRow("o-1", a.ProducerSequence);
    NORVA_TRY_VOID(repo_->CreateOutboxMessage(tx_ctx, m));
    // The statement joined the transaction: the row is visible inside it.
    NORVA_TRY(auto seen, repo_->CountOutbox(tx_ctx));
    EXPECT_EQ(seen, 1);
    // Returning an error is what makes the manager roll back; the row counted as 1 just above must
    // be gone once WithinTx returns.
    return Fail(Error::New("command failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(repo_->CountOutbox(ctx_).value(), 0);

  // Same allocation in a transaction that succeeds. It yields 1 again, the number the failed
  // command had held.
  auto again = manager.WithinTx(
      ctx_, [&](const Context& tx_ctx) { return repo_->AllocateEdgeSyncSequence(tx_ctx, kNode, kNow); });
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->ProducerSequence, 1);
}

// ---------------------------------------------------------------------------------------------
// Writing outbox rows

TEST_F(OutboxStoreTest, EdgeToCloudRowNeedsTupleAndHash) {
  // Pairs a record that breaks one rule with a name for the failure message. The cases share the
  // id "bad", which does not clash as long as none of them is stored.
  struct Case {
    std::string name;
    OutboxMessage m;
  };
  std::vector<Case> refused;
  {
    OutboxMessage m = EdgeRow("bad", 1);
    m.PayloadSHA256Hex = std::string(63, 'a');
    refused.push_back({"63 digits", m});
    // The length is right again at 64, so what refuses this one is the character g, which is not a
    // hex digit.
    m.PayloadSHA256Hex = std::string(63, 'a') + "g";
    refused.push_back({"a g", m});
    // Rebuilt from the helper so that the spoiled hash does not stay behind and hide what the next
    // field does. The later cases do the same.
    m = EdgeRow("bad", 1);
    m.ProducerID = "  ";
    refused.push_back({"blank producer", m});
    m = EdgeRow("bad", 1);
    m.ProducerEpochID = "";
    refused.push_back({"no epoch", m});
    // Zero stands for no producer sequence, so an edge-to-cloud row cannot be numbered from it;
    // counting starts at 1.
    m = EdgeRow("bad", 0);
    refused.push_back({"no producer sequence", m});
    m = LocalRow("bad");
    // For a local row 0 asks for the next number and a positive value is kept, which leaves
    // negative values to be refused.
    m.SequenceNo = -1;
    refused.push_back({"negative sequence", m});
  }
  for (auto& c : refused) {
    Status s = repo_->CreateOutboxMessage(ctx_, c.m);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation)) << c.name << ": " << s.error().message();
  }
  // A refusal must come without a trace: after six refused creates the table is still empty.
  EXPECT_EQ(repo_->CountOutbox(ctx_).value(), 0);

  OutboxMessage upper = EdgeRow("up", 7);
  // Hex digits may be upper or lower case, even mixed within one hash.
  upper.PayloadSHA256Hex = std::string(32, 'A') + std::string(32, 'f');
  upper.SequenceNo = 99;  // an edge-to-cloud row's number is its producer sequence
  ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, upper));
  // The store corrects the caller's record as well as the row: the 99 given is replaced by the
  // producer sequence 7, which is also what the table's trigger demands.
  EXPECT_EQ(upper.SequenceNo, 7);
  EXPECT_EQ(upper.SyncDirection, exchange::kDirectionEdgeToCloud);
  EXPECT_EQ(Get("up").SequenceNo, 7);
}

TEST_F(OutboxStoreTest, OtherDirectionsTakeTheNextNumber) {
  // SequenceNo is 0 here, which asks the store for the highest number in the table plus one. On an
  // empty table that is 1.
  OutboxMessage first = LocalRow("l-1");
  ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, first));
  EXPECT_EQ(first.SequenceNo, 1);
  EXPECT_EQ(first.SyncDirection, exchange::kDirectionLocalOnly);  // filled from the direction rules
  for (int i = 1; i <= 5; ++i) Create(EdgeRow("e-" + std::to_string(i), i));
  OutboxMessage later = LocalRow("l-2");
  ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, later));
  // The edge rows brought the highest number to 5, so the local row gets 6: the numbering looks at
  // rows of every direction together.
  EXPECT_EQ(later.SequenceNo, 6);
  // An edge row still takes its own producer sequence, 6, though l-2 already has that number. A
  // sequence number is therefore not unique across directions, and nothing should look a row up by
  // it alone.
  OutboxMessage next_edge = EdgeRow("e-6", 6);
  ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, next_edge));
  EXPECT_EQ(next_edge.SequenceNo, 6);

  // A given number is kept; the row stores its NULL columns as NULL.
  OutboxMessage numbered = LocalRow("l-3");
  numbered.SequenceNo = 40;
  // An empty node device id is filled from DeviceID, in the caller's record too.
  numbered.NodeDeviceID.clear();
  ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, numbered));
  EXPECT_EQ(numbered.SequenceNo, 40);
  EXPECT_EQ(numbered.NodeDeviceID, kNode);
  // NullableText answers "<null>" for SQL NULL, so these checks tell an absent value from an empty
  // text or a zero, which the read-back record would not.
  EXPECT_EQ(fixture_.NullableText("SELECT producer_id FROM \"pos_sync_outbox\" WHERE id = 'l-3'"), "<null>");
  EXPECT_EQ(fixture_.NullableText("SELECT producer_sequence FROM \"pos_sync_outbox\" WHERE id = 'l-3'"), "<null>");
  EXPECT_EQ(fixture_.NullableText("SELECT next_retry_at FROM \"pos_sync_outbox\" WHERE id = 'l-3'"), "<null>");
}

// The next number follows the highest in the table whatever state that row has reached.
TEST_F(OutboxStoreTest, TheNextNumberFollowsTheHighestRowInAnyState) {
  Create(LocalRow("first"));
  // Grows by 100 per round, so the new top row is above everything from earlier rounds. The round
  // before ends at 101 when this one sets 200, and the expected next number is then 201.
  std::int64_t top_number = 0;
  for (const char* status : {"pending", "processing", "sent", "failed", "suspended"}) {
    SCOPED_TRACE(status);
    OutboxMessage top = LocalRow(std::string("top-") + status);
    top_number += 100;
    top.SequenceNo = top_number;
    ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, top));
    // Puts the row straight into the state under test, without the store calls that would normally
    // lead there. Both lock columns are set for processing and are NULL for the other states,
    // since CASE without ELSE yields NULL.
    auto moved = fixture_.db()->ExecContext(
        ctx_,
        "UPDATE \"pos_sync_outbox\" SET status = ?1, locked_at = CASE WHEN ?1 = 'processing' THEN "
        "'2026-01-01T00:00:00Z' END, locked_by = CASE WHEN ?1 = 'processing' THEN 'sender' END WHERE id = ?2",
        {status, top.ID});
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    OutboxMessage next = LocalRow(std::string("next-") + status);
    ASSERT_TRUE(repo_->CreateOutboxMessage(ctx_, next));
    // If the search for the highest number left out one state, that round would continue from an
    // older row and fall short of the top number.
    EXPECT_EQ(next.SequenceNo, top_number + 1);
  }
}

TEST_F(OutboxStoreTest, TableRefusesWhatTheStoreWouldNot) {
  // Inserted directly, an edge-to-cloud row whose number is not its producer sequence is aborted.
  auto insert = fixture_.db()->ExecContext(
      ctx_,
      "INSERT INTO \"pos_sync_outbox\" (id, command_id, sequence_no, origin, device_id, node_device_id, "
      "aggregate_type, aggregate_id, command_type, sync_direction, payload_json, status, created_at, updated_at, "
      "producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex) VALUES ('x', 'c', 2, 'edge_device', "
      "'node-1', 'node-1', 'Order', 'o', 'OrderCreated', 'edge_to_cloud', '{}', 'pending', ?, ?, 'node-1', "
      "'epoch-1', 3, ?)",
      {kNow, kNow, kHash});
  // The row carries sequence_no 2 with producer_sequence 3. Going around the store shows that the
  // rule also holds in the table itself, for a writer that does not use the repository.
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message(), kTriggerText);

  // The same rule on an update of the tuple; the trigger's text passes the store unchanged.
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("e-1", 1)));
  // The stored row has 1 in both columns, so changing one of them alone breaks the match.
  auto update = fixture_.db()->ExecContext(ctx_, "UPDATE \"pos_sync_outbox\" SET sequence_no = 9 WHERE id = 'e-1'");
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(), kTriggerText);

  // Uniqueness and references become kinds.
  OutboxMessage same_event = EdgeRow("e-2", 2);
  // Id and producer tuple are new, so the event id is the one value that collides with e-1.
  same_event.EventID = "ev-e-1";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateOutboxMessage(ctx_, same_event)), kErrDuplicateResource));
  // Here it is the other way round: the event id is new, and the tuple of node, epoch and sequence
  // 1 is the one e-1 already holds.
  OutboxMessage same_tuple = EdgeRow("e-3", 1);
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateOutboxMessage(ctx_, same_tuple)), kErrDuplicateResource));
  OutboxMessage stranger = EdgeRow("e-4", 4);
  // A reference to a session that does not exist comes back as an invalid operation, not as not
  // found: the fault lies in the record being written.
  stranger.SessionID = "no-such-session";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateOutboxMessage(ctx_, stranger)), kErrInvalidDomainOperation));
  OutboxMessage bad_origin = LocalRow("l-1");
  bad_origin.Origin = "somewhere";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateOutboxMessage(ctx_, bad_origin)), kErrInvalidDomainOperation));
}

TEST_F(OutboxStoreTest, RowsReadBackAsWritten) {
  OutboxMessage m = EdgeRow("e-1", 1);
  m.ClientDeviceID = "pos-1";
  m.ActorEmployeeID = kEmployee;
  m.SessionID = kSession;
  // The quarter second must survive the trip through the stored text; a store that kept whole
  // seconds would fail the comparison below.
  m.NextRetryAt = At("2024-05-01T11:30:00.25Z");
  m.LastError = "earlier";
  ASSERT_NO_FATAL_FAILURE(Create(m));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("e-2", 2)));
  OutboxMessage repeat = LocalRow("l-1");
  // A command id may repeat across outbox rows, unlike an event id, so this create succeeds.
  repeat.CommandID = "cmd-e-2";
  ASSERT_NO_FATAL_FAILURE(Create(repeat));  // sequence 3, same command id as e-2

  OutboxMessage got = Get("e-1");
  EXPECT_EQ(got.EventID, "ev-e-1");
  EXPECT_EQ(got.ClientDeviceID, "pos-1");
  EXPECT_EQ(got.ActorEmployeeID, kEmployee);
  EXPECT_EQ(got.NextRetryAt, At("2024-05-01T11:30:00.25Z"));
  // A row that was never claimed has no lease, and its NULL lock columns read back as nullopt and
  // not as empty values.
  EXPECT_EQ(got.LockedAt, std::nullopt);
  EXPECT_EQ(got.LockedBy, std::nullopt);
  EXPECT_EQ(got.LastError, "earlier");
  EXPECT_EQ(got.CreatedAt, At("2024-05-01T11:00:00Z"));
  EXPECT_EQ(Get("l-1").ProducerSequence, 0);
  EXPECT_EQ(Get("l-1").EventID, "ev-l-1");

  // Two rows carry this command id, with sequence numbers 2 and 3; the lookup answers with e-2,
  // the lower one.
  EXPECT_EQ(repo_->GetOutboxByCommandID(ctx_, "cmd-e-2")->ID, "e-2");
  // Lookup by event id and by producer tuple trims its text arguments, so padded input finds the
  // row.
  EXPECT_EQ(repo_->GetOutboxByEventID(ctx_, " ev-e-2 ")->ID, "e-2");
  EXPECT_EQ(repo_->GetOutboxByProducerSequence(ctx_, " node-1", "epoch-1 ", 2)->ID, "e-2");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetOutboxByID(ctx_, "nope")), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetOutboxByCommandID(ctx_, "nope")), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetOutboxByProducerSequence(ctx_, kNode, kEpoch, 9)), kErrNotFound));

  // A limit of 0 does not mean no rows; all three come back, in ascending sequence order: e-1 with
  // 1, e-2 with 2 and l-1 with 3.
  auto all = repo_->ListOutbox(ctx_, 0).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "e-1");
  EXPECT_EQ(all[2].ID, "l-1");
  EXPECT_EQ(repo_->ListOutbox(ctx_, 2).value().size(), 2u);
  // A limit above the accepted range still gives a page. l-1 has another command type and is left
  // out, and the order is the reverse of ListOutbox.
  auto created = repo_->ListOutboxByCommandType(ctx_, "OrderCreated", 501).value();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].ID, "e-2");  // descending
  EXPECT_EQ(repo_->CountOutbox(ctx_).value(), 3);
}

// ---------------------------------------------------------------------------------------------
// The sender's lease

TEST_F(OutboxStoreTest, ClaimLimitOutsideRangeTakesAHundred) {
  // 120 rows are more than the fallback of 100, so a claim that fell back can be told from one
  // that took the whole queue. One transaction for the inserts spares a commit per row.
  sqlite::TxManager manager(fixture_.db());
  ASSERT_TRUE(manager.WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    for (int i = 1; i <= 120; ++i) {
      OutboxMessage m = EdgeRow("e-" + std::to_string(i), i);
      NORVA_TRY_VOID(repo_->CreateOutboxMessage(tx_ctx, m));
    }
    return Ok();
  }));
  // Zero, a negative number and 501 are outside 1..500. Each round releases what it claimed, so
  // the next one again starts from 120 pending rows.
  for (int limit : {0, -1, 501}) {
    EXPECT_EQ(ClaimIDs(limit, "sender", kNow).size(), 100u) << limit;
    EXPECT_EQ(repo_->ReleaseProcessingOutbox(ctx_, "sender", kNow).value(), 100) << limit;
  }
  // Nothing is released from here on: 7 rows stay leased, so the next claim, whose limit of 500 is
  // in range, finds the remaining 113.
  EXPECT_EQ(ClaimIDs(7, "sender", kNow).size(), 7u);
  EXPECT_EQ(ClaimIDs(500, "sender", kNow).size(), 113u);
}

TEST_F(OutboxStoreTest, ClaimTakesDueRowsComparingInstants) {
  // Makes one edge row with an optional retry time. Without one, NextRetryAt stays unset and the
  // row is due at any time.
  auto due = [&](std::string id, std::int64_t seq, std::optional<std::string> at) {
    OutboxMessage m = EdgeRow(std::move(id), seq);
    if (at) m.NextRetryAt = At(*at);
    ASSERT_NO_FATAL_FAILURE(Create(m));
  };
  ASSERT_NO_FATAL_FAILURE(due("r1", 1, "2024-05-01T12:00:00.5Z"));
  ASSERT_NO_FATAL_FAILURE(due("r2", 2, "2024-05-01T12:00:00.50001Z"));
  ASSERT_NO_FATAL_FAILURE(due("r3", 3, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(due("r4", 4, "2024-05-01T12:00:01Z"));
  ASSERT_NO_FATAL_FAILURE(due("r5", 5, "2024-05-01T12:00:00.7Z"));
  ASSERT_NO_FATAL_FAILURE(Create(LocalRow("l-1")));  // never claimed

  // The claims below move the clock forward over the same rows, and a claimed row does not come
  // back, so each expectation lists just what has become due since the last one. At .3 that is r3,
  // which has no retry time.
  EXPECT_EQ(ClaimIDs(10, "s", "2024-05-01T12:00:00.3Z"), std::vector<std::string>({"r3"}));
  // As text ".50001Z" sorts before ".5Z", but it is later: not due yet.
  EXPECT_EQ(ClaimIDs(10, "s", "2024-05-01T12:00:00.5Z"), std::vector<std::string>({"r1"}));
  // As text ".7Z" sorts after ".70001Z", but it is earlier: due.
  EXPECT_EQ(ClaimIDs(10, "s", "2024-05-01T12:00:00.70001Z"), std::vector<std::string>({"r2", "r5"}));
  // r4 is due at 12:00:01 and is the one edge row left, so a claim a tenth of a second earlier
  // gets nothing.
  EXPECT_TRUE(ClaimIDs(10, "s", "2024-05-01T12:00:00.9Z").empty());
  // A retry time equal to the given now counts as due, as it did for r1 at .5.
  EXPECT_EQ(ClaimIDs(10, "s", "2024-05-01T12:00:01Z"), std::vector<std::string>({"r4"}));

  OutboxMessage leased = Get("r4");
  EXPECT_EQ(leased.Status, exchange::kOutboxProcessing);
  EXPECT_EQ(leased.LockedBy, "s");
  // The lease time is the now passed to the claim, not the system clock. Reclaiming stale rows
  // later compares against this value.
  EXPECT_EQ(leased.LockedAt, At("2024-05-01T12:00:01Z"));
  // The local row had no retry time, so it would have been due in each claim above; its direction
  // alone keeps it out.
  EXPECT_EQ(Get("l-1").Status, exchange::kOutboxPending);
}

TEST_F(OutboxStoreTest, ClaimedRowsComeInProducerOrder) {
  // Inserted out of order; "p"/"z" before "pa"/"a" shows the separator between producer and epoch.
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pb-e1-1", 1, "p-b", "e1")));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pa-e2-1", 1, "p-a", "e2")));
  // Sequence 10 is inserted before 2 and 1 of the same producer and epoch. Compared as text "10"
  // would sort before "2"; the expected order is numeric.
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pa-e1-10", 10, "p-a", "e1")));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pa-e1-2", 2, "p-a", "e1")));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pa-e1-1", 1, "p-a", "e1")));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pa-a-1", 1, "pa", "a")));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("p-z-1", 1, "p", "z")));
  // Order is by producer, then epoch, then sequence. The hyphen sorts before letters, so the
  // producers run "p", "p-a", "p-b", "pa". The row ids shorten the names: "pa-e1-1" belongs to
  // producer "p-a", while "pa-a-1" belongs to "pa" and so comes last.
  EXPECT_EQ(ClaimIDs(100, "s", kNow),
            std::vector<std::string>({"p-z-1", "pa-e1-1", "pa-e1-2", "pa-e1-10", "pa-e2-1", "pb-e1-1", "pa-a-1"}));
}

TEST_F(OutboxStoreTest, ReleaseByOwnerAndReclaimByCutOff) {
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("a-1", 1)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("b-1", 2)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("c-1", 3)));
  // Each claim takes one row, the lowest sequence still pending, so A holds a-1, B holds b-1 and C
  // holds c-1, with three different lease times.
  ASSERT_EQ(repo_->ClaimPendingOutbox(ctx_, 1, "A", "2024-05-01T12:00:00.5Z")->size(), 1u);
  ASSERT_EQ(repo_->ClaimPendingOutbox(ctx_, 1, "B", "2024-05-01T12:00:00.7Z")->size(), 1u);
  ASSERT_EQ(repo_->ClaimPendingOutbox(ctx_, 1, "C", "2024-05-01T12:00:02Z")->size(), 1u);

  // Release goes by owner and ignores how old the lease is, so B's and C's rows stay leased.
  EXPECT_EQ(repo_->ReleaseProcessingOutbox(ctx_, "A", "2024-05-01T12:00:03Z").value(), 1);
  EXPECT_EQ(Get("a-1").Status, exchange::kOutboxPending);
  EXPECT_EQ(Get("a-1").LockedBy, std::nullopt);
  EXPECT_EQ(Get("b-1").LockedBy, "B");

  // Leased at or before the cut-off, whoever holds it; ".7Z" is before ".70001Z".
  EXPECT_EQ(repo_->ReclaimStaleProcessingOutbox(ctx_, "2024-05-01T12:00:00.6Z", kNow).value(), 0);
  // b-1 was leased at .7: the cut-off .6 above left it alone, .70001 takes it. c-1, leased at
  // 12:00:02, is still too new.
  EXPECT_EQ(repo_->ReclaimStaleProcessingOutbox(ctx_, "2024-05-01T12:00:00.70001Z", kNow).value(), 1);
  EXPECT_EQ(Get("b-1").Status, exchange::kOutboxPending);
  // The cut-off equals c-1's lease time exactly, and the row is taken: the comparison includes
  // equality.
  EXPECT_EQ(repo_->ReclaimStaleProcessingOutbox(ctx_, "2024-05-01T12:00:02Z", kNow).value(), 1);
  EXPECT_EQ(Get("c-1").Status, exchange::kOutboxPending);
  // The reclaimed row is stamped with the now argument, not with the cut-off.
  EXPECT_EQ(Get("c-1").UpdatedAt, At(kNow));
}

// ---------------------------------------------------------------------------------------------
// Settling and retrying

TEST_F(OutboxStoreTest, FailuresCountUpToTheMaximum) {
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("r-19", 1)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("r-20", 2)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("f-0", 3)));
  // Sets the counters directly, to stand on either side of the maximum of 20 without failing the
  // rows that many times through the store.
  fixture_.Exec("UPDATE \"pos_sync_outbox\" SET attempts = 19 WHERE id = 'r-19'");
  fixture_.Exec("UPDATE \"pos_sync_outbox\" SET attempts = 20 WHERE id = 'r-20'");
  ASSERT_EQ(ClaimIDs(10, "s", kNow).size(), 3u);

  const std::string retry_at = "2024-05-01T12:05:00Z";
  // The count is raised first and then compared with the maximum. r-19 goes from 19 to 20, which
  // is still allowed, so it waits for its retry time; r-20 goes from 20 to 21, exceeds 20 and is
  // suspended.
  ASSERT_TRUE(repo_->MarkOutboxRetryableFailure(ctx_, "r-19", "timeout", retry_at, kNow, 20));
  ASSERT_TRUE(repo_->MarkOutboxRetryableFailure(ctx_, "r-20", "timeout", retry_at, kNow, 20));
  // A final failure also counts as an attempt, but it ends in failed however low the count is.
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "f-0", "rejected", std::nullopt, kNow, 20));

  OutboxMessage pending = Get("r-19");
  EXPECT_EQ(pending.Status, exchange::kOutboxPending);
  EXPECT_EQ(pending.Attempts, 20);
  EXPECT_EQ(pending.NextRetryAt, At(retry_at));
  EXPECT_EQ(pending.LastError, "timeout");
  // Giving a row back for retry must clear its lease, or it would look leased while pending.
  EXPECT_EQ(pending.LockedAt, std::nullopt);
  OutboxMessage suspended = Get("r-20");
  EXPECT_EQ(suspended.Status, exchange::kOutboxSuspended);
  EXPECT_EQ(suspended.Attempts, 21);
  // The retry time passed in is dropped when the row is suspended, since it no longer waits for
  // one.
  EXPECT_EQ(suspended.NextRetryAt, std::nullopt);
  OutboxMessage failed = Get("f-0");
  EXPECT_EQ(failed.Status, exchange::kOutboxFailed);
  EXPECT_EQ(failed.Attempts, 1);
  EXPECT_EQ(failed.LockedBy, std::nullopt);

  // Settling a row that does not exist is reported as not found and does not pass as a success
  // that changed nothing. The bulk call in the next test differs: it skips unknown ids and returns
  // how many rows it changed.
  for (auto s : {repo_->MarkOutboxRetryableFailure(ctx_, "nope", "x", std::nullopt, kNow, 20),
                 repo_->MarkOutboxFailed(ctx_, "nope", "x", std::nullopt, kNow, 20),
                 repo_->MarkOutboxSent(ctx_, "nope", kNow), repo_->SuspendOutboxMessage(ctx_, "nope", "x", kNow)}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), kErrNotFound));
  }
}

// Cloud sync: one statement settles the accepted rows of an answer, and a transient failure leaves
// the attempts as they were.
TEST_F(OutboxStoreTest, ManySentAtOnceAndTransientFailures) {
  for (int i = 1; i <= 3; ++i) ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("m-" + std::to_string(i), i)));
  // A double quote inside an id shows that the list reaches the statement intact; an id spliced in
  // without escaping would match nothing or break the statement.
  fixture_.Exec("UPDATE \"pos_sync_outbox\" SET id = 'm-\"q' WHERE id = 'm-3'");
  ASSERT_EQ(ClaimIDs(10, "s", kNow).size(), 3u);
  auto changed = repo_->MarkOutboxSentMany(ctx_, {"m-1", "m-\"q", "missing"}, kNow);
  ASSERT_TRUE(changed) << changed.error().message();
  // Two of the three ids exist. The unknown one is not an error and is simply not counted.
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(Get("m-1").Status, exchange::kOutboxSent);
  EXPECT_EQ(Get("m-1").SentAt, At(kNow));
  EXPECT_EQ(Get("m-1").LockedBy, std::nullopt);
  EXPECT_EQ(Get("m-\"q").Status, exchange::kOutboxSent);
  EXPECT_EQ(Get("m-2").Status, exchange::kOutboxProcessing);
  // An empty list is allowed and changes nothing.
  EXPECT_EQ(*repo_->MarkOutboxSentMany(ctx_, {}, kNow), 0);

  // With 20 attempts an ordinary retryable failure at a maximum of 20 would raise the count to 21
  // and suspend the row. The transient one leaves it at 20 and pending, so an outage by itself
  // cannot use up a row's attempts.
  fixture_.Exec("UPDATE \"pos_sync_outbox\" SET attempts = 20 WHERE id = 'm-2'");
  ASSERT_TRUE(repo_->MarkOutboxTransientFailure(ctx_, "m-2", "timeout", "2024-05-01T12:01:00Z", kNow));
  OutboxMessage transient = Get("m-2");
  EXPECT_EQ(transient.Status, exchange::kOutboxPending);
  EXPECT_EQ(transient.Attempts, 20);
  EXPECT_EQ(transient.NextRetryAt, At("2024-05-01T12:01:00Z"));
  EXPECT_EQ(transient.LastError, "timeout");
  EXPECT_EQ(transient.LockedAt, std::nullopt);
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->MarkOutboxTransientFailure(ctx_, "nope", "x", kNow, kNow)), kErrNotFound));
}

TEST_F(OutboxStoreTest, SentAndSuspendedFromAnyState) {
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("e-1", 1)));
  // The row was never claimed, so suspending does not depend on a lease. It also leaves the
  // attempts at 0, unlike the failure calls.
  ASSERT_TRUE(repo_->SuspendOutboxMessage(ctx_, "e-1", "blocked", kNow));
  OutboxMessage suspended = Get("e-1");
  EXPECT_EQ(suspended.Status, exchange::kOutboxSuspended);
  EXPECT_EQ(suspended.LastError, "blocked");
  EXPECT_EQ(suspended.Attempts, 0);

  // Goes straight from suspended to sent: marking a row sent does not ask for the processing
  // state.
  ASSERT_TRUE(repo_->MarkOutboxSent(ctx_, "e-1", "2024-05-01T12:00:09Z"));
  OutboxMessage sent = Get("e-1");
  EXPECT_EQ(sent.Status, exchange::kOutboxSent);
  EXPECT_EQ(sent.SentAt, At("2024-05-01T12:00:09Z"));
  EXPECT_EQ(sent.NextRetryAt, std::nullopt);
}

TEST_F(OutboxStoreTest, OperatorRetries) {
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("pending", 1)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("sent", 2)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("failed", 3)));
  ASSERT_NO_FATAL_FAILURE(Create(EdgeRow("suspended", 4)));
  ASSERT_NO_FATAL_FAILURE(Create(LocalRow("local-failed")));
  // The rows are settled without being claimed first, which leaves one row in each state a retry
  // has to tell apart, plus a failed local row.
  ASSERT_TRUE(repo_->MarkOutboxSent(ctx_, "sent", kNow));
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "failed", "boom", "2024-05-01T12:01:00Z", kNow, 20));
  ASSERT_TRUE(repo_->SuspendOutboxMessage(ctx_, "suspended", "blocked", kNow));
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "local-failed", "boom", std::nullopt, kNow, 20));

  // Retrying a row that is pending or already sent changes nothing and returns 0 without an error.
  // A sent row put back to pending would be sent a second time.
  EXPECT_EQ(repo_->RetryOutboxByProducerSequence(ctx_, kNode, kEpoch, 1, kNow).value(), 0);
  EXPECT_EQ(repo_->RetryOutboxByProducerSequence(ctx_, kNode, kEpoch, 2, kNow).value(), 0);
  EXPECT_EQ(Get("sent").Status, exchange::kOutboxSent);
  EXPECT_EQ(repo_->RetryOutboxByProducerSequence(ctx_, " node-1 ", " epoch-1 ", 3, "2024-05-01T12:02:00Z").value(), 1);
  OutboxMessage retried = Get("failed");
  EXPECT_EQ(retried.Status, exchange::kOutboxPending);
  // A retry starts the row afresh: attempts go back to 0, and the error and retry time are
  // cleared. Otherwise a row over the maximum would be suspended again at its next failure.
  EXPECT_EQ(retried.Attempts, 0);
  EXPECT_EQ(retried.LastError, std::nullopt);
  EXPECT_EQ(retried.NextRetryAt, std::nullopt);
  EXPECT_EQ(retried.UpdatedAt, At("2024-05-01T12:02:00Z"));

  // Every failed or suspended row, of any direction.
  EXPECT_EQ(repo_->RetryFailedOutbox(ctx_, kNow).value(), 2);
  // The two rows counted are this local one and the suspended one. The row named "failed" is not
  // among them, because the retry by producer sequence has already made it pending.
  EXPECT_EQ(Get("local-failed").Status, exchange::kOutboxPending);
  EXPECT_EQ(Get("suspended").Status, exchange::kOutboxPending);
}

TEST_F(OutboxStoreTest, SyncStatusCountsTheEdgeQueue) {
  // With no rows at all the status is still a success, with zeros and no oldest sequence.
  auto empty = repo_->GetSyncStatus(ctx_);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Total, 0);
  EXPECT_EQ(empty->OldestPendingSequenceNo, std::nullopt);
  EXPECT_EQ(empty->LastCloudVersion, 0);
  // The encoded text leaves out the oldest pending sequence and the cloud version while they are
  // unset, so a reader has to accept their absence.
  EXPECT_EQ(json::EncodeText(*empty), R"({"total":0,"pending":0,"processing":0,"sent":0,"failed":0,"suspended":0})");

  for (int i = 1; i <= 5; ++i) Create(EdgeRow("e-" + std::to_string(i), i));
  ASSERT_NO_FATAL_FAILURE(Create(LocalRow("l-1")));
  ASSERT_EQ(repo_->ClaimPendingOutbox(ctx_, 1, "s", kNow)->size(), 1u);  // e-1
  ASSERT_TRUE(repo_->MarkOutboxSent(ctx_, "e-2", kNow));
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "e-3", "x", std::nullopt, kNow, 20));
  // The stream with the highest version, 30, has failed, so it must not count. The answer is the
  // highest among the applied ones, 12 out of 7 and 12.
  fixture_.Exec(
      "INSERT INTO cloud_master_sync_state (id, node_device_id, stream_name, direction, sync_mode, "
      "last_cloud_version, status, created_at, updated_at) VALUES "
      "('s1', 'node-1', 'menu', 'cloud_to_edge', 'incremental', 7, 'applied', 'x', 'x'),"
      "('s2', 'node-1', 'staff', 'cloud_to_edge', 'incremental', 12, 'applied', 'x', 'x'),"
      "('s3', 'node-1', 'floor', 'cloud_to_edge', 'incremental', 30, 'failed', 'x', 'x')");

  auto status = repo_->GetSyncStatus(ctx_).value();
  // Five and not six: the local row is outside the edge queue.
  EXPECT_EQ(status.Total, 5);
  // e-1 is processing, e-2 sent and e-3 failed, which leaves e-4 and e-5 pending. The lowest
  // pending sequence is therefore 4, although e-1 is older and not yet sent.
  EXPECT_EQ(status.Pending, 2);
  EXPECT_EQ(status.Processing, 1);
  EXPECT_EQ(status.Sent, 1);
  EXPECT_EQ(status.Failed, 1);
  EXPECT_EQ(status.Suspended, 0);
  EXPECT_EQ(status.OldestPendingSequenceNo, 4);
  EXPECT_EQ(status.LastCloudVersion, 12);
}

TEST_F(OutboxStoreTest, UnsentCountTakesEdgeRowsInEveryStateButSent) {
  EXPECT_EQ(repo_->CountUnsentOutbox(ctx_).value(), 0);
  for (int i = 1; i <= 5; ++i) Create(EdgeRow("e-" + std::to_string(i), i));
  ASSERT_NO_FATAL_FAILURE(Create(LocalRow("l-1")));
  // Starts from a local row and sets the direction by hand, so the count is tried against a row of
  // a third direction.
  OutboxMessage from_cloud = LocalRow("c-1");
  from_cloud.SyncDirection = exchange::kDirectionCloudToEdge;
  ASSERT_NO_FATAL_FAILURE(Create(from_cloud));
  ASSERT_EQ(repo_->ClaimPendingOutbox(ctx_, 1, "s", kNow)->size(), 1u);  // e-1 processing
  ASSERT_TRUE(repo_->MarkOutboxSent(ctx_, "e-2", kNow));
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "e-3", "x", std::nullopt, kNow, 20));
  ASSERT_TRUE(repo_->SuspendOutboxMessage(ctx_, "e-4", "x", kNow));
  // Processing, failed, suspended and pending (e-5) wait for the cloud; the sent row and the rows
  // that never leave the node do not.
  EXPECT_EQ(repo_->CountUnsentOutbox(ctx_).value(), 4);
}

// The oldest waiting edge-to-cloud row (pending or being sent) ages the metric; sent, failed and
// other directions' rows do not. The read is answered from the index alone, one seek per status,
// whatever the backlog: no row, and so no payload, is read.
TEST_F(OutboxStoreTest, OldestWaitingAgeComesFromTheIndexAlone) {
  // An empty queue gives an age of zero, not an error or a NULL that fails to read.
  EXPECT_EQ(repo_->OldestWaitingOutboxAgeSeconds(ctx_).value(), 0.0);
  struct Row {
    std::string id;
    std::string created_at;
  } rows[] = {{"e-1", "2001-01-01T00:00:00Z"}, {"e-2", "2000-06-01T00:00:00Z"}, {"e-3", "1990-01-01T00:00:00Z"},
              {"e-4", "1985-01-01T00:00:00Z"}, {"e-5", "2002-01-01T00:00:00Z"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Sequences follow the array order, 1 to 5, so the claim of two rows below takes e-1 and e-2
    // whatever their creation times are.
    OutboxMessage m = EdgeRow(rows[i].id, static_cast<std::int64_t>(i + 1));
    m.CreatedAt = At(rows[i].created_at);
    ASSERT_NO_FATAL_FAILURE(Create(m));
  }
  OutboxMessage local = LocalRow("l-1");
  // Older than every edge row, so it would win if the direction were ignored.
  local.CreatedAt = At("1980-01-01T00:00:00Z");
  ASSERT_NO_FATAL_FAILURE(Create(local));
  ASSERT_EQ(ClaimIDs(2, "s", kNow), (std::vector<std::string>{"e-1", "e-2"}));  // being sent; e-5 pending
  ASSERT_TRUE(repo_->MarkOutboxSent(ctx_, "e-3", kNow));
  // The rows that still wait are e-1 from 2001, e-2 from mid-2000 and e-5 from 2002, so e-2
  // decides the age. e-3 and e-4 are older but are sent and failed.
  ASSERT_TRUE(repo_->MarkOutboxFailed(ctx_, "e-4", "x", std::nullopt, kNow, 20));

  // The whole-table reading of the same answer, as the oracle.
  double want = 0;
  // NOT INDEXED makes SQLite read the table itself, so the expected value does not rest on the
  // index under test. julianday counts days, hence the factor 86400 for seconds.
  ASSERT_TRUE(fixture_.db()
                  ->QueryRowContext(ctx_, "SELECT (julianday('now') - julianday(min(created_at))) * 86400 FROM "
                                          "pos_sync_outbox NOT INDEXED WHERE status IN ('pending', 'processing') "
                                          "AND sync_direction = 'edge_to_cloud'")
                  .Scan(want));
  const double got = repo_->OldestWaitingOutboxAgeSeconds(ctx_).value();
  // Both values are measured against the current time and are read one after the other, so they
  // may differ by the time between the two statements.
  EXPECT_NEAR(got, want, 5.0);
  // A bound that does not use the oracle: with the clock past the start of 2024, the age of e-2 is
  // more than the days from June 2000 to that date. An age of zero or one in the wrong unit fails
  // here.
  EXPECT_GT(got, (std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) - std::chrono::sys_days(std::chrono::year(2000) / 6 / 1)).count() * 86400.0);

  std::vector<std::string> plan;
  // SQLite then describes how it would run the statement instead of running it. Each step is a row
  // of four columns, of which the last holds the text.
  auto explained = fixture_.db()->QueryContext(ctx_, std::string("EXPLAIN QUERY PLAN ") + kOldestWaitingOutboxAgeSQL);
  ASSERT_TRUE(explained.has_value()) << explained.error().message();
  while (explained->Next()) {
    std::int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_TRUE(explained->Scan(id, parent, unused, detail));
    if (detail.find("pos_sync_outbox") != std::string::npos) plan.push_back(detail);
  }
  explained->Close();
  // Two steps on the table, one for pending and one for processing.
  ASSERT_EQ(plan.size(), 2u) << ::testing::PrintToString(plan);
  for (const std::string& step : plan) {
    // The step text is compared exactly. COVERING INDEX is the part that says the table's rows are
    // not read, and (status=?) that it seeks instead of walking the index; renaming the index or
    // adding a column to the query would show up here.
    EXPECT_EQ(step, "SEARCH pos_sync_outbox USING COVERING INDEX pos_sync_outbox_edge_status_created_at (status=?)");
  }
}

TEST_F(OutboxStoreTest, SafeMetricsView) {
  // Reads the view into name{labels} and value pairs in the order it returns them. Value starts at
  // -1, which none of the expectations accept, so a column that was not scanned cannot pass as 0.
  auto metrics = [&] {
    std::vector<std::pair<std::string, double>> out;
    auto rows =
        fixture_.db()->QueryContext(ctx_, "SELECT metric_name, metric_labels, metric_value FROM sync_safe_metrics");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return out;
    while (rows->Next()) {
      std::string name, labels;
      double value = -1;
      EXPECT_TRUE(rows->Scan(name, labels, value));
      out.emplace_back(name + "{" + labels + "}", value);
    }
    rows->Close();
    return out;
  };
  using M = std::vector<std::pair<std::string, double>>;
  // With no waiting rows the view has no oldest_seconds entry at all, while the pending count and
  // the failure counter are present as zeros.
  EXPECT_EQ(metrics(), M({{"sync_edge_outbox_pending{}", 0.0}, {"sync_package_apply_failures_total{side=edge}", 0.0}}));

  // One row far in the past and one far in the future. Together they give two oldest_seconds
  // entries, so four metrics come back.
  OutboxMessage old_row = EdgeRow("e-1", 1);
  old_row.CreatedAt = At("2000-01-01T00:00:00Z");
  ASSERT_NO_FATAL_FAILURE(Create(old_row));
  OutboxMessage future_row = EdgeRow("e-2", 2);
  future_row.CreatedAt = At("2200-01-01T00:00:00Z");
  ASSERT_NO_FATAL_FAILURE(Create(future_row));
  auto now = metrics();
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0], (std::pair<std::string, double>("sync_edge_outbox_pending{}", 2.0)));
  EXPECT_EQ(now[1].first, "sync_edge_outbox_oldest_seconds{}");
  // 7.0e8 seconds are a little over 22 years, which a row from the start of 2000 has passed since
  // 2022.
  EXPECT_GT(now[1].second, 7.0e8);
  // The row dated 2200 would have a negative age; the view reports 0 for it.
  EXPECT_EQ(now[2], (std::pair<std::string, double>("sync_edge_outbox_oldest_seconds{}", 0.0)));  // never below 0
  EXPECT_EQ(now[3].first, "sync_package_apply_failures_total{side=edge}");
}

// ---------------------------------------------------------------------------------------------
// Recovery audit

TEST_F(OutboxStoreTest, RecoveryAuditIsAppendOnlyAndChecked) {
  // The test creates no outbox row o-3 and no event ev-3, and the record is still accepted: it can
  // describe something that is not in those tables.
  exchange::OutboxRecoveryAudit audit{.CommandID = "rec-1",
                                      .ProducerID = kNode,
                                      .ProducerEpochID = kEpoch,
                                      .ProducerSequence = 3,
                                      .EventID = "ev-3",
                                      .OutboxID = "o-3",
                                      .NodeDeviceID = kNode,
                                      .RestaurantID = kRestaurant,
                                      .ActorEmployeeID = kEmployee,
                                      .SessionID = kSession,
                                      .Reason = "lost during crash",
                                      .Result = "reconstructed",
                                      .CreatedAt = At("2024-05-01T12:00:00.5Z")};
  ASSERT_TRUE(repo_->CreateOutboxRecoveryAudit(ctx_, audit));
  auto got = repo_->GetOutboxRecoveryAuditByCommandID(ctx_, " rec-1 ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Reason, "lost during crash");
  EXPECT_EQ(got->ProducerSequence, 3);
  EXPECT_EQ(got->CreatedAt, At("2024-05-01T12:00:00.5Z"));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetOutboxRecoveryAuditByCommandID(ctx_, "rec-9")), kErrNotFound));
  // The command id is unique, so writing the same audit again is a duplicate.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateOutboxRecoveryAudit(ctx_, audit)), kErrDuplicateResource));

  for (std::string_view sql :
       {"UPDATE edge_outbox_recovery_audit SET reason = 'changed my mind'", "DELETE FROM edge_outbox_recovery_audit"}) {
    // Both statements need the row written above: a row trigger fires per affected row, so on an
    // empty table they would succeed without changing anything.
    auto r = fixture_.db()->ExecContext(ctx_, sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().message(), "edge outbox recovery audit is append-only");
  }

  // Gives the edges of the reason's length, counted after trimming: 7 is refused, 8 and 500 pass,
  // 501 is refused. The last case has a fine reason but a result outside the accepted words.
  struct Case {
    std::string reason, result;
    bool ok;
  } cases[] = {
      {"  1234567  ", "reconstructed", false},  // 7 characters once trimmed
      {"  12345678  ", "already_present", true},       {std::string(500, 'r'), "reconstructed", true},
      {std::string(501, 'r'), "reconstructed", false}, {"long enough reason", "rebuilt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    exchange::OutboxRecoveryAudit attempt = audit;
    // A fresh command id for each case; with the copied one, a valid case would be refused as a
    // duplicate.
    attempt.CommandID = "rec-case-" + std::to_string(++n);
    attempt.Reason = c.reason;
    attempt.Result = c.result;
    Status s = repo_->CreateOutboxRecoveryAudit(ctx_, attempt);
    ASSERT_EQ(s.has_value(), c.ok) << c.reason.size() << " " << c.result;
    if (!c.ok) {
      EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Local event journal

TEST_F(OutboxStoreTest, LocalEventsWriteAndRead) {
  LocalEvent e = Event("l-1", "2024-05-01T12:00:00Z");
  // Left empty so that the store has to take it from DeviceID, as it does for outbox rows.
  e.NodeDeviceID.clear();
  e.ProducerID = kNode;
  e.ProducerEpochID = kEpoch;
  e.ProducerSequence = 4;
  e.PayloadSHA256Hex = kHash;
  e.ActorEmployeeID = kEmployee;
  e.SessionID = kSession;
  ASSERT_TRUE(repo_->CreateLocalEvent(ctx_, e));
  EXPECT_EQ(e.NodeDeviceID, kNode);  // filled in the caller's record too

  // An event without a producer tuple is valid. Its tuple columns must be NULL and not empty text
  // or 0, as the queries below check.
  LocalEvent plain = Event("l-2", "2024-05-01T12:00:01Z");
  ASSERT_TRUE(repo_->CreateLocalEvent(ctx_, plain));
  EXPECT_EQ(fixture_.NullableText("SELECT producer_id FROM local_event_log WHERE id = 'l-2'"), "<null>");
  EXPECT_EQ(fixture_.NullableText("SELECT producer_sequence FROM local_event_log WHERE id = 'l-2'"), "<null>");

  // The producer tuple is trimmed here too, and it finds the one event that carries it.
  auto by_tuple = repo_->GetLocalEventByProducerSequence(ctx_, " node-1 ", "epoch-1", 4);
  ASSERT_TRUE(by_tuple.has_value()) << by_tuple.error().message();
  EXPECT_EQ(by_tuple->ID, "l-1");
  EXPECT_EQ(by_tuple->SessionID, kSession);
  EXPECT_EQ(by_tuple->ShiftID, std::nullopt);
  // The scoped lookup also asks for restaurant and node. The next check uses the same tuple with
  // another restaurant and gets not found, so an event of one restaurant is not returned to
  // another.
  EXPECT_EQ(repo_->GetLocalEventByProducerSequenceForScope(ctx_, " rest-1", "node-1 ", kNode, kEpoch, 4)->ID, "l-1");
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_->GetLocalEventByProducerSequenceForScope(ctx_, "rest-2", kNode, kNode, kEpoch, 4)),
         kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetLocalEventByProducerSequence(ctx_, kNode, kEpoch, 5)), kErrNotFound));
  EXPECT_EQ(repo_->CountLocalEvents(ctx_).value(), 2);

  LocalEvent duplicate = Event("l-3", "2024-05-01T12:00:02Z");
  // A new row id with an event id that is already in the journal: the event id alone makes it a
  // duplicate.
  duplicate.EventID = e.EventID;
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateLocalEvent(ctx_, duplicate)), kErrDuplicateResource));
  LocalEvent other_device = Event("l-4", "2024-05-01T12:00:02Z");
  // DeviceID is still node-1, so the two device ids disagree, and the journal refuses that.
  other_device.NodeDeviceID = "node-2";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateLocalEvent(ctx_, other_device)), kErrInvalidDomainOperation));
  LocalEvent unknown_actor = Event("l-5", "2024-05-01T12:00:02Z");
  // The actor is a reference to an employee, and an unknown one is an invalid record.
  unknown_actor.ActorEmployeeID = "nobody";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->CreateLocalEvent(ctx_, unknown_actor)), kErrInvalidDomainOperation));
}

TEST_F(OutboxStoreTest, LocalEventsListNewestFirst) {
  auto add = [&](std::string id, std::string_view at, std::string type = "OrderCreated") {
    LocalEvent e = Event(std::move(id), at);
    e.EventType = std::move(type);
    ASSERT_TRUE(repo_->CreateLocalEvent(ctx_, e));
  };
  ASSERT_NO_FATAL_FAILURE(add("a", "2024-05-01T12:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(add("c", "2024-05-01T12:00:05Z"));
  // Added after "c" with the same time, so insertion order and id order point in different
  // directions and the expected c before b tests the id rule.
  ASSERT_NO_FATAL_FAILURE(add("b", "2024-05-01T12:00:05Z"));
  ASSERT_NO_FATAL_FAILURE(add("half", "2024-05-01T12:00:06.5Z"));
  ASSERT_NO_FATAL_FAILURE(add("later", "2024-05-01T12:00:06.50001Z", "TicketChecked"));
  auto ids = [](const std::vector<LocalEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.ID);
    return out;
  };
  // A blank type lists every type; equal times come in descending id order; ".50001Z" is newer
  // than ".5Z" although it sorts before it as text.
  EXPECT_EQ(ids(repo_->ListLocalEvents(ctx_, 0, "  ").value()),
            std::vector<std::string>({"later", "half", "c", "b", "a"}));
  // The limit is applied after ordering, so it keeps the newest two and not the first two
  // inserted.
  EXPECT_EQ(ids(repo_->ListLocalEvents(ctx_, 2, "").value()), std::vector<std::string>({"later", "half"}));
  // The type is trimmed before it is compared, and 501, outside the range, still returns a page.
  EXPECT_EQ(ids(repo_->ListLocalEvents(ctx_, 501, " TicketChecked ").value()), std::vector<std::string>({"later"}));
}

TEST_F(OutboxStoreTest, CommandEventIsFoundByEveryPartOfItsKey) {
  LocalEvent e = Event("opened", "2024-05-01T12:00:00Z");
  e.CommandID = "cmd-open";
  e.EventType = "DeliveryManualOpened";
  e.AggregateType = "DeliveryOrder";
  e.AggregateID = "edge-1";
  ASSERT_TRUE(repo_->CreateLocalEvent(ctx_, e));
  // The key equals the stored event in all six parts; each entry below spoils one of them on a
  // copy.
  const exchange::CommandEventKey key{.CommandID = "cmd-open",
                                      .EventType = "DeliveryManualOpened",
                                      .AggregateType = "DeliveryOrder",
                                      .AggregateID = "edge-1",
                                      .RestaurantID = kRestaurant,
                                      .NodeDeviceID = kNode};
  auto found = repo_->FindCommandLocalEvent(ctx_, key);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->ID, "opened");
  EXPECT_EQ(found->PayloadJSON, "{}");

  // Each entry names the change and makes it. If the query left out one part of the key, the entry
  // for that part would still find the event and fail under its own name in the trace.
  const std::vector<std::pair<std::string, std::function<void(exchange::CommandEventKey&)>>> misses = {
      {"another command", [](exchange::CommandEventKey& k) { k.CommandID = "cmd-other"; }},
      {"another event type", [](exchange::CommandEventKey& k) { k.EventType = "DeliveryManualChanged"; }},
      {"another aggregate type", [](exchange::CommandEventKey& k) { k.AggregateType = "Order"; }},
      {"another aggregate", [](exchange::CommandEventKey& k) { k.AggregateID = "edge-2"; }},
      {"another restaurant", [](exchange::CommandEventKey& k) { k.RestaurantID = "rest-2"; }},
      {"another node", [](exchange::CommandEventKey& k) { k.NodeDeviceID = "node-2"; }},
      {"padded text is not trimmed", [](exchange::CommandEventKey& k) { k.CommandID = " cmd-open"; }},
  };
  for (const auto& [name, change] : misses) {
    SCOPED_TRACE(name);
    exchange::CommandEventKey miss = key;
    change(miss);
    EXPECT_TRUE(Is(testkit::RefusalOf(repo_->FindCommandLocalEvent(ctx_, miss)), kErrNotFound));
  }
}

TEST_F(OutboxStoreTest, ActorEventsOfOneTypeComeNewestFirstAsStored) {
  // A second employee has to exist before an event can name him as actor. The insert relies on the
  // restaurant and role that the fixture seeded.
  fixture_.Exec(
      "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
      "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  auto add = [&](std::string id, std::string_view at, std::string actor = kEmployee,
                 std::string type = "TicketCodeChecked", std::string restaurant = kRestaurant) {
    LocalEvent e = Event(std::move(id), at);
    e.ActorEmployeeID = std::move(actor);
    e.EventType = std::move(type);
    e.RestaurantID = std::move(restaurant);
    ASSERT_TRUE(repo_->CreateLocalEvent(ctx_, e));
  };
  ASSERT_NO_FATAL_FAILURE(add("a", "2024-05-01T12:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(add("c", "2024-05-01T12:00:05Z"));
  ASSERT_NO_FATAL_FAILURE(add("b", "2024-05-01T12:00:05Z"));
  // This row and the two after it are newer than the wanted ones and each differs in one filter,
  // so a filter that was not applied would put its row at the head of the page.
  ASSERT_NO_FATAL_FAILURE(add("other-actor", "2024-05-01T12:00:09Z", "emp-2"));
  ASSERT_NO_FATAL_FAILURE(add("other-type", "2024-05-01T12:00:09Z", kEmployee, "OrderCreated"));
  ASSERT_NO_FATAL_FAILURE(add("other-restaurant", "2024-05-01T12:00:09Z", kEmployee, "TicketCodeChecked", "rest-2"));
  // Asks for one fixed restaurant, actor and type, so the calls below vary nothing but the limit.
  auto ids = [&](int limit) {
    std::vector<std::string> out;
    auto events = repo_->ListLocalEventsByActor(ctx_, kRestaurant, kEmployee, "TicketCodeChecked", limit);
    for (const auto& e : events.value()) out.push_back(e.ID);
    return out;
  };
  // Equal times come in descending id order; the limit cuts the newest page.
  EXPECT_EQ(ids(10), std::vector<std::string>({"c", "b", "a"}));
  EXPECT_EQ(ids(2), std::vector<std::string>({"c", "b"}));
  EXPECT_EQ(ids(0), std::vector<std::string>({"c", "b", "a"}));  // outside 1..500: a hundred
}

// The page read through the indexes gives the rows, in the order, of sorting the whole journal by
// instant and id: on a journal of the store's own times (whole seconds, one to nine fraction digits,
// with and without trailing zeros, many sharing a second or an instant) mixed with times in other
// forms (offsets, a leap second, ten fraction digits, lower case, a space, texts that are no time at
// all), for every limit around the page edges and with and without an event type.
TEST_F(OutboxStoreTest, LocalEventsPageMatchesTheWholeJournalSortedByInstant) {
  // Several of these name instants in the same few seconds as the regular rows: 15:00:07+03:00 is
  // 12:00:07Z, and 07:00:06.999-05:00 is 12:00:06.999Z. They must therefore be merged in between
  // regular rows and not just appended.
  const std::vector<std::string> odd = {
      "2024-05-01T15:00:07+03:00",    "2024-05-01T12:00:07.5+00:00", "2024-05-01T07:00:06.999-05:00",
      "2024-05-01T12:00:59.9999999999Z", "2024-05-01T12:00:60Z",    "2024-05-01t12:00:05z",
      "2024-05-01 12:00:05Z",         "2024-02-30T12:00:05Z",        "2024-05-01T24:00:05Z",
      "1500-05-01T12:00:05Z",         "2024-05-01T12:00:05.Z",       "2024-05-01T12:00:05.5aZ",
      "not a time",                   "",                            "2024-05-01T12:00:06.5Z "};
  // ".5" and ".500000000" are one instant with two texts, so rows holding them must be ordered by
  // id and not by text.
  const std::vector<std::string> fractions = {"", ".5", ".50001", ".500000000", ".05", ".1", ".123456789", ".9"};
  const std::vector<std::string> types = {"OrderCreated", "CheckClosed", "TicketChecked"};
  // A fixed seed gives the same journal on each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t n) {
    // A linear congruential step; unsigned arithmetic wraps, which is defined. The lowest bits of
    // such a generator repeat after very few steps, so the shift drops eight of them before the
    // remainder is taken.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 400; ++i) {
    std::string at;
    // About one row in six gets an irregular time. The rest fall within eight seconds, so 400 rows
    // share many instants.
    if (next(6) == 0) {
      at = odd[next(static_cast<std::uint32_t>(odd.size()))];
    } else {
      at = fmt::format("2024-05-01T12:00:{:02}{}Z", next(8), fractions[next(static_cast<std::uint32_t>(fractions.size()))]);
    }
    // Written by SQL, because a LocalEvent holds a parsed time and could not carry these texts.
    // The id starts with a random number, so its order does not follow the insertion order that
    // ties could otherwise hide behind; the loop index at its end keeps it unique.
    fixture_.Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', ?, 'Order', 'order-1', 'node-1', 'node-1', '{}', ?, ?)",
        {fmt::format("e-{:03}", next(1000)) + "-" + std::to_string(i), "ev-" + std::to_string(i),
         types[next(static_cast<std::uint32_t>(types.size()))], at, at});
  }
  // The empty type asks for the whole journal, and "Unknown" has no rows, so its page must be
  // empty at each limit.
  for (const std::string& type : {std::string(), types[0], types[1], types[2], std::string("Unknown")}) {
    // Small limits, those next to 100, and those that reach or pass the 400 rows there are.
    for (int limit : {1, 2, 3, 5, 8, 13, 21, 50, 99, 100, 101, 150, 250, 399, 400, 500}) {
      auto page = repo_->ListLocalEvents(ctx_, limit, type);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      std::vector<std::string> ids;
      for (const auto& e : *page) ids.push_back(e.ID);
      EXPECT_EQ(ids, WholeJournalPage(limit, type)) << "type '" << type << "' limit " << limit;
    }
  }
  // The UI streams' heads go by row number whatever the times say: after any row, the rows after it
  // in the table's order, as many as the limit allows (outside 1..500: 100).
  for (std::int64_t after : {std::int64_t{0}, std::int64_t{1}, std::int64_t{57}, std::int64_t{299},
                             std::int64_t{399}, std::int64_t{400}, std::int64_t{1000}}) {
    // The rows inserted above are numbered 1 to 400, so starting after 399 leaves one row, and
    // after 400 or 1000 none. A limit of 0 or 501 must behave like 100, which the comparison query
    // below works out for itself.
    for (int limit : {1, 2, 8, 100, 101, 0, 501}) {
      auto heads = repo_->ListLocalEventHeadsAfter(ctx_, after, limit);
      ASSERT_TRUE(heads.has_value()) << heads.error().message();
      std::vector<exchange::LocalEventHead> want;
      auto rows = fixture_.db()->QueryContext(
          ctx_, "SELECT rowid, id, event_type, aggregate_id FROM local_event_log WHERE rowid > ? ORDER BY rowid LIMIT ?",
          {after, limit >= 1 && limit <= 500 ? limit : 100});
      ASSERT_TRUE(rows.has_value());
      while (rows->Next()) {
        // Scans straight into the new element, so the expected list grows in row order and can be
        // compared whole.
        exchange::LocalEventHead& head = want.emplace_back();
        ASSERT_TRUE(rows->Scan(head.Row, head.ID, head.EventType, head.AggregateID));
      }
      rows->Close();
      EXPECT_EQ(*heads, want) << "after " << after << " limit " << limit;
    }
  }
}

// The irregular rows are read from a floor below the page's last instant: the same rows in the same
// order as sorting the whole journal, on a journal of several days whose irregular times sit on both
// sides of the floor (offsets up to a day that move the instant across midnight either way, a leap
// second at midnight, dates that do not exist, years the parser does not take, texts that are no
// time, texts from "3" on), for every limit around the page edges, with and without an event type,
// and with the regular rows newer, older or mixed with the irregular ones.
TEST_F(OutboxStoreTest, LocalEventsPageMatchesTheWholeJournalAcrossDaysAndOffsets) {
  // Offsets near a full day move the instant to another date: 2024-05-03T00:30+23:59 is
  // 2024-05-02T00:31Z, and 2024-05-02T23:30-23:59 is 2024-05-03T23:29Z. A bound on the stored text
  // alone would put such rows on the wrong side of a page's end.
  const std::vector<std::string> odd = {
      "2024-05-03T00:30:00+23:59", "2024-05-02T23:30:00-23:59", "2024-05-03T01:00:00+03:00",
      "2024-05-01T22:00:00-05:00", "2024-05-02T00:00:00+00:01", "2024-05-01T23:59:60Z",
      "2024-05-02t12:00:00.25z",   "2024-05-02 12:00:00Z",      "2024-02-31T12:00:00Z",
      "2024-05-32T00:00:00Z",      "2024-13-01T00:00:00Z",      "1500-05-02T12:00:00Z",
      "3000-01-01T00:00:00Z",      "3",                         "2459000.5",
      "not a time",                "",                          "2024-05-02T12:00:00.5Z ",
      "2024-04-29T12:00:00+01:00", "2024-04-28T00:00:00-01:00", "2024-05-04T00:00:00+12:00"};
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  // Writes one row whatever its time looks like. The running index makes ids unique across the
  // journals and gives every third row the type CheckClosed.
  auto insert = [&](int i, const std::string& at) {
    fixture_.Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', ?, 'Order', 'order-1', 'node-1', 'node-1', '{}', ?, ?)",
        {fmt::format("e-{:03}-{}", next(1000), i), "ev-" + std::to_string(i), i % 3 == 0 ? "CheckClosed" : "OrderCreated",
         at, at});
  };
  // A regular time on one of the given days, in whole or half seconds. With days equal to 1 the
  // remainder is always 0, so the rows all fall on first_day.
  auto regular = [&](int first_day, int days) {
    return fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}{}Z", first_day + static_cast<int>(next(days)), next(24),
                       next(60), next(60), next(2) == 0 ? "" : ".5");
  };
  // Each journal adds to the one before it.
  const struct {
    std::string name;
    int first_day, days, rows;
  } journals[] = {
      {"regular rows older than the irregular ones", 1, 1, 40},
      {"regular rows among them", 1, 3, 120},
      {"regular rows newer than them", 5, 2, 120},
  };
  // Runs on through all journals: it keeps the event ids unique and is also the number of rows so
  // far, which bounds the limits below.
  int i = 0;
  // The irregular rows go in first and stay, so each journal changes how the regular rows lie
  // around them.
  for (const std::string& at : odd) insert(i++, at);
  for (const auto& journal : journals) {
    for (int n = 0; n < journal.rows; ++n) insert(i++, regular(journal.first_day, journal.days));
    for (const std::string& type : {std::string(), std::string("CheckClosed")}) {
      // Steps by one up to 30, where a wrong floor would show first, then by seven to keep the
      // number of queries down. The bound lets the limit pass the row count by one. The largest
      // journal stays well below 500, so none of these limits falls back to 100.
      for (int limit = 1; limit <= i + 1; limit += limit < 30 ? 1 : 7) {
        auto page = repo_->ListLocalEvents(ctx_, limit, type);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        std::vector<std::string> ids;
        for (const auto& e : *page) ids.push_back(e.ID);
        EXPECT_EQ(ids, WholeJournalPage(limit, type)) << journal.name << ", type '" << type << "' limit " << limit;
      }
    }
  }
}

// The journal's page reads each branch through its own index (the UI streams' heads read the rows
// after one by row number alone), on the
// migrated schema and whatever other indexes the journal holds or what the planner knows of them: an
// index that holds created_at, id and the row number of every row (the archive's holds them after its
// aggregate columns) would otherwise be walked whole for the few rows of irregular times, and the page
// would grow with the journal. A statement whose index were gone would fail to prepare here.
TEST_F(OutboxStoreTest, NewestEventReadsKeepTheirIndexesWhateverElseIsIndexed) {
  // Every fiftieth row is written with +00:00 in place of Z, an irregular form, so both kinds of
  // time are present when the statistics are gathered at the end.
  for (int i = 0; i < 300; ++i) {
    const std::string at = i % 50 == 0 ? fmt::format("2024-05-01T12:{:02}:00+00:00", i % 60)
                                       : fmt::format("2024-05-01T12:{:02}:{:02}.5Z", i / 60, i % 60);
    fixture_.Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', ?, 'Order', ?, 'node-1', 'node-1', '{}', ?, ?)",
        {fmt::format("e-{:03}", i), fmt::format("ev-{:03}", i), i % 3 == 0 ? "CheckClosed" : "OrderCreated",
         fmt::format("order-{}", i % 7), at, at});
  }
  // The steps that find the page's keys; rows_after puts first the step that reads the page's rows by
  // number, which comes first in the plan.
  const std::vector<std::string> every_type_keys = {
      "SEARCH local_event_log USING INDEX local_event_log_created_at (created_at>?)",
      "SCAN local_event_log USING COVERING INDEX local_event_log_created_at",
      "SEARCH local_event_log USING INDEX local_event_log_created_at_irregular (created_at>?)",
      "SCAN local_event_log USING COVERING INDEX local_event_log_created_at_irregular"};
  // For one type the regular rows are found by type and time, but the irregular ones come from the
  // same index as before, which is not keyed by type. That scan is not a covering one: it reads
  // rows too, while for every type the index alone is enough.
  const std::vector<std::string> one_type_keys = {
      "SEARCH local_event_log USING INDEX local_event_log_event_type_created_at (event_type=? AND created_at>?)",
      "SEARCH local_event_log USING COVERING INDEX local_event_log_event_type_created_at (event_type=?)",
      "SEARCH local_event_log USING INDEX local_event_log_created_at_irregular (created_at>?)",
      "SCAN local_event_log USING INDEX local_event_log_created_at_irregular"};
  // Takes the list by value and puts the step that fetches rows by number in front, so both page
  // reads share the rule about where that step stands.
  auto rows_after = [](std::vector<std::string> keys) {
    keys.insert(keys.begin(), "SEARCH local_event_log USING INTEGER PRIMARY KEY (rowid=?)");
    return keys;
  };
  // One statement with the arguments to prepare it with and the plan it must have. The SQL texts
  // are the constants from the store's header, so the statements checked here are those constants
  // and not copies.
  struct Read {
    std::string name;
    std::string_view sql;
    sqldb::Args args;
    std::vector<std::string> want;  // the steps that read local_event_log, in plan order
  };
  const std::vector<Read> reads = {
      {"page of every type", kNewestLocalEventsSQL, {100}, rows_after(every_type_keys)},
      {"page of one type", kNewestLocalEventsOfTypeSQL, {100, "CheckClosed"}, rows_after(one_type_keys)},
      {"stream heads", kLocalEventHeadsAfterSQL, {100, 101},
       {"SEARCH local_event_log USING INTEGER PRIMARY KEY (rowid>?)"}},
  };
  // Returns the steps that touch the journal; other steps, such as a sort, are left out and not
  // pinned.
  auto plan = [&](const Read& read) {
    std::vector<std::string> steps;
    auto explained = fixture_.db()->QueryContext(ctx_, "EXPLAIN QUERY PLAN " + std::string(read.sql), read.args);
    // A failed prepare is returned as if it were a step, so the comparison fails and prints the
    // reason, and the remaining reads are still checked.
    if (!explained) return std::vector<std::string>{"does not prepare: " + explained.error().message()};
    while (explained->Next()) {
      std::int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      EXPECT_TRUE(explained->Scan(id, parent, unused, detail));
      if (detail.find("local_event_log") != std::string::npos) steps.push_back(detail);
    }
    explained->Close();
    return steps;
  };
  // Each setting adds to the one before it.
  const std::pair<std::string, std::string> settings[] = {
      {"as migrated", ""},
      {"an index holding created_at and id",
       "CREATE INDEX plan_test_created_at_id ON local_event_log (created_at, id)"},
      {"an index holding the type, created_at and id",
       "CREATE INDEX plan_test_type_created_at_id ON local_event_log (event_type, created_at, id)"},
      {"the planner's statistics", "ANALYZE"},
  };
  // The indexes are added one after the other and ANALYZE comes last, so the planner then knows
  // the sizes of the tempting extra indexes too. The expected plan is the same in each setting.
  for (const auto& [setting, sql] : settings) {
    // The first setting has no statement and checks the schema as the migrations left it.
    if (!sql.empty()) fixture_.Exec(sql);
    for (const Read& read : reads) {
      EXPECT_EQ(plan(read), read.want) << read.name << ", " << setting;
    }
  }
}

}  // namespace norva::outbox::store::outbox_store_test
