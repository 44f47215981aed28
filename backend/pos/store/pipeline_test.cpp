// The command pipeline on the real store: a sample operator command runs the session check, the
// duplicate check and the outbox writer inside one immediate transaction of a migrated database; the
// outbox service and gap recovery then work on the rows it left.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::posstore::pipeline_test {

using namespace std::chrono_literals;
using namespace testkit;

// Runs each test on its own seeded database and a clock that moves only when a test moves it.
// OpenShift plays the operator command, and what it commits (two sample rows, a logged event and
// an outbox row) is what the tests then read, fail, reclaim, delete and rebuild. The repository,
// transaction manager and outbox service work on the one database, and the service reads the
// fixture's clock, so a test steps through retry times without waiting. The producer epoch below
// must be registered before the first command, since the outbox rows are numbered under it.
constexpr char kEpoch[] = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9a01";
// What the site's role may do in these tests.
const std::string kGrantSQL =
    GrantSQL({"pos.shift.open", "pos.sync.view", "pos.sync.retry_failed", "sync.gap.diagnose", "sync.gap.resolve"});

// A shared pointer to an object the test owns; nothing is freed through it.
template <class T>
std::shared_ptr<T> Unowned(T& object) {
  // The aliasing constructor with an empty owner gives a non-null pointer without a control block.
  // No copy of it keeps the object alive, so the object must outlive everything that was handed
  // the pointer.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

// The node, employee and session are the seeded site's, so this meta passes the session check once
// the permission is granted. Changing a single field, such as the client device "pos-1", is enough
// to have the command refused.
shared::CommandMeta OperatorMeta(std::string command_id) {
  shared::CommandMeta meta;
  meta.CommandID = std::move(command_id);
  meta.NodeDeviceID = kNode;
  meta.ClientDeviceID = "pos-1";
  meta.ActorEmployeeID = kEmployee;
  meta.SessionID = kSession;
  return meta;  // origin left empty: an edge device's command
}

class PipelineTest : public ::testing::Test {
 protected:
  // The order matters: the grant needs the seeded site, and the producer must exist before a
  // command asks for its sequence number. A fatal assertion inside a helper returns only from that
  // helper, so the wrapped calls stop the set-up as well.
  void SetUp() override {
    db_.SeedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Exec(kGrantSQL));
    ASSERT_NO_FATAL_FAILURE(db_.Exec("CREATE TABLE sample_rows (id TEXT PRIMARY KEY, shift_id TEXT NOT NULL);"));
    repo_ = NewSiteTestRepository(db_.db());
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(Context::Background(), kNode, kEpoch, "2024-05-01T09:00:00Z"));
  }

  shared::SessionPolicy Sessions() { return SiteTestSessions(Unowned(clock_)); }
  // Built on the fixture's own repository, transaction manager and clock, so clock_.Set and
  // clock_.Advance take effect in a service that already exists.
  shared::OutboxService Outbox() {
    return shared::OutboxService({.Repo = repo_, .TX = Unowned(tx_), .Clock = Unowned(clock_)}, Sessions());
  }

  // Opens a shift the way an operator service would: duplicate check, session check, two domain rows,
  // the event and the outbox row; fails after all its writes when asked to.
  Status OpenShift(const shared::CommandMeta& meta, std::string shift_id, bool fail_at_end = false) {
    // An error returned from the lambda rolls back everything written in it, and Ok commits. Each
    // call inside takes the lambda's ctx, because that context carries the transaction.
    return tx_.WithinTx(Context::Background(), [&](const Context& ctx) -> Status {
      // Comes first, so a repeated command is answered as a duplicate before its session is looked
      // at or a row is written.
      NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, meta.CommandID));
      NORVA_TRY(auto op, shared::EnsureOperatorSession(ctx, *repo_, Sessions(), meta, "pos.shift.open"));
      // The check can succeed and still hold no operator, so this must stand before op->Employee
      // is read below.
      if (!op) return Fail(domainerror::kErrForbidden, "operator session is required");
      for (const char* suffix : {"-a", "-b"}) {
        // Inside the transaction: its connection is the only one the pool hands out.
        auto r = tx::RunnerOr(ctx, *db_.db())
                     .ExecContext(ctx, "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)", {shift_id + suffix, shift_id});
        if (!r) return Fail(r.error());
      }
      // The ordered JSON type keeps the members as written, which lets a test compare the payload
      // as text. The note holds <, > and & so that their escaping is covered too.
      json::OrderedJson data = {{"shift_id", shift_id}, {"note", "<first & only>"}};
      NORVA_TRY_VOID(shared::WriteOutbox(ctx, *repo_, ids_, clock_,
                                         {.Meta = meta,
                                          .RestaurantID = op->Employee.RestaurantID,
                                          .ShiftID = shift_id,
                                          .AggregateType = "Shift",
                                          .AggregateID = shift_id,
                                          .EventType = "ShiftOpened",
                                          .Payload = shared::EncodePayload(data)}));
      // Placed after the last write, so that the rollback has the sample rows, the event, the
      // outbox row and the sequence number to undo.
      if (fail_at_end) return Fail(domainerror::kErrInvalidDomainOperation, "the command gave up");
      return Ok();
    });
  }

  // Cuts the payload text out of an envelope without parsing it, so the bytes stay as they were
  // hashed. It relies on the payload being the last member: from {"a":1,"payload":{"b":2}} the key
  // is found at 7, the value starts at 17, and 25 - 7 - 10 - 1 = 7 characters give {"b":2},
  // without the envelope's closing brace.
  static std::string PayloadMember(const std::string& envelope) {
    const std::string key = R"("payload":)";
    std::size_t at = envelope.rfind(key);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_NE(at, std::string::npos);
    return envelope.substr(at + key.size(), envelope.size() - at - key.size() - 1);
  }

  MigratedDb db_;
  std::shared_ptr<Repository> repo_;
  // Must be declared after db_: members are initialised in declaration order, and this one takes
  // the database handle.
  sqlite::TxManager tx_{db_.db()};
  idgen::SequenceGenerator ids_;
  // The half second shows up in the expected occurred_at and is also the exact expiry moment in
  // the expired-session case.
  clock::FixedClock clock_{ParseRFC3339("2024-05-01T10:00:00.5Z").value()};
};

