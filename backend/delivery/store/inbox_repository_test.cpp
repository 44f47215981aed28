/*
 * Runs InboxRepository against a migrated SQLite file on disk and checks what it returns, what it
 * refuses and what the rows hold afterwards. A typical test stores a command envelope, records
 * results and projections for it inside a transaction, acknowledges them by revision and hash,
 * then observes and confirms the fence of the assignment generation. The order matters, because
 * later steps look up rows that earlier ones wrote. Failures are turned into short texts, so one
 * table can list successes and refusals side by side. Documents come from the fixture helpers and
 * are mostly built from the shared assignment at_, which some tests change between steps.
 */
#include "backend/delivery/store/inbox_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/migrations/required_schema.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::delivery::store::inbox_repository_test {

namespace docs = exchange::delivery_documents;
using docs::Doc;
using docs::Id;
using domainerror::kErrDeliveryPriceComparisonChanged;
using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrExpectedVersionStale;
using domainerror::kErrIdempotencyKeyReused;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;
using domainerror::kErrStateTransitionNotAllowed;
using exchange::DeliveryAssignmentHint;
using exchange::DeliveryProjection;
using exchange::DeliveryResult;
using inbox::ExternalFulfillmentFact;
using inbox::kMaxDeliveryDocumentBytes;
using inbox::PersistedCommand;

// Takes the parsed value without looking at the error, so it is meant for literals known to be
// well formed.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// The receipt time used where the moment does not matter. Steps whose stamp is checked later pass
// their own time, some minutes or hours after this one.
const Time kReceived = At("2026-12-16T10:00:00Z");

// What an error is, for a table's expectation: "ok", or the most specific kind's text.
template <class R>
std::string Outcome(const R& r) {
  if (r.has_value()) return "ok";
  // An error can match a specific kind and a general one at the same time. The specific four are
  // tried first, so that a stale version, for example, is not reported as a plain domain invariant
  // violation.
  for (const ErrorKind* k : {&kErrIdempotencyKeyReused, &kErrExpectedVersionStale, &kErrStateTransitionNotAllowed,
                             &kErrDeliveryPriceComparisonChanged}) {
    if (Is(r.error(), *k)) return std::string(k->text());
  }
  for (const ErrorKind* k : {&kErrInvalidDomainOperation, &kErrNotFound, &kErrDomainInvariantViolation}) {
    if (Is(r.error(), *k)) return std::string(k->text());
  }
  // The prefix keeps an unlisted error from equalling an expected text, and the message shows in
  // the failed comparison what really came back.
  return "other: " + r.error().message();
}

// These texts are spelled out here and not read from the error kinds, so a change of a kind's
// wording makes the comparisons fail.
constexpr char kOk[] = "ok";
constexpr char kInvalid[] = "invalid domain operation";
constexpr char kNotFound[] = "not found";
constexpr char kViolation[] = "domain invariant violation";
constexpr char kIdempotency[] = "idempotency key reused with another payload";
constexpr char kStale[] = "expected version is stale";

// A back-end database file migrated the way the back-end migrates it at start, with the store and
// a transaction manager over its handle as the runtime makes them.
class InboxTest : public ::testing::Test {
 protected:
  // Declared first, so it is constructed before the database members and destroyed after them.
  const testkit::SilencedLogger silenced_;
  // The schema must exist before the restaurant row can go in, and the row must exist before a
  // command can be stored, since a command for an unknown restaurant fails on its reference. A
  // failed migration leaves this function early, and the test body is then not run.
  void SetUp() override {
    path_ = dir_.File("data/pos-edge.db");
    db_ = sqlite::OpenWithDriver(path_, nullptr).value();
    ASSERT_TRUE(Migrate(db_));
    repo_ = std::make_unique<InboxRepository>(db_);
    tx_ = std::make_unique<sqlite::TxManager>(db_);
    AddRestaurant(at_.RestaurantID);
  }
  void TearDown() override {
    // The test's verdict no longer depends on the close, so its result is dropped. The handle is
    // tested first because SetUp may have ended before it was set.
    if (db_) (void)db_->Close();
  }

  // Takes the handle as a parameter so that a test can reopen the file and migrate it again
  // through the new one. The static folder is built once per process and shared by the tests;
  // backups go below the test's own temporary directory.
  Status Migrate(const std::shared_ptr<sqldb::Db>& db) {
    static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
    return sqlite::MigrateFSWithPolicy(ctx_, db, "", folder, "", "0.2.33", migrations::RequiredSchema(), nullptr,
                                       dir_.File("data/backups"));
  }

  // These three read db_ at the time of the call, so they follow the handle when a test replaces
  // it.
  void Exec(std::string_view sql, const sqldb::Args& args = {}) { testkit::Exec(*db_, sql, args); }
  std::int64_t Count(std::string_view sql, const sqldb::Args& args = {}) { return testkit::Count(*db_, sql, args); }
  std::string Text(std::string_view sql, const sqldb::Args& args = {}) { return testkit::Text(*db_, sql, args); }

  void AddRestaurant(const std::string& id) {
    Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
         "VALUES (?, 'R', 'UTC', 'EUR', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
         {id});
  }
  // The command id is "cmd-" plus the order id, so two intakes do not collide and neither names a
  // row of the command inbox. The integration is the same Id('i', 1) that the shipment test puts
  // in its fact.
  void AddIntake(const std::string& delivery_order_id) {
    Exec("INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
         "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, received_at, "
         "updated_at) VALUES (?, ?, ?, ?, ?, 'delivery', '2026-12-16T11:00:00Z', '{}', 'awaiting_operator', 1, 0, 0, "
         "'2026-12-16T10:00:00Z', '2026-12-16T10:00:00Z')",
         {delivery_order_id, "cmd-" + delivery_order_id, Id('i', 1), at_.RestaurantID, docs::Hex64('a')});
  }

  // Runs on ctx_, outside a transaction, unlike the two helpers below. The restaurant, node and
  // generation are read from at_ at the call, so changing at_.Generation sends the following
  // commands to another generation.
  Result<PersistedCommand> Persist(const Doc& envelope, Time received = kReceived) {
    return repo_->Persist(ctx_, docs::Text(envelope), at_.RestaurantID, at_.NodeID, at_.Generation, received);
  }
  // The repository refuses to record outside a transaction, so the helper opens one. It covers a
  // single document, and a refusal therefore cannot take an earlier record with it.
  Result<DeliveryResult> RecordResult(const Doc& doc) {
    return tx_->WithinTx(ctx_, [&](const Context& c) { return repo_->RecordResult(c, docs::Text(doc)); });
  }
  Result<DeliveryProjection> RecordProjection(const Doc& doc) {
    return tx_->WithinTx(ctx_, [&](const Context& c) { return repo_->RecordProjection(c, docs::Text(doc)); });
  }
  // Pairs command n with order n: Create(3) is command Id('c', 3) for order Id('o', 3). Tests that
  // need a second command for an order call the fixture directly.
  Doc Create(std::uint64_t n) { return docs::CreateEnvelope(at_, Id('c', n), Id('o', n)); }
  // Keeps the same pairing as Create. Tests call it again with equal arguments to replay a result
  // or to read its hash, so equal arguments have to give an equal document.
  Doc ResultOf(std::uint64_t n, std::int64_t revision, const std::string& state = "succeeded") {
    return docs::ResultDocument(at_, Id('c', n), Id('o', n), revision, state);
  }
  std::string State(std::uint64_t n) {
    return Text("SELECT state FROM delivery_command_inbox WHERE command_id = ?", {Id('c', n)});
  }

  // Declared before the handle, so the directory is destroyed after the fixture has let go of the
  // database.
  testing::TempDir dir_;
  std::string path_;
  // repo_ and tx_ are built over this handle in SetUp. Assigning a new one here does not move them
  // to it, so a test that reopens the file needs a new repository as well.
  std::shared_ptr<sqldb::Db> db_;
  std::unique_ptr<InboxRepository> repo_;
  std::unique_ptr<sqlite::TxManager> tx_;
  // Carries no transaction. Passing it straight to the repository is how the tests make a call
  // outside one.
  const Context ctx_ = Context::Background();
  // Not const: the test of pending outcome generations raises Generation between its commands.
  docs::Assignment at_{Id('r', 1), Id('n', 1), 1};
};

