/*
 * Tests the diagnostic store against a real SQLite file with the full migrations applied. The
 * fixture opens the database, adds one restaurant and offers helpers that build documents, store
 * them and list what is pending. The tests cover the document rules, repeated and conflicting
 * diagnostics, acknowledgement, listing order, known generations and parallel writers. Most
 * refusals are compared as text through Outcome, and row counts confirm what was really stored.
 */
#include "backend/delivery/store/sync_diagnostic_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/delivery/store/inbox_repository.h"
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

namespace norva::delivery::store::sync_diagnostic_repository_test {

namespace docs = exchange::delivery_documents;
using docs::Doc;
using docs::Id;
using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrIdempotencyKeyReused;
using domainerror::kErrInvalidDomainOperation;
using exchange::DeliverySyncDiagnosticACK;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

const Time kReceived = At("2026-12-16T10:00:00Z");

// Turns a Status or a Result into text, so one comparison covers success and each kind of refusal.
// Is looks for the kind, so detail wrapped around it doesn't matter. An unexpected error keeps its
// message and shows up in the failed comparison.
template <class R>
std::string Outcome(const R& r) {
  if (r.has_value()) return "ok";
  for (const ErrorKind* k : {&kErrIdempotencyKeyReused, &kErrInvalidDomainOperation, &kErrDomainInvariantViolation}) {
    if (Is(r.error(), *k)) return std::string(k->text());
  }
  return "other: " + r.error().message();
}

// The three refusal texts must equal the text() of the error kinds that Outcome looks for.
constexpr char kOk[] = "ok";
constexpr char kInvalid[] = "invalid domain operation";
constexpr char kViolation[] = "domain invariant violation";
constexpr char kIdempotency[] = "idempotency key reused with another payload";

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Declared before the other members, so it is created first and outlives the database and the
  // repository.
  const testkit::SilencedLogger silenced_;
  void SetUp() override {
    // The path is kept because one test closes the database and opens the same file again.
    path_ = dir_.File("data/pos-edge.db");
    db_ = sqlite::OpenWithDriver(path_, nullptr).value();
    // A failed migration ends SetUp here, and GoogleTest then skips the test body.
    ASSERT_TRUE(Migrate(db_));
    repo_ = NewSyncDiagnosticRepository(db_);
    // Gives the restaurant named by at_ a row before any test stores something for it.
    testkit::Exec(*db_,
                  "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                  "VALUES (?, 'R', 'UTC', 'EUR', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                  {at_.RestaurantID});
  }
  void TearDown() override {
    // db_ is null if opening never got that far. Closing here comes before dir_ is destroyed, so
    // the file is no longer open when its directory goes.
    if (db_) (void)db_->Close();
  }
  // Runs on a new file and also on a reopened one. The file tree is static, so it is built once
  // for all tests in the process.
  Status Migrate(const std::shared_ptr<sqldb::Db>& db) {
    static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
    return sqlite::MigrateFSWithPolicy(ctx_, db, "", folder, "", "0.2.33", migrations::RequiredSchema(), nullptr,
                                       dir_.File("data/backups"));
  }
  std::int64_t Count(std::string_view sql, const sqldb::Args& args = {}) { return testkit::Count(*db_, sql, args); }

  // Passes the assignment in at_ as the caller's side. A document that names another node or
  // generation is therefore a mismatch.
  Status Persist(const std::string& text, Time received = kReceived) {
    return repo_->PersistDiagnostic(ctx_, text, at_.RestaurantID, at_.NodeID, at_.Generation, received);
  }
  Status Persist(const Doc& doc, Time received = kReceived) { return Persist(docs::Text(doc), received); }
  Doc Diagnostic(std::uint64_t order, std::int64_t version, std::int64_t fact, std::int64_t event) {
    return docs::DiagnosticDocument(at_, Id('o', order), version, fact, event);
  }
  // Built from the document and not from the store, so comparing it with a listed acknowledgement
  // checks what the store wrote and read. The braces fill the fields by position.
  static DeliverySyncDiagnosticACK AckOf(const Doc& d) {
    return {d["delivery_order_id"].get<std::string>(),       d["target_node_id"].get<std::string>(),
            d["assignment_generation"].get<std::int64_t>(),  d["source_order_version"].get<std::int64_t>(),
            d["latest_fact_sequence"].get<std::int64_t>(),   d["latest_event_sequence"].get<std::int64_t>(),
            d["diagnostic_hash"].get<std::string>()};
  }
  // Gives order/fact pairs in listing order, such as the id of order 2 followed by "/1", so one
  // comparison checks both content and order.
  std::vector<std::string> PendingOrders() {
    std::vector<std::string> out;
    const auto pending = repo_->PendingDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, at_.Generation, 50).value();
    for (const auto& a : pending) {
      out.push_back(a.DeliveryOrderID + "/" + std::to_string(a.LatestFactSequence));
    }
    return out;
  }

  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<SyncDiagnosticRepository> repo_;
  const Context ctx_ = Context::Background();
  // Restaurant 1, node 1 and generation 1 are the default assignment; tests that need another one
  // copy it and change the copy.
  docs::Assignment at_{Id('r', 1), Id('n', 1), 1};
};