TEST_F(PipelineTest, ACommandLeavesOneEventAndOneOutboxRowWithTheSameEnvelope) {
  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-1"), "shift-1"));

  auto events = repo_->ListLocalEvents(Context::Background(), 10, "");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  auto outbox = repo_->GetOutboxByCommandID(Context::Background(), "cmd-1");
  ASSERT_TRUE(outbox) << outbox.error().message();
  const exchange::LocalEvent& event = events->front();

  EXPECT_EQ(event.PayloadJSON, outbox->PayloadJSON);
  EXPECT_EQ(outbox->SyncDirection, exchange::kDirectionEdgeToCloud);
  EXPECT_EQ(outbox->ProducerID, kNode);
  EXPECT_EQ(outbox->ProducerEpochID, kEpoch);
  EXPECT_EQ(outbox->ProducerSequence, 1);
  EXPECT_EQ(outbox->SequenceNo, 1);
  // The meta left its origin empty, so this value was filled in on the way to the outbox.
  EXPECT_EQ(outbox->Origin, exchange::kOriginEdgeDevice);
  EXPECT_EQ(outbox->Status, exchange::kOutboxPending);
  EXPECT_EQ(event.ShiftID, "shift-1");
  EXPECT_EQ(outbox->EventID, event.EventID);

  const std::string payload = PayloadMember(outbox->PayloadJSON);
  EXPECT_EQ(payload, R"({"origin":"edge_device","data":{"shift_id":"shift-1","note":"\u003cfirst \u0026 only\u003e"}})");
  // The hash covers the payload member alone, not the whole envelope.
  EXPECT_EQ(outbox->PayloadSHA256Hex, shared::SHA256Hex(payload));
  EXPECT_EQ(event.PayloadSHA256Hex, outbox->PayloadSHA256Hex);
  EXPECT_NE(outbox->PayloadJSON.find(R"("occurred_at":"2024-05-01T10:00:00.5Z")"), std::string::npos);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM sample_rows"), 2);
}