// The executors' path end to end, then the back-end starting again on the same file.
TEST_F(InboxTest, ACommandItsResultAndProjectionThroughTheFenceOfItsGeneration) {
  // Kept in a variable because the same envelope is sent again at the end of the test.
  const Doc create = Create(1);
  auto persisted = Persist(create);
  ASSERT_TRUE(persisted) << persisted.error().message();
  EXPECT_TRUE(persisted->Inserted);
  EXPECT_EQ(persisted->Command.State, "received");

  const Doc result = ResultOf(1, 1);
  const Doc projection = docs::ProjectionDocument(at_, Id('p', 1), Id('o', 1), 1, Id('c', 1));
  // Both documents go into one transaction, so they are stored together or not at all;
  // NORVA_TRY_VOID leaves the lambda at the first error. Each starts its own sequence at revision
  // 1, and the projection names the create command as its cause.
  ASSERT_TRUE(tx_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(repo_->RecordResult(c, docs::Text(result)));
    NORVA_TRY_VOID(repo_->RecordProjection(c, docs::Text(projection)));
    return Ok();
  }));
  EXPECT_EQ(State(1), "result_pending");
  // The first hint comes only now: the command above was stored while no assignment was known for
  // this restaurant.
  ASSERT_TRUE(repo_->RecordAssignmentHint(ctx_, at_.RestaurantID, at_.NodeID,
                                          {.State = "active", .TargetNodeID = at_.NodeID, .AssignmentGeneration = 1},
                                          kReceived));
  EXPECT_EQ(repo_->CurrentAssignment(ctx_, at_.RestaurantID, at_.NodeID)->State, "active");

  auto pending = repo_->PendingResultsForAssignment(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].Hash, result["result_hash"]);
  // The listing gives back the recorded text itself, not a form written anew from its parsed
  // members.
  EXPECT_EQ((*pending)[0].JSON, docs::Text(result));
  ASSERT_TRUE(repo_->AcknowledgeResult(ctx_, Id('c', 1), 1, result["result_hash"].get<std::string>(),
                                       At("2026-12-16T10:01:00Z")));
  EXPECT_EQ(State(1), "result_acked");
  EXPECT_EQ(repo_->PendingResultsForAssignment(ctx_, at_.RestaurantID, at_.NodeID, 1, 50)->size(), 0u);
  // Results and projections are acknowledged apart from each other: the result is done by now, and
  // the projection is still listed.
  auto projections = repo_->PendingProjectionsForAssignment(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
  ASSERT_EQ(projections->size(), 1u);
  ASSERT_TRUE(repo_->AcknowledgeProjection(ctx_, Id('p', 1), 1, projection["projection_hash"].get<std::string>(),
                                           At("2026-12-16T10:01:00Z")));

  // Observing the fence stores it as required. Until ConfirmFence succeeds, PendingFenceRecovery
  // gives 1 here, and afterwards it gives 0.
  ASSERT_TRUE(repo_->ObserveFence(ctx_, at_.RestaurantID, at_.NodeID, 1, At("2026-12-16T10:02:00Z")));
  EXPECT_EQ(repo_->FenceReceiptReady(ctx_, at_.RestaurantID, at_.NodeID, 1).value(), true);
  EXPECT_EQ(repo_->PendingFenceRecovery(ctx_, at_.RestaurantID, at_.NodeID).value(), 1);
  ASSERT_TRUE(repo_->ConfirmFence(ctx_, at_.RestaurantID, at_.NodeID, 1, At("2026-12-16T10:03:00Z")));
  // No further hint was recorded. CurrentAssignment answers from the stored hint together with the
  // fence, so confirming generation 1 is enough to turn active into unassigned, with an empty node
  // and generation 0.
  auto current = repo_->CurrentAssignment(ctx_, at_.RestaurantID, at_.NodeID);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->State, "unassigned");
  EXPECT_EQ(current->TargetNodeID, "");
  EXPECT_EQ(current->AssignmentGeneration, 0);
  EXPECT_EQ(repo_->PendingFenceRecovery(ctx_, at_.RestaurantID, at_.NodeID).value(), 0);

  // The confirmed fence closes the generation to new commands. The replay below still succeeds,
  // because its envelope is already stored; it comes back with the state it has reached and is not
  // inserted again.
  EXPECT_EQ(Outcome(Persist(Create(2))), kViolation);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 1);
  auto replay = Persist(create, At("2026-12-16T11:00:00Z"));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_FALSE(replay->Inserted);
  EXPECT_EQ(replay->Command.State, "result_acked");

  // The back-end starts on this file again: the migration runner checks every required table.
  ASSERT_TRUE(db_->Close());
  db_ = sqlite::OpenWithDriver(path_, nullptr).value();
  auto again = Migrate(db_);
  EXPECT_TRUE(again) << again.error().message();
  // repo_ still works on the closed handle, so the stored command is read through a repository
  // built over the new one.
  EXPECT_EQ(InboxRepository(db_).Get(ctx_, Id('c', 1))->State, "result_acked");
}