// Stored as received, acknowledged once, and still there after the back-end starts again.
TEST_F(DiagnosticsTest, ADiagnosticIsStoredOnceAndAcknowledged) {
  const Doc d = Diagnostic(1, 1, 2, 4);
  // The hash inside the document stays valid although the text has extra white space, so the
  // document is accepted and the test can check that the text is stored unchanged.
  const std::string spaced = "  " + d.dump(1) + "\n";  // white space outside and inside is kept as received
  ASSERT_TRUE(Persist(spaced));
  // The same key with the same hash succeeds again, and the count of 1 below shows that no second
  // row was added.
  ASSERT_TRUE(Persist(spaced));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics"), 1);
  EXPECT_EQ(testkit::Text(*db_, "SELECT diagnostic_json FROM delivery_sync_diagnostics"), spaced);
  auto pending = repo_->PendingDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, 50);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  const DeliverySyncDiagnosticACK want = AckOf(d);
  EXPECT_EQ((*pending)[0].DiagnosticHash, want.DiagnosticHash);
  EXPECT_EQ((*pending)[0].LatestEventSequence, 4);
  // Hands back the list exactly as it was read, which is the round trip the exchange makes.
  ASSERT_TRUE(repo_->AcknowledgeDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, *pending,
                                               At("2026-12-16T10:05:00Z")));
  // A second acknowledgement keeps the first time.
  ASSERT_TRUE(repo_->AcknowledgeDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, {want},
                                               At("2026-12-16T11:00:00Z")));
  EXPECT_EQ(testkit::Text(*db_, "SELECT acknowledged_at FROM delivery_sync_diagnostics"), "2026-12-16T10:05:00Z");
  EXPECT_TRUE(PendingOrders().empty());
  EXPECT_EQ(repo_->PendingDiagnosticAssignments(ctx_, at_.RestaurantID, at_.NodeID)->size(), 0u);

  // Closing and opening the file again shows that the acknowledgement is on disk. repo_ still
  // holds the old handle, so the last check queries through db_.
  ASSERT_TRUE(db_->Close());
  db_ = sqlite::OpenWithDriver(path_, nullptr).value();
  // Migrating a database that is already up to date must succeed and leave the rows in place.
  auto again = Migrate(db_);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE acknowledged_at IS NOT NULL"), 1);
}