// The second attempt names another shift, so its sample rows would not collide on the primary key.
// Only the command id can cause the refusal.
TEST_F(PipelineTest, ARepeatedCommandIdIsRefusedAndChangesNothing) {
  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-1"), "shift-1"));
  Status again = OpenShift(OperatorMeta("cmd-1"), "shift-2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), domainerror::kErrDuplicateCommand));
  EXPECT_EQ(httpx::ClassifyError(again.error()).second.Code, "DUPLICATE_COMMAND");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM sample_rows"), 2);
  EXPECT_EQ(db_.Count(R"(SELECT COUNT(*) FROM "pos_sync_outbox")"), 1);
}

TEST_F(PipelineTest, ARolledBackCommandLeavesNoRowAndGivesItsSequenceBack) {
  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-1"), "shift-1"));
  ASSERT_FALSE(OpenShift(OperatorMeta("cmd-2"), "shift-2", /*fail_at_end=*/true));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM sample_rows WHERE shift_id = 'shift-2'"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE command_id = 'cmd-2'"), 0);
  EXPECT_EQ(db_.Count(R"(SELECT COUNT(*) FROM "pos_sync_outbox" WHERE command_id = 'cmd-2')"), 0);

  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-3"), "shift-3"));
  auto third = repo_->GetOutboxByCommandID(Context::Background(), "cmd-3");
  ASSERT_TRUE(third);
  // The first command took 1 and the rolled-back one gave 2 back, so the producer's numbering has
  // no hole.
  EXPECT_EQ(third->ProducerSequence, 2);
}

TEST_F(PipelineTest, AnOperatorWithoutTheSessionGetsTheSessionAnswers) {
  struct Case {
    const char* name;
    std::string sql;  // what changes before the command
    shared::CommandMeta meta;
    const char* code;
  };
  shared::CommandMeta other_device = OperatorMeta("cmd-x");
  other_device.ClientDeviceID = "pos-2";
  shared::CommandMeta no_session = OperatorMeta("cmd-x");
  no_session.SessionID = "";
  // The expired case sets expires_at to exactly the clock's time, so a session is already over at
  // that instant, not just after it.
  const Case cases[] = {
      {"another client device", "", other_device, "SESSION_CONTEXT_MISMATCH"},
      {"no session id", "", no_session, "SESSION_REQUIRED"},
      {"revoked session", "UPDATE auth_sessions SET status = 'revoked'", OperatorMeta("cmd-x"), "SESSION_REVOKED"},
      {"session of an earlier run", "UPDATE auth_sessions SET process_epoch = 'epoch-0'", OperatorMeta("cmd-x"),
       "SESSION_REVOKED"},
      {"expired session", "UPDATE auth_sessions SET expires_at = '2024-05-01T10:00:00.5Z'", OperatorMeta("cmd-x"),
       "SESSION_REVOKED"},
      {"permission in another letter case",
       GrantSQL({"POS.SHIFT.OPEN"}), OperatorMeta("cmd-x"),
       "PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb fresh;
    fresh.SeedSite();
    if (!c.sql.empty()) {
      ASSERT_TRUE(fresh.db()->ExecContext(Context::Background(), c.sql));
    }
    auto repo = NewSiteTestRepository(fresh.db());
    // A case that writes its own permissions keeps them. Running the standard grant after it would
    // replace the upper-case permission and the case would no longer be refused.
    if (c.sql.find("permissions_json") == std::string::npos) {
      fresh.Exec(kGrantSQL);
    }
    // Called directly rather than through OpenShift, so the error can only come from the session
    // check.
    auto checked = shared::EnsureOperatorSession(Context::Background(), *repo, Sessions(), c.meta, "pos.shift.open");
    ASSERT_FALSE(checked);
    EXPECT_EQ(httpx::ClassifyError(checked.error()).second.Code, c.code) << checked.error().message();
  }
}

TEST_F(PipelineTest, TheOutboxServiceBacksOffSuspendsAndReclaimsOnTheStore) {
  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-1"), "shift-1"));
  shared::OutboxService service = Outbox();
  const Context ctx = Context::Background();
  auto row = repo_->GetOutboxByCommandID(ctx, "cmd-1");
  ASSERT_TRUE(row);

  // Each retryable failure waits 60 s doubled, at most 30 minutes.
  const std::chrono::seconds expected_waits[] = {60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
  // The wait after failure n is 60 s times 2 to the power n - 1: the fifth gives 960 s, and the
  // sixth would give 1920 s but is held at 1800 s.
  for (std::chrono::seconds wait : expected_waits) {
    auto claimed = service.ClaimPendingOutbox(ctx, 10, "sender-1");
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 1u);
    ASSERT_TRUE(service.MarkOutboxRetryableFailure(ctx, row->ID, "cloud unreachable"));
    auto after = repo_->GetOutboxByID(ctx, row->ID);
    ASSERT_TRUE(after && after->NextRetryAt);
    EXPECT_EQ(*after->NextRetryAt - clock_.Now(), wait);
    // The clock has not moved since the failure, so the row must not be handed out yet.
    auto early = service.ClaimPendingOutbox(ctx, 10, "sender-1");
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->empty());
    // Moves to the retry time itself, and the next round's claim shows that a row is due at that
    // very moment.
    clock_.Set(*after->NextRetryAt);
  }

  // Attempts 8..20 keep it pending; the 21st failure suspends it without a retry time.
  for (int attempt = 8; attempt <= 21; ++attempt) {
    // These failures are reported without a claim in between and still count: 7 from the loop
    // above and 14 here make 21.
    ASSERT_TRUE(service.MarkOutboxRetryableFailure(ctx, row->ID, "cloud unreachable"));
  }
  auto suspended = repo_->GetOutboxByID(ctx, row->ID);
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->Status, exchange::kOutboxSuspended);
  EXPECT_EQ(suspended->Attempts, 21);
  EXPECT_FALSE(suspended->NextRetryAt);

  // An operator puts it back; a holder that dies leaves it processing until a reclaim.
  auto retried = service.RetryFailedOutboxAsOperator(ctx, OperatorMeta(""));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(*retried, 1);
  // A limit of 0 does not mean no rows, as the claim still returns the one that is waiting.
  auto claimed = service.ClaimPendingOutbox(ctx, 0, "sender-1");
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  clock_.Advance(5min);
  // The cut-off works out to the moment of the claim, so a row claimed exactly at the cut-off
  // counts as stale.
  auto reclaimed = service.ReclaimStaleProcessingOutbox(ctx, clock_.Now() - 5min);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, 1);
  auto pending = repo_->GetOutboxByID(ctx, row->ID);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Status, exchange::kOutboxPending);
  // The operator's retry cleared the 21 attempts, and neither the claim nor the reclaim added one.
  EXPECT_EQ(pending->Attempts, 0);
}