// White space between tokens does not count when an envelope is compared with the stored one, but
// the order of members and the spelling of numbers do. A sender that repeats a command has to
// repeat its text in that sense, not just its meaning.
TEST_F(InboxTest, AReplayIsTheStoredEnvelopeByteForByte) {
  const Doc create = Create(1);
  ASSERT_TRUE(Persist(create));
  const std::string stored = Text("SELECT envelope_json FROM delivery_command_inbox");
  const std::string text = docs::Text(create);
  struct Case {
    std::string name;
    std::string envelope;
    std::string want;
  };
  std::string reordered = text;
  {
    Doc r;
    r["tenant_id"] = create["tenant_id"];
    // Assigning tenant_id first and then the other members in their old order moves that one
    // member to the front. This relies on Doc keeping the order of insertion.
    for (auto it = create.begin(); it != create.end(); ++it) {
      if (it.key() != "tenant_id") r[it.key()] = it.value();
    }
    reordered = docs::Text(r);
  }
  std::string one_point_zero = text;
  // The searched text \"qty\":1 is 7 characters long, hence the count. If the fixture no longer
  // held it, find would give npos and replace would throw.
  one_point_zero.replace(one_point_zero.find("\"qty\":1"), 7, "\"qty\":1.0");
  const std::string spaced = create.dump(2);
  const Case cases[] = {
      {"white space only", " " + spaced + " ", kOk},
      {"members reordered", reordered, kIdempotency},
      {"1.0 for 1", one_point_zero, kIdempotency},
  };
  for (const Case& c : cases) {
    // The receipt time lies two hours after the stored one, so a replay that overwrote the row
    // would show in received_at further down.
    auto got = repo_->Persist(ctx_, c.envelope, at_.RestaurantID, at_.NodeID, 1, At("2026-12-16T12:00:00Z"));
    EXPECT_EQ(Outcome(got), c.want) << c.name;
    if (got) {
      EXPECT_FALSE(got->Inserted) << c.name;
      EXPECT_EQ(got->Command.EnvelopeJSON, stored) << c.name;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 1);
  // Joins both columns into one text, so a single comparison shows that neither the envelope nor
  // the first receipt time was touched.
  EXPECT_EQ(Text("SELECT envelope_json || received_at FROM delivery_command_inbox"), stored + "2026-12-16T10:00:00Z");
  // Refusals write nothing, and a zero receipt time is refused.
  EXPECT_EQ(Outcome(repo_->Persist(ctx_, "{}", at_.RestaurantID, at_.NodeID, 1, kReceived)), kInvalid);
  // The envelope is a good new command, so the zero time is what gets it refused.
  EXPECT_EQ(Outcome(Persist(Create(2), Time{})), kInvalid);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_command_inbox"), 1);
  // A restaurant the node does not know fails on its reference.
  docs::Assignment elsewhere{Id('r', 9), at_.NodeID, 1};
  // Checks just that the call fails, not which kind of error comes back, since the refusal rests
  // on the database reference.
  EXPECT_FALSE(repo_->Persist(ctx_, docs::Text(docs::CreateEnvelope(elsewhere, Id('c', 3), Id('o', 3))),
                              elsewhere.RestaurantID, at_.NodeID, 1, kReceived));
}

// A new result must carry the stored revision plus one, while an earlier revision may come again
// if it is the same text. The table runs with revision 2 stored, and nothing in it moves the row
// on.
TEST_F(InboxTest, ResultRevisionsAreStrictSuccessorsAndReplaysMatch) {
  ASSERT_TRUE(Persist(Create(1)));
  ASSERT_TRUE(RecordResult(ResultOf(1, 1, "pending")));
  ASSERT_TRUE(RecordResult(ResultOf(1, 2)));
  struct Case {
    std::string name;
    Doc doc;
    std::string want;
  };
  // Revision 3 is the right successor of 2, and the document is sealed again after the change. Its
  // revision and hash are therefore in order, and the refusal comes from the other delivery order.
  Doc other_order = ResultOf(1, 3);
  other_order["delivery_order_id"] = Id('o', 2);
  other_order = docs::Sealed(other_order, "result_hash");
  // Has the number of the stored first revision but another state, and so another hash.
  Doc changed_first = ResultOf(1, 1, "rejected");
  const Case cases[] = {
      {"revision 1 again", ResultOf(1, 1, "pending"), kOk},
      {"revision 1 with other content", changed_first, kIdempotency},
      {"revision 4 on 2", ResultOf(1, 4), kStale},
      {"a result of another delivery order", other_order, kViolation},
      {"a command that is not stored", ResultOf(7, 1), kNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(RecordResult(c.doc)), c.want) << c.name;
  // Members in another order under the same hash are another stored form.
  Doc reordered;
  const Doc second = ResultOf(1, 2);
  // Puts state in front; the loop then assigns it again without moving it. The document is not
  // sealed again and keeps the stored hash, so the refusal shows that the text is compared too.
  reordered["state"] = second["state"];
  for (auto it = second.begin(); it != second.end(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(Outcome(RecordResult(reordered)), kIdempotency);
  EXPECT_EQ(Count("SELECT result_revision FROM delivery_command_inbox"), 2);
  // Outside a transaction nothing is recorded.
  EXPECT_EQ(Outcome(repo_->RecordResult(ctx_, docs::Text(ResultOf(1, 3)))), kInvalid);

  // Two unacknowledged revisions: the row is acknowledged once both are.
  const std::string h1 = ResultOf(1, 1, "pending")["result_hash"], h2 = second["result_hash"];
  // Revision 2 is acknowledged before revision 1, so acknowledgements need not come in order. The
  // command row stays result_pending until the older one is acknowledged as well.
  ASSERT_TRUE(repo_->AcknowledgeResult(ctx_, Id('c', 1), 2, h2, At("2026-12-16T10:05:00Z")));
  EXPECT_EQ(State(1), "result_pending");
  ASSERT_TRUE(repo_->AcknowledgeResult(ctx_, Id('c', 1), 1, h1, At("2026-12-16T10:06:00Z")));
  EXPECT_EQ(State(1), "result_acked");
  struct Ack {
    std::string name;
    std::int64_t revision;
    std::string hash;
    Time at;
    std::string want;
  };
  // An acknowledgement names a stored revision by its number and exact hash. Sending it twice is
  // accepted, but the later time is not written: the stamp read below is still 10:06 and not
  // 10:07. Revision 0, a hash in upper case and a zero time are refused as input.
  const Ack acks[] = {
      {"twice", 1, h1, At("2026-12-16T10:07:00Z"), kOk},
      {"another hash", 1, h2, At("2026-12-16T10:07:00Z"), kIdempotency},
      {"an unknown revision", 5, h1, At("2026-12-16T10:07:00Z"), kNotFound},
      {"revision 0", 0, h1, At("2026-12-16T10:07:00Z"), kInvalid},
      {"an upper-case hash", 1, std::string(64, 'A'), At("2026-12-16T10:07:00Z"), kInvalid},
      {"no time", 1, h1, Time{}, kInvalid},
  };
  for (const Ack& a : acks) {
    EXPECT_EQ(Outcome(repo_->AcknowledgeResult(ctx_, Id('c', 1), a.revision, a.hash, a.at)), a.want) << a.name;
  }
  EXPECT_EQ(Text("SELECT acked_at FROM delivery_command_results WHERE result_revision = 1"), "2026-12-16T10:06:00Z");
  // Latest means the highest revision, not the last acknowledgement: revision 2 was acknowledged
  // at 10:05, a minute before revision 1.
  auto latest = repo_->LatestResult(ctx_, Id('c', 1));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Revision, 2);
  EXPECT_EQ(latest->AckedAt, At("2026-12-16T10:05:00Z"));
  // A later revision makes the row pending again.
  ASSERT_TRUE(RecordResult(ResultOf(1, 3)));
  EXPECT_EQ(State(1), "result_pending");
  // The acknowledgement stamp on the command row is cleared with the change of state. coalesce
  // gives NULL a text that can be compared.
  EXPECT_EQ(Text("SELECT coalesce(result_acked_at, '<null>') FROM delivery_command_inbox"), "<null>");
}

// An observed fence still lets a running command finish; a confirmed one closes its sequence of
// results.
TEST_F(InboxTest, NoNewResultRevisionAfterTheFenceIsConfirmed) {
  ASSERT_TRUE(Persist(Create(1)));
  const Doc first = ResultOf(1, 1);
  ASSERT_TRUE(RecordResult(first));
  ASSERT_TRUE(repo_->AcknowledgeResult(ctx_, Id('c', 1), 1, first["result_hash"].get<std::string>(), kReceived));
  ASSERT_TRUE(repo_->ObserveFence(ctx_, at_.RestaurantID, at_.NodeID, 1, kReceived));
  // Still only required: a new revision is taken.
  ASSERT_TRUE(RecordResult(ResultOf(1, 2)));
  ASSERT_TRUE(repo_->AcknowledgeResult(ctx_, Id('c', 1), 2, ResultOf(1, 2)["result_hash"].get<std::string>(),
                                       kReceived));
  ASSERT_TRUE(repo_->ConfirmFence(ctx_, at_.RestaurantID, at_.NodeID, 1, kReceived));
  // The refusal concerns new revisions. Revision 2 below matches what is stored, so sending it
  // again succeeds even after the confirmation.
  EXPECT_EQ(Outcome(RecordResult(ResultOf(1, 3))), kViolation);
  EXPECT_EQ(Outcome(RecordResult(ResultOf(1, 2))), kOk);
}

// Projections of an order form one sequence for its node and generation. Revision number,
// projection id, hash, restaurant and cause are checked separately, so each document below departs
// from an acceptable one in a single respect.
TEST_F(InboxTest, ProjectionRevisionsFollowTheirOrderNodeAndGeneration) {
  // The second restaurant has to exist, so that moving a projection to it is refused for differing
  // from revision 1 and not for a missing reference.
  AddRestaurant(Id('r', 2));
  ASSERT_TRUE(Persist(Create(1)));
  // The projection id is passed apart from the revision, so a case can reuse one of them with a
  // new value of the other. A cause of nullopt means that no command is named.
  const auto projection = [&](std::int64_t revision, std::optional<std::string> cause, std::uint64_t pid) {
    return docs::ProjectionDocument(at_, Id('p', pid), Id('o', 1), revision, cause);
  };
  // The first revision must name the command that caused it. Later ones may leave it out, as
  // revision 2 does further down.
  EXPECT_EQ(Outcome(RecordProjection(projection(1, std::nullopt, 1))), kViolation);
  ASSERT_TRUE(RecordProjection(projection(1, Id('c', 1), 1)));
  Doc moved = projection(2, std::nullopt, 2);
  // Restaurant 2 is written into what is otherwise the next valid revision. It is sealed again, so
  // its hash is right.
  moved["restaurant_id"] = Id('r', 2);
  moved = docs::Sealed(moved, "projection_hash");
  Doc other_cause = projection(2, Id('c', 9), 2);
  Doc same_key_other_id = projection(1, Id('c', 1), 3);
  // Revision 2 is the correct successor, but the id already belongs to revision 1.
  Doc same_id_other_revision = projection(2, std::nullopt, 1);
  Doc same_key_other_hash = projection(1, Id('c', 1), 1);
  // The financial state is changed and the document sealed again, so the same id and revision
  // arrive under another valid hash.
  same_key_other_hash["financial_state"] = "paid";
  same_key_other_hash = docs::Sealed(same_key_other_hash, "projection_hash");
  std::string too_big = docs::Text(projection(2, std::nullopt, 2));
  // Pads a valid revision 2 with trailing blanks up to exactly one byte over the limit, 1,048,577
  // for a limit of 1,048,576. The content would be accepted, so the size alone is tested.
  too_big.append(kMaxDeliveryDocumentBytes + 1 - too_big.size(), ' ');
  struct Case {
    std::string name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"revision 1 again", docs::Text(projection(1, Id('c', 1), 1)), kOk},
      {"revision 1 of another projection id", docs::Text(same_key_other_id), kIdempotency},
      {"revision 1 with another hash", docs::Text(same_key_other_hash), kIdempotency},
      {"a projection id reused for revision 2", docs::Text(same_id_other_revision), kIdempotency},
      {"revision 3 on 1", docs::Text(projection(3, std::nullopt, 3)), kStale},
      {"another restaurant than revision 1", docs::Text(moved), kViolation},
      {"a cause that is not stored", docs::Text(other_cause), kNotFound},
      {"1,048,577 bytes", too_big, kInvalid},
  };
  // Calls the repository directly because the helper takes a Doc, while the padded case exists
  // only as text.
  for (const Case& c : cases) {
    auto got = tx_->WithinTx(ctx_, [&](const Context& ctx) { return repo_->RecordProjection(ctx, c.doc); });
    EXPECT_EQ(Outcome(got), c.want) << c.name;
  }
  // The unpadded form of the refused oversized document goes in now, which also shows that the
  // table left the sequence at revision 1.
  ASSERT_TRUE(RecordProjection(projection(2, std::nullopt, 2)));
  EXPECT_EQ(repo_->LatestProjectionForDeliveryOrder(ctx_, Id('o', 1))->Revision, 2);
  EXPECT_EQ(Outcome(repo_->RecordProjection(ctx_, docs::Text(projection(3, std::nullopt, 3)))), kInvalid);
  // Another generation of the same order starts at 1 again, named by a command of that generation.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_projections"), 2);
}

// The listings of stored times order by instant: ".1Z" is later than "Z" but sorts before it as text.
TEST_F(InboxTest, ListingsOrderStoredTimesAsInstants) {
  // Command 1 is stored first but received a tenth of a second after command 2. Insertion order
  // and text order would both give 1 before 2, so finding 2 first shows the order by instant.
  ASSERT_TRUE(Persist(Create(1), At("2026-12-16T10:00:00.1Z")));
  ASSERT_TRUE(Persist(Create(2), At("2026-12-16T10:00:00Z")));
  ASSERT_TRUE(RecordResult(ResultOf(1, 1)));
  ASSERT_TRUE(RecordResult(ResultOf(2, 1)));
  auto for_assignment = repo_->PendingResultsForAssignment(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
  ASSERT_TRUE(for_assignment);
  ASSERT_EQ(for_assignment->size(), 2u);
  EXPECT_EQ((*for_assignment)[0].CommandID, Id('c', 2));
  // The same order must hold for the listing that is not limited to a restaurant, node and
  // generation.
  auto all = repo_->PendingResults(ctx_, 50);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].CommandID, Id('c', 2));

  Doc pay1 = Create(3), pay2 = Create(4);
  // Turns two create envelopes into payment facts in place. They have no result yet, so both are
  // due to be listed.
  for (Doc* p : {&pay1, &pay2}) {
    (*p)["command_type"] = "delivery.payment_fact";
    (*p)["schema_version"] = 3;
    (*p)["expected_version"] = 1;
    (*p)["financial_context"] = nullptr;
  }
  // The two times are 10 microseconds apart, .50001 against .5, so an order that stopped at
  // milliseconds would see a tie. As text, .50001Z comes before .5Z, which would put command 3
  // first.
  ASSERT_TRUE(Persist(pay1, At("2026-12-16T10:00:00.50001Z")));
  ASSERT_TRUE(Persist(pay2, At("2026-12-16T10:00:00.5Z")));
  auto payments = repo_->PendingPaymentCommands(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
  ASSERT_TRUE(payments);
  ASSERT_EQ(payments->size(), 2u);
  EXPECT_EQ((*payments)[0].CommandID, Id('c', 4));
}

// Where a fact's order stands: it may come while its create waits for the restaurant, or while none
// came and the generation is not fenced; a create rejected here refuses it; the fence ends the wait of
// a fact whose create never came, which is then listed again so that it can end.
TEST_F(InboxTest, AnOrdersArrivalFollowsItsCreateAndTheFence) {
  using inbox::OrderArrival;
  // Stores a payment fact as command n for an order given separately, then records that it awaits
  // an action. With that result it is no longer listed as pending, until something ends the wait
  // for its order.
  const auto fact = [&](std::uint64_t n, std::uint64_t order) {
    Doc f = Create(n);
    f["delivery_order_id"] = Id('o', order);
    f["command_type"] = "delivery.payment_fact";
    f["schema_version"] = 3;
    f["expected_version"] = 1;
    f["financial_context"] = Doc::object();
    EXPECT_TRUE(Persist(f));
    EXPECT_TRUE(RecordResult(docs::ResultDocument(at_, Id('c', n), Id('o', order), 1, "awaiting_action")));
  };
  const auto arrival = [&](std::uint64_t n) { return repo_->DeliveryOrderArrival(ctx_, Id('c', n)).value(); };
  // Returns the command ids in the order of the listing, so the comparisons check both which facts
  // come back and their sequence.
  const auto listed = [&] {
    std::vector<std::string> ids;
    const auto pending = repo_->PendingPaymentCommands(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
    EXPECT_TRUE(pending) << pending.error().message();
    if (pending) {
      for (const auto& c : *pending) ids.push_back(c.CommandID);
    }
    return ids;
  };
  // Sets up three orders: the create of order 1 waits for an action, the create of order 2 was
  // rejected, and order 3 has no create. Facts 11, 12 and 13 belong to them in that order.
  ASSERT_TRUE(Persist(Create(1)));
  ASSERT_TRUE(RecordResult(ResultOf(1, 1, "awaiting_action")));
  ASSERT_TRUE(Persist(Create(2)));
  ASSERT_TRUE(RecordResult(docs::ResultDocument(at_, Id('c', 2), Id('o', 2), 1, "rejected", "rejected")));
  fact(11, 1);
  fact(12, 2);
  fact(13, 3);
  EXPECT_EQ(arrival(11), OrderArrival::kMayCome);
  EXPECT_EQ(arrival(12), OrderArrival::kRefused);
  EXPECT_EQ(arrival(13), OrderArrival::kMayCome);
  // A fact whose order may still come stays out of the listing. Fact 12 is in it because its order
  // was refused.
  EXPECT_EQ(listed(), std::vector<std::string>{Id('c', 12)});

  // The fence is only observed here, not confirmed, and that is already enough to end the wait of
  // fact 13.
  ASSERT_TRUE(repo_->ObserveFence(ctx_, at_.RestaurantID, at_.NodeID, 1, kReceived));
  EXPECT_EQ(arrival(11), OrderArrival::kMayCome) << "its create still waits";
  EXPECT_EQ(arrival(12), OrderArrival::kRefused);
  EXPECT_EQ(arrival(13), OrderArrival::kNeverCame);
  EXPECT_EQ(listed(), (std::vector<std::string>{Id('c', 12), Id('c', 13)}));
  // A command that is not stored is an error, and is not reported as an order that never came.
  auto unknown = repo_->DeliveryOrderArrival(ctx_, Id('c', 99));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrNotFound)) << unknown.error().message();
}

// Follows one fact through the listing: in it while there is no result, out while it waits for an
// action, in again once its order's create is rejected, and out for good when it succeeds.
TEST_F(InboxTest, PendingFactCommandsWaitForTheirOrderOrItsEnd) {
  Doc fact = Create(1);
  fact["command_type"] = "delivery.payment_fact";
  fact["schema_version"] = 3;
  fact["expected_version"] = 1;
  fact["financial_context"] = Doc::object();
  ASSERT_TRUE(Persist(fact));
  const auto listed = [&] { return repo_->PendingPaymentCommands(ctx_, at_.RestaurantID, at_.NodeID, 1, 50)->size(); };
  EXPECT_EQ(listed(), 1u);
  ASSERT_TRUE(RecordResult(ResultOf(1, 1, "awaiting_action")));
  EXPECT_EQ(listed(), 0u);
  // The order's create command ended rejected: listed again.
  Doc create = docs::CreateEnvelope(at_, Id('c', 2), Id('o', 1));
  ASSERT_TRUE(Persist(create));
  // The create is stored but has no result, which reads as pending_edge. Order 5 below, for which
  // no command is stored, reads the same, so this status does not prove that a create arrived.
  EXPECT_EQ(repo_->PaymentIntakeStatus(ctx_, Id('o', 1)).value(), "pending_edge");
  Doc rejected = docs::ResultDocument(at_, Id('c', 2), Id('o', 1), 1, "rejected", "rejected");
  ASSERT_TRUE(RecordResult(rejected));
  EXPECT_EQ(repo_->PaymentIntakeStatus(ctx_, Id('o', 1)).value(), "rejected");
  EXPECT_EQ(repo_->PaymentIntakeStatus(ctx_, Id('o', 5)).value(), "pending_edge");
  // The fact itself has not changed since it left the list; the rejected create of its order
  // brings it back.
  EXPECT_EQ(listed(), 1u);
  ASSERT_TRUE(RecordResult(ResultOf(1, 2, "succeeded")));
  EXPECT_EQ(listed(), 0u);
  // Tests the values just outside the permitted range of 1 to 50.
  for (int limit : {0, 51}) {
    EXPECT_EQ(Outcome(repo_->PendingPaymentCommands(ctx_, at_.RestaurantID, at_.NodeID, 1, limit)), kInvalid);
  }
  // The limit of 10 is fine; the negative last argument is refused. The table in the next test
  // passes 0 there and succeeds.
  EXPECT_EQ(Outcome(repo_->PendingFulfillmentCommands(ctx_, at_.RestaurantID, at_.NodeID, 1, 10, -1)), kInvalid);
}

// Each operation keeps its kind: the ones that need the caller's transaction refuse without one,
// and the ones that run on the handle refuse inside one instead of waiting on its connection.
TEST_F(InboxTest, EachOperationRunsWhereItsKindSays) {
  const ExternalFulfillmentFact fact{.CommandID = Id('c', 1), .DeliveryOrderID = Id('o', 1)};
  const DeliveryProjection base{.ProjectionID = Id('p', 1), .Hash = docs::Hex64('a')};
  const std::string r = at_.RestaurantID, n = at_.NodeID;
  struct Op {
    std::string name;
    // One signature for the whole table, so the loops can run an operation with or without a
    // transaction by choosing the context.
    std::function<Status(const Context&)> call;
  };
  // Drops the value and keeps the error, so operations with different result types fit the same
  // table.
  const auto status = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  // These operations belong inside the caller's transaction. The loop after the table passes ctx_,
  // which has none, and expects a refusal from each.
  const Op outside_only[] = {
      {"RecordResult", [&](const Context& c) { return status(repo_->RecordResult(c, "{}")); }},
      {"RecordProjection", [&](const Context& c) { return status(repo_->RecordProjection(c, "{}")); }},
      {"BindExternalShipment", [&](const Context& c) { return repo_->BindExternalShipment(c, fact); }},
      {"RecordExternalFulfillmentFact", [&](const Context& c) { return repo_->RecordExternalFulfillmentFact(c, fact); }},
      {"RecordPendingPriceApproval",
       [&](const Context& c) { return repo_->RecordPendingPriceApproval(c, Id('c', 1), base, R"({"hash":"x"})", kReceived); }},
      {"DecidePriceApproval",
       [&](const Context& c) {
         return repo_->DecidePriceApproval(c, Id('c', 1), docs::Hex64('a'), "approved", Id('e', 1), "ok", kReceived);
       }},
      {"GetAcknowledgedAmendmentBase",
       [&](const Context& c) { return status(repo_->GetAcknowledgedAmendmentBase(c, Id('c', 1))); }},
  };
  for (const Op& op : outside_only) EXPECT_EQ(Outcome(op.call(ctx_)), kInvalid) << op.name;
  // These run twice: with ctx_ they succeed although nothing has been stored for them, and with a
  // transaction's context they are refused. An empty result is thus a success and not a not-found
  // error.
  const Op handle_only[] = {
      {"PendingPaymentCommands", [&](const Context& c) { return status(repo_->PendingPaymentCommands(c, r, n, 1, 5)); }},
      {"PendingFulfillmentCommands",
       [&](const Context& c) { return status(repo_->PendingFulfillmentCommands(c, r, n, 1, 5, 0)); }},
      {"ListExternalFulfillmentStatuses",
       [&](const Context& c) { return status(repo_->ListExternalFulfillmentStatuses(c, r, Id('o', 1))); }},
      {"PendingResultsForAssignment",
       [&](const Context& c) { return status(repo_->PendingResultsForAssignment(c, r, n, 1, 5)); }},
      {"PendingProjectionsForAssignment",
       [&](const Context& c) { return status(repo_->PendingProjectionsForAssignment(c, r, n, 1, 5)); }},
      {"PendingProjections", [&](const Context& c) { return status(repo_->PendingProjections(c, 5)); }},
      {"PendingOutcomeAssignments",
       [&](const Context& c) { return status(repo_->PendingOutcomeAssignments(c, r, n, 0, 5)); }},
      {"CurrentAssignment", [&](const Context& c) { return status(repo_->CurrentAssignment(c, r, n)); }},
      {"PendingFenceRecovery", [&](const Context& c) { return status(repo_->PendingFenceRecovery(c, r, n)); }},
  };
  for (const Op& op : handle_only) {
    EXPECT_EQ(Outcome(op.call(ctx_)), kOk) << op.name;
    // The refusal is handed back out of the lambda, so WithinTx returns the operation's own error
    // and Outcome can name it.
    Status inside = tx_->WithinTx(ctx_, [&](const Context& c) { return op.call(c); });
    EXPECT_EQ(Outcome(inside), kInvalid) << op.name;
  }
}

// One stored row goes through the table from top to bottom, and a step starts from what the last
// one left, so the steps cannot be reordered. The stored form is read after refusals too, which
// shows that they change nothing.
TEST_F(InboxTest, AssignmentMovesOnlyOverConfirmedFences) {
  const std::string r = at_.RestaurantID, n = at_.NodeID;
  // An unassigned hint names no node. Its generation must be 0, as the refused step with
  // generation 3 shows.
  const auto hint = [&](std::string state, std::int64_t g) {
    return DeliveryAssignmentHint{.State = state, .TargetNodeID = state == "unassigned" ? "" : n,
                                  .AssignmentGeneration = g};
  };
  struct Step {
    std::string name;
    std::function<Status()> call;
    std::string want;
    std::string stored;  // state/generation after the step
  };
  const auto record = [&](std::string state, std::int64_t g) {
    // Captures by copy because the lambda runs later, from the loop, when the parameters of record
    // no longer exist.
    return [=, this] { return repo_->RecordAssignmentHint(ctx_, r, n, hint(state, g), kReceived); };
  };
  const auto fence = [&](std::int64_t g) {
    return [=, this]() -> Status {
      // The confirmation is reached only when observing the fence succeeded; otherwise that error
      // is the outcome of the step.
      NORVA_TRY_VOID(repo_->ObserveFence(ctx_, r, n, g, kReceived));
      return repo_->ConfirmFence(ctx_, r, n, g, kReceived);
    };
  };
  // A row at generation 3 cannot move to active 4 or to unassigned until fence 3 is confirmed, and
  // cannot go from fencing back to active. Leaving it stores unassigned/3: the number stays as a
  // mark, so 3 is refused afterwards and 4 is taken.
  const Step steps[] = {
      {"first hint active 3", record("active", 3), kOk, "active/3"},
      {"active 3 again", record("active", 3), kOk, "active/3"},
      {"active 4 before 3 is confirmed", record("active", 4), kViolation, "active/3"},
      {"unassigned before 3 is confirmed", record("unassigned", 0), kViolation, "active/3"},
      {"fencing 3", record("fencing", 3), kOk, "fencing/3"},
      {"fencing 3 to active 3", record("active", 3), kViolation, "fencing/3"},
      {"active 2", record("active", 2), kViolation, "fencing/3"},
      {"a hint for another node",
       [&] {
         // The hint is addressed to node 1 but targets node 2. That contradiction lies in the
         // input itself, so it is invalid whatever is stored.
         return repo_->RecordAssignmentHint(
             ctx_, r, n, {.State = "active", .TargetNodeID = Id('n', 2), .AssignmentGeneration = 4}, kReceived);
       },
       kInvalid, "fencing/3"},
      {"an unassigned hint with a generation", record("unassigned", 3), kInvalid, "fencing/3"},
      {"generation 2^53", record("active", 9007199254740992), kInvalid, "fencing/3"},
      {"a row of another node",
       [&] {
         // Here both the caller and the target are node 2, so the hint agrees with itself. It is
         // refused because the restaurant's stored row belongs to node 1.
         return repo_->RecordAssignmentHint(
             ctx_, r, Id('n', 2), {.State = "active", .TargetNodeID = Id('n', 2), .AssignmentGeneration = 5},
             kReceived);
       },
       kViolation, "fencing/3"},
      {"fence 3 observed and confirmed", fence(3), kOk, "fencing/3"},
      {"unassigned after confirmation", record("unassigned", 0), kOk, "unassigned/3"},
      {"unassigned again", record("unassigned", 0), kOk, "unassigned/3"},
      {"active 3 after leaving it", record("active", 3), kViolation, "unassigned/3"},
      {"fencing 3 after leaving it", record("fencing", 3), kViolation, "unassigned/3"},
      {"active 4", record("active", 4), kOk, "active/4"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Outcome(s.call()), s.want) << s.name;
    // Reads without a condition because the steps work on one restaurant and so on one row.
    EXPECT_EQ(Text("SELECT state || '/' || assignment_generation FROM delivery_assignment_discovery"), s.stored)
        << s.name;
  }
  auto current = repo_->CurrentAssignment(ctx_, r, n);
  EXPECT_EQ(current->State + "/" + current->TargetNodeID, "active/" + n);
  // A restaurant whose row belongs to another node gives an error, while one without a row reads
  // as unassigned.
  EXPECT_EQ(Outcome(repo_->CurrentAssignment(ctx_, r, Id('n', 2))), kViolation);
  EXPECT_EQ(repo_->CurrentAssignment(ctx_, Id('r', 7), n)->State, "unassigned");
}

TEST_F(InboxTest, CurrentAssignmentOfAConfirmedFencingGenerationIsUnassigned) {
  const std::string r = at_.RestaurantID, n = at_.NodeID;
  ASSERT_TRUE(repo_->RecordAssignmentHint(ctx_, r, n, {.State = "fencing", .TargetNodeID = n, .AssignmentGeneration = 5},
                                          kReceived));
  EXPECT_EQ(repo_->CurrentAssignment(ctx_, r, n)->State, "fencing");
  ASSERT_TRUE(repo_->ObserveFence(ctx_, r, n, 5, kReceived));
  // No command of generation 5 is stored, so nothing holds the confirmation back.
  ASSERT_TRUE(repo_->ConfirmFence(ctx_, r, n, 5, kReceived));
  // The last hint still says fencing; the confirmed fence alone changes the answer.
  EXPECT_EQ(repo_->CurrentAssignment(ctx_, r, n)->State, "unassigned");
}

TEST_F(InboxTest, OneRequiredFenceAtATimeAndReadinessWaitsForFinalResults) {
  const std::string r = at_.RestaurantID, n = at_.NodeID;
  // Before the fence is observed, its readiness is an error and not false.
  EXPECT_EQ(Outcome(repo_->FenceReceiptReady(ctx_, r, n, 5)), kNotFound);
  ASSERT_TRUE(repo_->ObserveFence(ctx_, r, n, 5, kReceived));
  // Fence 5 is still required, so the next generation has to wait. The same fence for another node
  // is refused as well, while observing it again for its own node is accepted.
  EXPECT_EQ(Outcome(repo_->ObserveFence(ctx_, r, n, 6, kReceived)), kViolation);
  EXPECT_EQ(Outcome(repo_->ObserveFence(ctx_, r, Id('n', 2), 5, kReceived)), kViolation);
  ASSERT_TRUE(repo_->ObserveFence(ctx_, r, n, 5, kReceived));
  // A fence that is only required already counts as fenced; generation 4 has no fence.
  EXPECT_EQ(repo_->AssignmentFenced(ctx_, r, n, 5).value(), true);
  EXPECT_EQ(repo_->AssignmentFenced(ctx_, r, n, 4).value(), false);
  // A command of generation 5 stored before the fence, ended awaiting an action.
  testkit::Exec(*db_,
                "INSERT INTO delivery_command_inbox (command_id, command_type, tenant_id, server_id, integration_id, "
                "delivery_order_id, restaurant_id, target_node_id, assignment_generation, expected_version, "
                "payload_hash, envelope_sha256, envelope_json, issued_at, expires_at, state, result_revision, "
                "result_hash, result_json, result_acked_at, received_at, updated_at) VALUES (?, 'delivery.cancel', "
                "'t', 's', ?, ?, ?, ?, 5, 1, ?, ?, '{}', 'x', 'x', 'result_acked', 1, ?, "
                "'{\"state\":\"awaiting_action\"}', 'x', 'x', 'x')",
                {Id('c', 1), Id('i', 1), Id('o', 1), r, n, docs::Hex64('a'), docs::Hex64('b'), docs::Hex64('c')});
  // The row is marked result_acked, yet its result still awaits an action. The acknowledgement
  // alone does not make the fence ready; the result has to be a final one.
  EXPECT_EQ(repo_->FenceReceiptReady(ctx_, r, n, 5).value(), false);
  EXPECT_EQ(Outcome(repo_->ConfirmFence(ctx_, r, n, 5, kReceived)), kViolation);
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "required");
  // Changes nothing but the state inside the result text, so readiness must be read from there.
  Exec("UPDATE delivery_command_inbox SET result_json = '{\"state\":\"succeeded\"}'");
  EXPECT_EQ(repo_->FenceReceiptReady(ctx_, r, n, 5).value(), true);
  ASSERT_TRUE(repo_->ConfirmFence(ctx_, r, n, 5, At("2026-12-16T12:00:00Z")));
  // Confirming again succeeds but keeps the first time, 12:00 and not 13:00.
  ASSERT_TRUE(repo_->ConfirmFence(ctx_, r, n, 5, At("2026-12-16T13:00:00Z")));
  EXPECT_EQ(Text("SELECT confirmed_at FROM delivery_command_fences"), "2026-12-16T12:00:00Z");
  // Observing a confirmed fence again must not set it back to required, which would reopen a
  // finished generation.
  ASSERT_TRUE(repo_->ObserveFence(ctx_, r, n, 5, kReceived));
  EXPECT_EQ(Text("SELECT state FROM delivery_command_fences"), "confirmed");
  // With fence 5 confirmed, the generation refused earlier can be observed.
  ASSERT_TRUE(repo_->ObserveFence(ctx_, r, n, 6, kReceived));
}

