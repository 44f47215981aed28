// The in-memory store of the pipeline tests keeps the rules of the SQL store the tests lean on. One
// table of cases runs against both, each case on fresh stores of the site (testing/site.h) with
// node-1's producer in place; both must observe what the case says.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/outbox/testing/memory_store_fixture.h"
#include "backend/pos/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::shared::memory_store_contract_test {

using namespace testsupport;
using exchange::OutboxMessage;
using testkit::kEmployee;
using testkit::kSession;

// Runs each case of a table against the in-memory store and the SQL store through their common
// interface, OutboxServiceRepository. A case performs its operations and folds outcomes, counts
// and row states into one string, which must equal the same expected text for both stores. The
// helpers build valid rows, so a case changes only the field it is about. Both stores must have
// the producer for kNode and this epoch before a case runs, since sequences are allocated from it.
constexpr char kEpoch[] = "epoch-p";
// One hour after the creation time EdgeRow gives its rows, so claims, failures and retries happen
// later than the rows were made.
constexpr char kNow[] = "2024-05-01T12:00:00Z";

// What an operation ended with: "ok", or the kind of its error.
std::string Outcome(const Status& s) {
  // Only the kind of a known error is compared, so the two stores may word their messages
  // differently. Success has to be handled first, because error() is valid only on a failure.
  if (s) return "ok";
  if (Is(s.error(), kErrInvalidDomainOperation)) return "invalid";
  if (Is(s.error(), kErrDuplicateResource)) return "duplicate";
  if (Is(s.error(), kErrNotFound)) return "not found";
  // An error of another kind shows its text, so a mismatch in the test output says what went
  // wrong.
  return "error: " + s.error().message();
}
// Drops the value and passes the error on as a Status, so results and plain statuses share one
// mapping.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : Outcome(Status(std::unexpected(r.error())));
}

// A pending edge-to-cloud row of node-1 at the producer sequence.
OutboxMessage EdgeRow(std::string id, std::int64_t producer_sequence) {
  // The event and command ids are derived from the row id: "a" gives "ev-a" and "cmd-a". Different
  // ids therefore never clash by event unless a case overwrites the field.
  OutboxMessage m;
  m.ID = id;
  m.EventID = "ev-" + id;
  m.CommandID = "cmd-" + id;
  m.ProducerID = kNode;
  m.ProducerEpochID = kEpoch;
  m.ProducerSequence = producer_sequence;
  // Has the length of a SHA-256 in hex but is not computed from the payload; the cases need only
  // its form to be accepted.
  m.PayloadSHA256Hex = std::string(64, 'a');
  m.Origin = exchange::kOriginEdgeDevice;
  m.RestaurantID = kRestaurant;
  m.DeviceID = kNode;
  m.AggregateType = "Order";
  m.AggregateID = "order-1";
  m.CommandType = "OrderCreated";
  m.PayloadJSON = R"({"version":"1"})";
  m.Status = exchange::kOutboxPending;
  m.CreatedAt = m.UpdatedAt = ParseRFC3339("2024-05-01T11:00:00Z").value();
  return m;
}

// A row that stays on the node: no producer tuple, no hash.
OutboxMessage LocalRow(std::string id) {
  // Sequence 0 alone does not make a row local: the table below expects EdgeRow("t", 0) to be
  // refused. The tuple and hash are cleared and the types changed as well.
  OutboxMessage m = EdgeRow(std::move(id), 0);
  m.ProducerID.clear();
  m.ProducerEpochID.clear();
  m.PayloadSHA256Hex.clear();
  m.AggregateType = "Ticket";
  m.CommandType = "TicketReprinted";
  return m;
}

// Everything but the command id, reason and result is the same in each audit. r4 and r5 are both
// accepted with the same event and sequence, so only the command id has to be unique.
exchange::OutboxRecoveryAudit Audit(std::string command_id, std::string reason, std::string result) {
  return {.CommandID = std::move(command_id),
          .ProducerID = kNode,
          .ProducerEpochID = kEpoch,
          .ProducerSequence = 3,
          .EventID = "ev-3",
          .OutboxID = "o-3",
          .NodeDeviceID = kNode,
          .RestaurantID = kRestaurant,
          .ActorEmployeeID = kEmployee,
          .SessionID = kSession,
          .Reason = std::move(reason),
          .Result = std::move(result),
          .CreatedAt = ParseRFC3339(kNow).value()};
}