TEST_F(PipelineTest, GapRecoveryRebuildsADeletedRowByteForByte) {
  ASSERT_TRUE(OpenShift(OperatorMeta("cmd-1"), "shift-1"));
  const Context ctx = Context::Background();
  auto original = repo_->GetOutboxByCommandID(ctx, "cmd-1");
  ASSERT_TRUE(original);
  // Only the outbox row goes. The logged event stays and is what the row is rebuilt from.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(R"(DELETE FROM "pos_sync_outbox")"));

  shared::OutboxService service = Outbox();
  shared::EventRecoveryCommand cmd;
  // Assigns just the CommandMeta base part of the recovery command; its own fields are set below.
  static_cast<shared::CommandMeta&>(cmd) = OperatorMeta("0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9b01");
  cmd.ProducerID = kNode;
  cmd.ProducerEpochID = kEpoch;
  cmd.ProducerSequence = 1;
  cmd.Reason = "row lost after a disk fault";

  auto rebuilt = service.ReconstructOutboxBySequenceAsOperator(ctx, cmd);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(rebuilt->Result, shared::kRecoveryReconstructed);
  auto row = repo_->GetOutboxByProducerSequence(ctx, kNode, kEpoch, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PayloadJSON, original->PayloadJSON);
  EXPECT_EQ(row->PayloadSHA256Hex, original->PayloadSHA256Hex);
  EXPECT_EQ(row->EventID, original->EventID);
  // The rebuilt row carries the id of the command that opened the shift, not that of the recovery
  // command.
  EXPECT_EQ(row->CommandID, original->CommandID);
  EXPECT_EQ(row->CommandType, original->CommandType);
  EXPECT_EQ(row->SequenceNo, original->SequenceNo);
  EXPECT_EQ(row->Status, exchange::kOutboxPending);

  // The same recovery command again is answered from its audit row.
  auto replay = service.ReconstructOutboxBySequenceAsOperator(ctx, cmd);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->OutboxID, rebuilt->OutboxID);
  EXPECT_EQ(replay->Result, rebuilt->Result);
  // Still one audit row, so the replay recorded nothing new.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_outbox_recovery_audit"), 1);

  // A row that differs from the event only in spacing is a conflict, not "already present".
  ASSERT_NO_FATAL_FAILURE(
      db_.Exec(R"(UPDATE "pos_sync_outbox" SET payload_json = replace(payload_json, '"version":"1"', '"version": "1"'))"));
  // A new command id is needed here, since the old one would be answered from its audit row
  // without comparing the altered outbox row.
  cmd.CommandID = "0190f5a0-1c2d-7e3f-8a4b-5c6d7e8f9b02";
  auto conflict = service.ReconstructOutboxBySequenceAsOperator(ctx, cmd);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(httpx::ClassifyError(conflict.error()).second.Code, "OUTBOX_RECOVERY_CONFLICT")
      << conflict.error().message();
}

}  // namespace norva::posstore::pipeline_test