TEST_F(InboxTest, PendingOutcomeAssignmentsAreTheGenerationsAboveTheCursor) {
  const std::string r = at_.RestaurantID, n = at_.NodeID;
  for (std::int64_t g : {2, 3, 4, 5}) {
    // The helpers build from at_, so in this loop command g, its order and its documents belong to
    // generation g.
    at_.Generation = g;
    ASSERT_TRUE(Persist(Create(g)));
    if (g != 5) {
      ASSERT_TRUE(RecordResult(ResultOf(g, 1)));
    } else {
      // Generation 5 gets a projection and no result, so its place in the list shows that an
      // unacknowledged projection is enough.
      ASSERT_TRUE(RecordProjection(docs::ProjectionDocument(at_, Id('p', g), Id('o', g), 1, Id('c', g))));
    }
  }
  // The cursor is exclusive: above 3 lie 4 and 5. Starting from 0 with a limit of 2 gives the
  // lowest two, 2 and 3, so the last value can serve as the next cursor.
  EXPECT_EQ(repo_->PendingOutcomeAssignments(ctx_, r, n, 3, 50).value(), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(repo_->PendingOutcomeAssignments(ctx_, r, n, 0, 2).value(), (std::vector<std::int64_t>{2, 3}));
  for (int limit : {0, 51}) EXPECT_EQ(Outcome(repo_->PendingOutcomeAssignments(ctx_, r, n, 0, limit)), kInvalid);
}

TEST_F(InboxTest, ShipmentBindingsAndFactsAreWrittenOnce) {
  // Both orders have an intake, so the refusal for order 2 below concerns the shipment that is
  // already bound to order 1.
  AddIntake(Id('o', 1));
  AddIntake(Id('o', 2));
  Doc fact = Create(1);
  ASSERT_TRUE(Persist(fact));
  // The recorded time has a fraction of half a second, so reading it back also checks that
  // fractions survive storage.
  ExternalFulfillmentFact f{.CommandID = Id('c', 1), .DeliveryOrderID = Id('o', 1), .IntegrationID = Id('i', 1),
                            .ProviderID = "prov-1", .MerchantID = "m-1", .ExternalEventID = "ev-1",
                            .PayloadHash = docs::Hex64('a'), .ShipmentKey = "ship-1", .Kind = "assigned",
                            .ObservedVersion = 1, .OccurredAt = kReceived, .Disposition = "applied",
                            .ReasonCode = "", .Version = 3, .RecordedAt = At("2026-12-16T10:00:00.5Z")};
  const auto in_tx = [&](std::function<Status(const Context&)> fn) { return tx_->WithinTx(ctx_, fn); };
  EXPECT_EQ(Outcome(in_tx([&](const Context& c) { return repo_->BindExternalShipment(c, f); })), kOk);
  // Binding the same shipment to the same order again succeeds; the same shipment for another
  // order breaks the rule that a binding stays with its first order.
  EXPECT_EQ(Outcome(in_tx([&](const Context& c) { return repo_->BindExternalShipment(c, f); })), kOk);
  ExternalFulfillmentFact other = f;
  other.DeliveryOrderID = Id('o', 2);
  EXPECT_EQ(Outcome(in_tx([&](const Context& c) { return repo_->BindExternalShipment(c, other); })), kViolation);
  ASSERT_TRUE(in_tx([&](const Context& c) { return repo_->RecordExternalFulfillmentFact(c, f); }));
  // Unlike a binding, a fact cannot be recorded twice, even with equal content. Callers find the
  // earlier one with FindExternalFulfillmentEvent.
  EXPECT_FALSE(in_tx([&](const Context& c) { return repo_->RecordExternalFulfillmentFact(c, f); }));
  auto found = repo_->FindExternalFulfillmentEvent(ctx_, f);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Version, 3);
  EXPECT_EQ(found->RecordedAt, f.RecordedAt);
  EXPECT_EQ(repo_->LatestAppliedExternalShipment(ctx_, Id('o', 1)).value(), "ship-1");
  // Order 2 has an intake but no applied fact, which is reported as not found and not as an empty
  // key.
  EXPECT_EQ(Outcome(repo_->LatestAppliedExternalShipment(ctx_, Id('o', 2))), kNotFound);
  EXPECT_EQ(repo_->HasUnresolvedExternalFulfillment(ctx_, Id('o', 1)).value(), false);
  // These statements go past the repository on the plain handle, so the refusal must come from the
  // database itself. The text is looked for inside the message, which may hold more around it.
  for (const char* sql : {"UPDATE delivery_external_shipments SET shipment_key = 'x'",
                          "DELETE FROM delivery_external_shipments"}) {
    auto r = db_->ExecContext(ctx_, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find("external shipment binding is immutable"), std::string::npos) << sql;
  }
  for (const char* sql : {"UPDATE delivery_external_fulfillment_facts SET kind = 'arrived'",
                          "DELETE FROM delivery_external_fulfillment_facts"}) {
    auto r = db_->ExecContext(ctx_, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find("external fulfillment fact is immutable"), std::string::npos) << sql;
  }
}