// Stores a table of altered documents and compares each outcome. The accepted ones use different
// orders or order versions, so they can't conflict with each other.
TEST_F(DiagnosticsTest, DocumentRules) {
  // Computes the hash again after an edit. Without that, each edited document would be refused for
  // its hash and the rule under test would never be reached.
  auto sealed = [](Doc d) { return docs::Text(docs::Sealed(std::move(d), "diagnostic_hash")); };
  const Doc base = Diagnostic(1, 1, 3, 3);
  // Changes a copy, so base stays the same for the next case.
  auto edit = [&](auto change) {
    Doc d = base;
    change(d);
    return sealed(d);
  };
  // Padding inside a string member moves the size without changing the rules.
  auto of_size = [&](std::size_t size) {
    Doc d = base;
    d["delivery_order_id"] = Id('o', 50);  // an order of its own, so the padded tenant owns nothing else
    d["tenant_id"] = "t";
    const std::size_t now = sealed(d).size();
    // Measures the document with a one-character tenant, then replaces that character. If now were
    // 600, size 8192 needs 8192 - 600 + 1 = 7593 characters, since 600 - 1 + 7593 = 8192. The hash
    // has a fixed length, so sealing again doesn't move the size.
    d["tenant_id"] = std::string(size - now + 1, 't');
    return sealed(d);
  };
  std::string no_event = [&] {
    Doc d = base;
    d.erase("latest_event_sequence");
    return sealed(d);
  }();
  std::string spaced_hash = [&] {
    Doc d = base;
    // Uses Text instead of sealed afterwards, because sealing would replace this hash with a valid
    // one.
    d["diagnostic_hash"] = docs::Sha256Hex(d.dump(2));  // a hash over text with white space
    return docs::Text(d);
  }();
  std::string unsorted_hash = [&] {
    Doc d = base;
    // The old hash is removed first, so the member order is all that sets this input apart from
    // the valid one.
    d.erase("diagnostic_hash");
    const std::string text = d.dump();  // members in the document's order, not sorted
    d["diagnostic_hash"] = docs::Sha256Hex(text);
    return docs::Text(d);
  }();
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"8192 bytes", of_size(8192), kOk},
      {"8193 bytes", of_size(8193), kInvalid},
      {"no facts, synced", edit([](Doc& d) {
         // Fact and stage are removed as well, which leaves the synced state as the reason for the
         // refusal.
         d["latest_fact_sequence"] = 0;
         d.erase("sync_fact_id");
         d.erase("stage");
       }),
       kInvalid},
      {"no facts, pending with a stage", edit([](Doc& d) {
         // The state and the missing fact fit a diagnostic without facts; the stage kept from base
         // does not.
         d["latest_fact_sequence"] = 0;
         d["sync_state"] = "pending";
         d.erase("sync_fact_id");
       }),
       kInvalid},
      {"no facts, pending, no stage or fact", edit([](Doc& d) {
         d["latest_fact_sequence"] = 0;
         d["sync_state"] = "pending";
         // A null fact id is accepted like an absent one. Version 2 gives this document a key and
         // a chain of its own.
         d["sync_fact_id"] = nullptr;
         d.erase("stage");
         d["source_order_version"] = 2;
       }),
       kOk},
      {"facts without a stage", edit([](Doc& d) { d.erase("stage"); }), kInvalid},
      {"facts with an empty stage", edit([](Doc& d) { d["stage"] = ""; }), kInvalid},
      {"an unknown stage", edit([](Doc& d) { d["stage"] = "done"; }), kInvalid},
      {"diverged without a reason", edit([](Doc& d) { d["sync_state"] = "diverged"; }), kInvalid},
      {"a lower-case reason", edit([](Doc& d) {
         d["sync_state"] = "diverged";
         d["reason_code"] = "provider_rejected";
       }),
       kInvalid},
      {"a reason of 101 characters", edit([](Doc& d) {
         // One letter plus 100 gives 101 characters, one above the longest reason accepted below.
         d["sync_state"] = "unknown";
         d["reason_code"] = "R" + std::string(100, 'X');
       }),
       kInvalid},
      {"a reason of 100 characters", edit([](Doc& d) {
         d["sync_state"] = "unknown";
         // 1 + 97 + 2 gives exactly 100 characters, and the ending shows that underscore and full
         // stop are allowed.
         d["reason_code"] = "R" + std::string(97, 'X') + "_.";
         d["source_order_version"] = 3;
       }),
       kOk},
      {"no latest_event_sequence", no_event, kInvalid},
      {"a hash over spaced text", spaced_hash, kInvalid},
      {"a hash over unsorted members", unsorted_hash, kInvalid},
      {"an unknown member", edit([](Doc& d) { d["note"] = "x"; }), kInvalid},
      {"a repeated member", R"({"tenant_id":"a",)" + docs::Text(base).substr(1), kInvalid},
      {"text after the object", docs::Text(base) + "{}", kInvalid},
      {"a fractional version", edit([](Doc& d) { d["source_order_version"] = 1.5; }), kInvalid},
      {"a version beyond 2^53 - 1", edit([](Doc& d) { d["source_order_version"] = 9007199254740992; }), kInvalid},
      {"an integration id that is not a UUIDv7", edit([](Doc& d) { d["integration_id"] = "int-1"; }), kInvalid},
      {"another generation", edit([](Doc& d) { d["assignment_generation"] = 2; }), kInvalid},
      {"another node", edit([&](Doc& d) { d["target_node_id"] = Id('n', 2); }), kInvalid},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
    EXPECT_EQ(Outcome(Persist(c.text)), c.want) << c.name;
  }
  // Three cases expect success: the 8192-byte document, the pending one without facts and the
  // 100-character reason. The refused ones must leave no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics"), 3);
  EXPECT_EQ(Outcome(repo_->PersistDiagnostic(ctx_, docs::Text(Diagnostic(9, 1, 0, 0)), at_.RestaurantID, at_.NodeID,
                                             1, Time{})),
            kInvalid);
}