// The status and attempts of a row, "<missing>" when it cannot be read.
std::string State(OutboxServiceRepository& store, const Context& ctx, std::string_view id) {
  // Any read error, not just an absent row, becomes "<missing>". Otherwise the text looks like
  // "pending 0", the form the expected strings use.
  auto row = store.GetOutboxByID(ctx, id);
  if (!row) return "<missing>";
  return row->Status + " " + std::to_string(row->Attempts);
}

// run takes the interface, so the same function serves both stores. It is called twice, so it must
// build its rows afresh and keep nothing between calls.
struct Case {
  const char* name;
  std::function<std::string(OutboxServiceRepository&, const Context&)> run;
  const char* want;
};

const Case kCases[] = {
    {"local rows are numbered after the highest sequence number",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // The store writes the assigned number back into the message, which is why the rows are
       // named variables. On an empty store the first gets 1 and the next 2.
       OutboxMessage a = LocalRow("a"), b = LocalRow("b");
       std::string out = Outcome(store.CreateOutboxMessage(ctx, a));
       out += Outcome(store.CreateOutboxMessage(ctx, b));
       return out + " " + std::to_string(a.SequenceNo) + "," + std::to_string(b.SequenceNo);
     },
     "okok 1,2"},
    {"an edge row is numbered by its producer sequence",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // Allocates 1 and 2 but stores a row only for 2. Its number must be 2 although the outbox
       // is empty; counting on from the highest stored number would have given 1.
       auto first = store.AllocateEdgeSyncSequence(ctx, kNode, kNow);
       auto second = store.AllocateEdgeSyncSequence(ctx, kNode, kNow);
       if (!first || !second) return Outcome(first) + Outcome(second);
       OutboxMessage m = EdgeRow("e", second->ProducerSequence);
       const std::string created = Outcome(store.CreateOutboxMessage(ctx, m));
       return created + " " + std::to_string(first->ProducerSequence) + "," + std::to_string(second->ProducerSequence) +
              " " + std::to_string(m.SequenceNo);
     },
     "ok 1,2 2"},
    {"an allocation for a node without a producer",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // The setup registers a producer only for kNode, so allocating must not create one for
       // node-9 on the way.
       return Outcome(store.AllocateEdgeSyncSequence(ctx, "node-9", kNow));
     },
     "not found"},
    {"an edge row needs the producer tuple and the payload hash",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // Each row has one defect: the first has a producer and epoch but sequence 0, the second a
       // full tuple but a hash of three characters.
       OutboxMessage no_tuple = EdgeRow("t", 0);
       OutboxMessage no_hash = EdgeRow("h", 1);
       no_hash.PayloadSHA256Hex = "abc";
       std::string out = Outcome(store.CreateOutboxMessage(ctx, no_tuple));
       return out + "," + Outcome(store.CreateOutboxMessage(ctx, no_hash));
     },
     "invalid,invalid"},
    {"an unknown origin",
     [](OutboxServiceRepository& store, const Context& ctx) {
       OutboxMessage m = LocalRow("o");
       m.Origin = "elsewhere";
       return Outcome(store.CreateOutboxMessage(ctx, m));
     },
     "invalid"},
    {"event ids and producer tuples are unique",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // Each later row collides on one key only: b has a free sequence but takes the event id of
       // a, while c has its own event id but reuses sequence 1.
       OutboxMessage first = EdgeRow("a", 1), same_event = EdgeRow("b", 2), same_tuple = EdgeRow("c", 1);
       same_event.EventID = first.EventID;
       std::string out = Outcome(store.CreateOutboxMessage(ctx, first));
       out += "," + Outcome(store.CreateOutboxMessage(ctx, same_event));
       return out + "," + Outcome(store.CreateOutboxMessage(ctx, same_tuple));
     },
     "ok,duplicate,duplicate"},
    {"a list limit outside 1..500 takes 100",
     [](OutboxServiceRepository& store, const Context& ctx) {
       // One row more than the default of 100, so a limit that fell back to 100 can be told from
       // one that returned everything.
       for (int i = 0; i < 101; ++i) {
         OutboxMessage m = LocalRow("l" + std::to_string(i));
         if (Status s = store.CreateOutboxMessage(ctx, m); !s) return Outcome(s);
       }
       auto zero = store.ListOutbox(ctx, 0);
       // 501 is the first value above the range; it falls back to 100 and is not cut to 500.
       auto over = store.ListOutbox(ctx, 501);
       auto three = store.ListOutbox(ctx, 3);
       if (!zero || !over || !three) return Outcome(zero) + Outcome(over) + Outcome(three);
       return std::to_string(zero->size()) + "," + std::to_string(over->size()) + "," + std::to_string(three->size());
     },
     "100,100,3"},
    {"a claimed row is processing until its owner releases it",
     [](OutboxServiceRepository& store, const Context& ctx) {
       OutboxMessage m = EdgeRow("a", 1);
       if (Status s = store.CreateOutboxMessage(ctx, m); !s) return Outcome(s);
       // The claim returns the one row and moves it to processing, with attempts still at 0:
       // claiming does not count as an attempt.
       auto claimed = store.ClaimPendingOutbox(ctx, 10, "worker-1", kNow);
       if (!claimed) return Outcome(claimed);
       std::string out = std::to_string(claimed->size()) + " " + State(store, ctx, "a");
       // The other worker tries first, while the row is still claimed, so its 0 shows that
       // ownership is checked. After the owner's release there would be nothing left to refuse.
       auto other = store.ReleaseProcessingOutbox(ctx, "worker-2", kNow);
       auto owner = store.ReleaseProcessingOutbox(ctx, "worker-1", kNow);
       if (!other || !owner) return Outcome(other) + Outcome(owner);
       out += " | " + std::to_string(*other) + "," + std::to_string(*owner);
       return out + " " + State(store, ctx, "a");
     },
     "1 processing 0 | 0,1 pending 0"},
    {"a retryable failure counts the attempt and suspends past the maximum; a retry requeues",
     [](OutboxServiceRepository& store, const Context& ctx) {
       OutboxMessage m = EdgeRow("a", 1);
       if (Status s = store.CreateOutboxMessage(ctx, m); !s) return Outcome(s);
       // The maximum is 1. The first failure brings attempts to 1, which is not past it, so the
       // row stays pending; the second brings them to 2 and suspends it.
       std::string out = Outcome(store.MarkOutboxRetryableFailure(ctx, "a", "boom", std::nullopt, kNow, 1));
       out += " " + State(store, ctx, "a");
       out += " | " + Outcome(store.MarkOutboxRetryableFailure(ctx, "a", "boom", std::nullopt, kNow, 1));
       out += " " + State(store, ctx, "a");
       // The retry picks up the suspended row, returns it to pending and sets attempts back to 0.
       auto retried = store.RetryFailedOutbox(ctx, kNow);
       if (!retried) return out + " | " + Outcome(retried);
       out += " | " + std::to_string(*retried) + " " + State(store, ctx, "a");
       // Marking an unknown id as sent must be reported, not pass as a success that changed
       // nothing.
       return out + " | " + Outcome(store.MarkOutboxSent(ctx, "zz", kNow));
     },
     "ok pending 1 | ok suspended 2 | 1 pending 0 | not found"},
    {"a row marked sent, alone or with others, keeps no error of an earlier attempt",
     [](OutboxServiceRepository& store, const Context& ctx) {
       std::string out;
       for (std::int64_t i = 1; i <= 3; ++i) {
         OutboxMessage m = EdgeRow("s" + std::to_string(i), i);
         if (Status s = store.CreateOutboxMessage(ctx, m); !s) return Outcome(s);
         // A transient failure records the error without counting an attempt, which is why s1 and
         // s3 end as "sent 0".
         out += Outcome(store.MarkOutboxTransientFailure(ctx, m.ID, "cloud exchange returned HTTP 401", kNow, kNow));
       }
       // Only s2 gets a counted failure, hence "sent 1". The maximum of 20 is far from reached, so
       // the row is not suspended before it is sent.
       out += "," + Outcome(store.MarkOutboxRetryableFailure(ctx, "s2", "cloud busy", std::nullopt, kNow, 20));
       out += "," + Outcome(store.MarkOutboxSent(ctx, "s1", kNow));
       auto many = store.MarkOutboxSentMany(ctx, {"s2", "s3"}, kNow);
       out += "," + Outcome(many);
       for (const char* id : {"s1", "s2", "s3"}) {
         auto row = store.GetOutboxByID(ctx, id);
         if (!row) return out + " " + Outcome(row);
         out += " | " + State(store, ctx, id) + " " + row->LastError.value_or("<none>");
       }
       return out;
     },
     "okokok,ok,ok,ok | sent 0 <none> | sent 1 <none> | sent 0 <none>"},
    {"the recovery audit checks its reason and result and keeps one row per command",
     [](OutboxServiceRepository& store, const Context& ctx) {
       std::vector<std::string> outcomes;
       // The reason is measured after trimming: with its spaces it has 11 characters, without them
       // 7, which is too few.
       outcomes.push_back(Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r1", "  1234567  ", "reconstructed"))));
       // The reason is acceptable here, so the refusal comes from the result "rebuilt".
       outcomes.push_back(Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r2", "long enough reason", "rebuilt"))));
       // 501 characters are refused and the 500 of the next audit accepted, which fixes the upper
       // limit as inclusive.
       outcomes.push_back(
           Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r3", std::string(501, 'r'), "reconstructed"))));
       outcomes.push_back(
           Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r4", std::string(500, 'r'), "reconstructed"))));
       // Uses the command id of the audit just stored with another reason and result; it is still
       // a duplicate, and the first row is not replaced.
       outcomes.push_back(
           Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r4", "  12345678  ", "already_present"))));
       // Accepted at 1000 bytes, so the limit must count characters; a byte count would refuse
       // this reason.
       std::string cyrillic;
       for (int i = 0; i < 500; ++i) cyrillic += "д";  // 500 characters, 1000 bytes
       outcomes.push_back(Outcome(store.CreateOutboxRecoveryAudit(ctx, Audit("r5", cyrillic, "reconstructed"))));
       // The lookup trims the command id, so the padded form finds the stored r4, while r9 was
       // never written.
       outcomes.push_back(Outcome(store.GetOutboxRecoveryAuditByCommandID(ctx, " r4 ")));
       outcomes.push_back(Outcome(store.GetOutboxRecoveryAuditByCommandID(ctx, "r9")));
       std::string out;
       for (const std::string& o : outcomes) out += (out.empty() ? "" : ",") + o;
       return out;
     },
     "invalid,invalid,invalid,ok,duplicate,ok,ok,not found"},
};

TEST(MemoryStoreContract, BothStoresObserveTheSameOutcomes) {
  const Context ctx = Context::Background();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      MemoryStore memory;
      SeedOperator(memory, "{}");
      // ASSERT ends the whole test, not just this case, since without the producer the outcomes
      // would mean nothing.
      ASSERT_TRUE(memory.EnsureEdgeSyncProducer(ctx, kNode, kEpoch, kNow));
      // EXPECT lets the SQL store run even when this one differs, so a failure shows whether one
      // store or both depart from the case.
      EXPECT_EQ(c.run(memory, ctx), c.want) << "in-memory store";
    }
    {
      testkit::MigratedDb db;
      // The site must exist before the producer is registered for its node, mirroring SeedOperator
      // for the in-memory store.
      db.SeedPairedSite();
      auto sql = testkit::NewSiteTestRepository(db.db());
      ASSERT_TRUE(sql->EnsureEdgeSyncProducer(ctx, kNode, kEpoch, kNow));
      EXPECT_EQ(c.run(*sql, ctx), c.want) << "SQL store";
    }
  }
}

}  // namespace norva::shared::memory_store_contract_test