// An amendment of an accepted, acknowledged delivery order waiting for a manager's price decision.
class PriceApprovalTest : public InboxTest {
 protected:
  // Builds the state in the order the checks need: the create, its accepted projection, the
  // acknowledgement of that projection, then the amendment that names it as base. Command 1 is the
  // create and command 2 the amendment, both for order 1.
  void SetUp() override {
    InboxTest::SetUp();
    ASSERT_TRUE(Persist(Create(1)));
    base_doc_ = docs::Accepted(docs::ProjectionDocument(at_, Id('p', 1), Id('o', 1), 1, Id('c', 1)), Id('e', 1));
    auto stored = RecordProjection(base_doc_);
    ASSERT_TRUE(stored);
    // Keeps the projection as the repository returned it, so its id, revision and hash are the
    // stored ones.
    base_ = *stored;
    ASSERT_TRUE(repo_->AcknowledgeProjection(ctx_, base_.ProjectionID, 1, base_.Hash, kReceived));
    Doc amend = docs::CreateEnvelope(at_, Id('c', 2), Id('o', 1));
    amend["command_type"] = "delivery.amend";
    amend["schema_version"] = 3;
    amend["expected_version"] = 2;
    amend["order_admission_seq"] = 1;
    amend["request_hash"] = docs::Hex64('b');
    amend["base_projection_hash"] = docs::Hex64('c');
    // These three members repeat the id, revision and hash of base_ and tie the amendment to it.
    // base_projection_hash above is just a well-formed value.
    amend["base_edge_projection_id"] = base_.ProjectionID;
    amend["base_edge_revision"] = 1;
    amend["base_edge_projection_hash"] = base_.Hash;
    ASSERT_TRUE(Persist(amend));
    ASSERT_TRUE(RecordResult(docs::ResultDocument(at_, Id('c', 2), Id('o', 1), 1, "awaiting_action",
                                                  "awaiting_price_approval")));
    // The blanks and the trailing zero of 2.50 are deliberate: a later check shows that the stored
    // text loses the first and keeps the second.
    comparison_ = R"({ "hash": ")" + docs::Hex64('f') + R"(", "lines": [1, 2.50] })";
  }
  Status Record(const std::string& comparison, const DeliveryProjection& base) {
    return tx_->WithinTx(ctx_, [&](const Context& c) {
      return repo_->RecordPendingPriceApproval(c, Id('c', 2), base, comparison, kReceived);
    });
  }
  // An empty hash stands for the hash inside comparison_, which is Hex64('f'). The deciding id and
  // the time are fixed, so two calls differ only in decision, reason or hash.
  Status Decide(std::string_view decision, std::string_view reason, std::string_view hash = {}) {
    const std::string h = hash.empty() ? docs::Hex64('f') : std::string(hash);
    return tx_->WithinTx(ctx_, [&](const Context& c) {
      return repo_->DecidePriceApproval(c, Id('c', 2), h, decision, Id('e', 7), reason, At("2026-12-16T10:30:00Z"));
    });
  }