TEST_F(DiagnosticsTest, ChainsOfOneOrderAndItsOwners) {
  // The starting point of the chain, fact 5 and event 9, which the next lines are measured
  // against.
  ASSERT_TRUE(Persist(Diagnostic(1, 1, 5, 9)));
  // The fact sequence rises while the event sequence falls; the next line tries the reverse. Both
  // cross the stored 5/9, whereas 6/10 moves both upwards and is accepted.
  EXPECT_EQ(Outcome(Persist(Diagnostic(1, 1, 6, 8))), kViolation);
  EXPECT_EQ(Outcome(Persist(Diagnostic(1, 1, 4, 10))), kViolation);
  EXPECT_EQ(Outcome(Persist(Diagnostic(1, 1, 6, 10))), kOk);
  EXPECT_EQ(Outcome(Persist(Diagnostic(1, 2, 1, 1))), kOk);  // another version starts its own chain
  // The same key with another content.
  Doc other = Diagnostic(1, 1, 5, 9);
  // The hash is computed again below, so the document is valid in itself and is refused because
  // its key is already stored with another hash.
  other["stage"] = "executing";
  EXPECT_EQ(Outcome(Persist(docs::Sealed(other, "diagnostic_hash"))), kIdempotency);
  // Another integration for the same order and assignment, beside a stored diagnostic.
  EXPECT_EQ(Outcome(Persist(docs::DiagnosticDocument(at_, Id('o', 1), 3, 1, 1, Id('i', 2)))), kViolation);
  // ... and beside the order's create command.
  InboxRepository inbox(db_);
  // Order 2 has only a create command at this point, so the refusal below has to come from the
  // command inbox.
  ASSERT_TRUE(inbox.Persist(ctx_, docs::Text(docs::CreateEnvelope(at_, Id('c', 2), Id('o', 2))), at_.RestaurantID,
                            at_.NodeID, 1, kReceived));
  EXPECT_EQ(Outcome(Persist(docs::DiagnosticDocument(at_, Id('o', 2), 1, 1, 1, Id('i', 2)))), kViolation);
  // The same document with the default integration passes, which shows that the create command
  // blocks other owners and not the order as such.
  EXPECT_EQ(Outcome(Persist(docs::DiagnosticDocument(at_, Id('o', 2), 1, 1, 1))), kOk);
  // The four rows are 5/9 and 6/10 of version 1, 1/1 of version 2, and the one of order 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics"), 4);
}

// One stray acknowledgement in a list records none of it.
TEST_F(DiagnosticsTest, AcknowledgementsAreAllOrNothing) {
  const Doc known = Diagnostic(1, 1, 1, 1);
  ASSERT_TRUE(Persist(known));
  DeliverySyncDiagnosticACK unknown = AckOf(known);
  // Only the event sequence differs from the stored row, which is enough for the update to match
  // nothing.
  unknown.LatestEventSequence = 2;
  // The known ACK comes first, so its row is already updated when the second one fails. That
  // update has to be undone.
  Status s = repo_->AcknowledgeDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, {AckOf(known), unknown},
                                              At("2026-12-16T10:05:00Z"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "diagnostic ACK identity is not stored");
  DeliverySyncDiagnosticACK other_node = AckOf(known);
  other_node.TargetNodeID = Id('n', 2);
  // The valid ACK leads here too, so the node check fails after an update has been made.
  EXPECT_EQ(Outcome(repo_->AcknowledgeDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, {AckOf(known), other_node},
                                                     At("2026-12-16T10:05:00Z"))),
            kInvalid);
  EXPECT_EQ(Outcome(repo_->AcknowledgeDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, {AckOf(known)}, Time{})),
            kInvalid);
  // After three failed calls the diagnostic is still pending, so none of them left an
  // acknowledgement time behind.
  EXPECT_EQ(PendingOrders().size(), 1u);
}

// Stored times drop trailing zeros: "10:00:00Z" sorts after "10:00:00.5Z" as text, but comes first.
TEST_F(DiagnosticsTest, PendingAcknowledgementsFollowTheReceivedInstants) {
  // Stored in the order .5, 0 and .25 seconds. By instant, orders 2, 3 and 1 must come out, which
  // is neither the order of insertion nor that of the ids.
  ASSERT_TRUE(Persist(Diagnostic(1, 1, 1, 1), At("2026-12-16T10:00:00.5Z")));
  ASSERT_TRUE(Persist(Diagnostic(2, 1, 1, 1), At("2026-12-16T10:00:00Z")));
  ASSERT_TRUE(Persist(Diagnostic(3, 1, 1, 1), At("2026-12-16T10:00:00.25Z")));
  EXPECT_EQ(PendingOrders(), (std::vector<std::string>{Id('o', 2) + "/1", Id('o', 3) + "/1", Id('o', 1) + "/1"}));
  // The nearest values on either side of the accepted range 1 to 50.
  for (int limit : {0, 51}) {
    EXPECT_EQ(Outcome(repo_->PendingDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, limit)), kInvalid) << limit;
  }
  EXPECT_EQ(Outcome(repo_->PendingDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 0, 5)), kInvalid);
  // Three rows are pending, so a result of two shows that the limit reaches the query.
  EXPECT_EQ(repo_->PendingDiagnosticACKs(ctx_, at_.RestaurantID, at_.NodeID, 1, 2)->size(), 2u);
}