  Doc base_doc_;
  DeliveryProjection base_;
  std::string comparison_;
};

TEST_F(PriceApprovalTest, APendingApprovalIsRecordedOnceAndDecidedOnce) {
  ASSERT_TRUE(Record(comparison_, base_));
  EXPECT_TRUE(Record(comparison_, base_));
  // Has the hash of the recorded comparison but other lines, so the content is compared and not
  // just the hash it states.
  EXPECT_EQ(Outcome(Record(R"({"hash":")" + docs::Hex64('f') + R"(","lines":[]})", base_)), kIdempotency);
  DeliveryProjection old = base_;
  // Claims revision 2 while the stored base is revision 1.
  old.Revision = 2;
  EXPECT_EQ(Outcome(Record(comparison_, old)), kStale);
  EXPECT_EQ(Outcome(Record(R"({"hash":"short"})", base_)), kInvalid);
  auto stored = tx_->WithinTx(ctx_, [&](const Context& c) { return repo_->GetPriceApproval(c, Id('c', 2)); });
  ASSERT_TRUE(stored);
  // Blanks between tokens are gone, but 2.50 is not shortened to 2.5, so the amounts keep the
  // spelling they were sent with.
  EXPECT_EQ(stored->ComparisonJSON, R"({"hash":")" + docs::Hex64('f') + R"(","lines":[1,2.50]})");
  EXPECT_EQ(stored->State, "pending");

  auto listed = repo_->ListPendingPriceApprovals(ctx_, at_.RestaurantID, 50);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // This listing allows 1 to 200, wider than the 1 to 50 of the pending command listings.
  for (int limit : {0, 201}) EXPECT_EQ(Outcome(repo_->ListPendingPriceApprovals(ctx_, at_.RestaurantID, limit)), kInvalid);

  struct Case {
    std::string name;
    std::string decision;
    std::string reason;
    std::string hash;
    std::string want;
  };
  // The cases run in order on one approval, which stays pending until the fifth. The reason is
  // trimmed before it is stored or compared, so the sixth case repeats the fifth without the
  // blanks. A reason of 500 bytes passes the length check and is refused only because a decision
  // exists; 501 bytes fail on length.
  const Case cases[] = {
      {"a reason of 501 bytes", "approved", std::string(501, 'r'), "", kInvalid},
      {"a reason of blanks", "approved", "   ", "", kInvalid},
      {"an unknown decision", "maybe", "ok", "", kInvalid},
      {"another comparison", "approved", "ok", docs::Hex64('0'), "delivery price comparison changed"},
      {"approved", "approved", "  prices checked  ", "", kOk},
      {"the same decision twice", "approved", "prices checked", "", kOk},
      {"another reason", "approved", "other", "", kIdempotency},
      {"another decision", "rejected", "prices checked", "", kIdempotency},
      {"a reason of 500 bytes after it was decided", "approved", std::string(500, 'r'), "", kIdempotency},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(Decide(c.decision, c.reason, c.hash)), c.want) << c.name;
  EXPECT_EQ(Text("SELECT state || '/' || reason FROM delivery_amendment_price_approvals"), "approved/prices checked");
  EXPECT_EQ(repo_->ListPendingPriceApprovals(ctx_, at_.RestaurantID, 50)->size(), 0u);
  // A repeated record after the decision still succeeds.
  EXPECT_TRUE(Record(comparison_, base_));
}

TEST_F(PriceApprovalTest, ADecisionNeedsTheFirstResultAwaitingAction) {
  ASSERT_TRUE(Record(comparison_, base_));
  // The approval itself is still pending. What closes it to a decision is the command's result,
  // now at revision 2 and succeeded.
  ASSERT_TRUE(RecordResult(docs::ResultDocument(at_, Id('c', 2), Id('o', 1), 2, "succeeded", "awaiting_operator")));
  EXPECT_EQ(Outcome(Decide("approved", "ok")), "state transition is not allowed");
}

// Two managers decide at once: one decision is stored, the other is refused.
TEST_F(PriceApprovalTest, RacingDecisionsStoreOneAndRefuseTheOther) {
  ASSERT_TRUE(Record(comparison_, base_));
  // A starting gate: a thread counts itself in and spins until all eight are there, so the
  // decisions overlap as far as possible.
  std::atomic<int> go{0};
  // One slot per thread, sized before the threads start, so they write without a lock.
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // thread runs.
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < 8) std::this_thread::yield();
      // The reasons differ in every thread, so two decisions are never equal and a loser cannot
      // succeed as a repeat of the winner. That is why exactly one success is expected.
      outcomes[i] = Outcome(Decide(i % 2 == 0 ? "approved" : "rejected", "reason " + std::to_string(i)));
    });
  }
  // The outcomes may be read only after the threads have ended.
  for (std::thread& t : threads) t.join();
  int ok = 0;
  for (const std::string& o : outcomes) {
    if (o == kOk) {
      ++ok;
    } else {
      // Which of the two refusals a loser gets can depend on timing, so both are accepted.
      EXPECT_TRUE(o == kIdempotency || o == kStale) << o;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_amendment_price_approvals WHERE state <> 'pending'"), 1);
}

TEST_F(PriceApprovalTest, TheBaseMustBeTheAcknowledgedAcceptedProjection) {
  // Only the amendment's id is passed; the repository finds the base from what is stored for that
  // command.
  auto base = tx_->WithinTx(ctx_, [&](const Context& c) { return repo_->GetAcknowledgedAmendmentBase(c, Id('c', 2)); });
  ASSERT_TRUE(base) << base.error().message();
  EXPECT_EQ(base->ProjectionID, base_.ProjectionID);
  // A newer projection of the order moves the base on.
  Doc next = base_doc_;
  // The copy becomes revision 2 with an id of its own and no cause, which is permitted after the
  // first revision. It has to be sealed again before it is recorded.
  next["edge_revision"] = 2;
  next["projection_id"] = Id('p', 2);
  next["cause_command_id"] = nullptr;
  ASSERT_TRUE(RecordProjection(docs::Sealed(next, "projection_hash")));
  // base_ is unchanged and still acknowledged, but it is no longer the latest projection of its
  // order.
  EXPECT_EQ(Outcome(Record(comparison_, base_)), kStale);
  auto of_create = tx_->WithinTx(ctx_, [&](const Context& c) { return repo_->GetAcknowledgedAmendmentBase(c, Id('c', 1)); });
  // Command 1 is a create and has no base, so asking for one is an invalid operation and not a
  // not-found error.
  EXPECT_EQ(Outcome(of_create), kInvalid);
}

}  // namespace norva::delivery::store::inbox_repository_test