TEST_F(DiagnosticsTest, KnownGenerationsMergeCreatesAndDiagnostics) {
  InboxRepository inbox(db_);
  // Creates give generations 2 and 6, diagnostics 3, 6 and 9. Generation 6 is in both, so a merge
  // that keeps duplicates would show it twice.
  for (std::int64_t g : {2, 6}) {
    docs::Assignment at = at_;
    at.Generation = g;
    ASSERT_TRUE(inbox.Persist(ctx_, docs::Text(docs::CreateEnvelope(at, Id('c', g), Id('o', g))), at.RestaurantID,
                              at.NodeID, g, kReceived));
  }
  for (std::int64_t g : {3, 6, 9}) {
    docs::Assignment at = at_;
    at.Generation = g;
    // Adding 100 keeps these orders apart from those of the creates: generation 6 uses order 6
    // there and order 106 here.
    ASSERT_TRUE(repo_->PersistDiagnostic(ctx_, docs::Text(docs::DiagnosticDocument(at, Id('o', 100 + g), 1, 1, 1)),
                                         at.RestaurantID, at.NodeID, g, kReceived));
  }
  auto known = [&](std::int64_t after, int limit) {
    return repo_->KnownDiagnosticAssignments(ctx_, at_.RestaurantID, at_.NodeID, after, limit).value();
  };
  // The start is exclusive: from 0 the first two are 2 and 3, and from 3 the next two are 6 and 9.
  // Starting at the highest, 9, gives an empty list and no error.
  EXPECT_EQ(known(0, 2), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(known(3, 2), (std::vector<std::int64_t>{6, 9}));
  EXPECT_EQ(known(0, 50), (std::vector<std::int64_t>{2, 3, 6, 9}));
  EXPECT_EQ(known(9, 50), (std::vector<std::int64_t>{}));
  EXPECT_EQ(Outcome(repo_->KnownDiagnosticAssignments(ctx_, at_.RestaurantID, at_.NodeID, -1, 2)), kInvalid);
  EXPECT_EQ(Outcome(repo_->KnownDiagnosticAssignments(ctx_, at_.RestaurantID, at_.NodeID, 0, 51)), kInvalid);
  // Generation 2 is missing because it has only a create command, and pending generations are read
  // from diagnostics alone.
  EXPECT_EQ(repo_->PendingDiagnosticAssignments(ctx_, at_.RestaurantID, at_.NodeID).value(),
            (std::vector<std::int64_t>{3, 6, 9}));
}

// The same diagnostic and a tampered copy of it arrive at once: one row, the copy refused.
TEST_F(DiagnosticsTest, ParallelStoresOfOneDiagnosticAndATamperedCopy) {
  const Doc d = Diagnostic(1, 1, 2, 2);
  Doc tampered = d;
  tampered["stage"] = "rejected";
  // Sealing again makes the changed copy a valid document, so it competes for the same key instead
  // of being refused while parsing.
  tampered = docs::Sealed(tampered, "diagnostic_hash");
  std::atomic<int> go{0};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // grows while they run.
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and waits until all eight have arrived, so the calls start as
      // close together as possible.
      go.fetch_add(1);
      while (go.load() < 8) std::this_thread::yield();
      // Even threads store the original and odd threads the changed copy, four of each.
      outcomes[i] = Outcome(Persist(i == 0 ? d : (i % 2 == 0 ? d : tampered)));
    });
  }
  // outcomes may be read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM delivery_sync_diagnostics"), 1);
  const std::string stored = testkit::Text(*db_, "SELECT diagnostic_hash FROM delivery_sync_diagnostics");
  for (int i = 0; i < 8; ++i) {
    // Either version may be stored first, so the expectation follows the stored hash: threads with
    // that hash report success, including the repeats, and the other four report the reused key.
    const bool same_as_stored = (i % 2 == 0 ? d : tampered)["diagnostic_hash"].get<std::string>() == stored;
    EXPECT_EQ(outcomes[i], same_as_stored ? kOk : kIdempotency) << i;
  }
}

}  // namespace norva::delivery::store::sync_diagnostic_repository_test
