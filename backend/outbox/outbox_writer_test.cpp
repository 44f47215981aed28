/*
 * Checks the outbox writer against an in-memory store, with a fixed clock and counting id
 * generators so that whole envelopes can be compared byte for byte. The fixture registers a
 * producer and offers a ready-made write, which the tests alter before passing it on and reading
 * the stored event, row and log record. Other tests cover the size bound with its lean fallback,
 * the duplicate-command guard inside and outside a transaction, and the SHA-256 helper. The last
 * group compares the direct text encoders with the general route of parsing or encoding to a tree
 * and dumping it, over hand-picked and generated inputs.
 */
#include "backend/outbox/outbox_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "backend/platform/http/httpx.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/testing/memory_store_fixture.h"
#include "common/platform/json/raw_json.h"

namespace norva::shared::outbox_writer_test {

using namespace norva::shared::testsupport;
using json::RawJSON;

// The modifiers sit in a std::map, so they are encoded in key order whatever order a test lists
// them in: {"z", 1}, {"a", 2} comes out as {"a":2,"z":1}.
struct LinePayload {
  std::string OrderID;
  std::string Note;
  std::map<std::string, int> Modifiers;
};
NORVA_JSON_RECORD(LinePayload, (OrderID, "order_id"), (Note, "note"), (Modifiers, "modifiers"));

// Gives the id a sequence generator yields when started at n, so a test can name the nth id of a
// write: ID(1) is the first one drawn from the fixture's generator.
std::string ID(int n) {
  idgen::SequenceGenerator ids(n);
  return ids.NewID();
}

// The bytes of the "payload" member as they stand in an envelope text (the last member).
std::string PayloadMemberBytes(const std::string& envelope) {
  // The closing quote and colon keep this from matching "payload_sha256_hex". The search runs from
  // the end because the member is last, so it needs data that holds no "payload" member of its
  // own. The extra byte dropped below is the envelope's closing brace.
  const std::string key = "\"payload\":";
  std::size_t at = envelope.rfind(key);
  EXPECT_NE(at, std::string::npos);
  return envelope.substr(at + key.size(), envelope.size() - at - key.size() - 1);
}

class OutboxWriterTest : public ::testing::Test {
 protected:
  // An edge-to-cloud write fails with kErrNotFound when the node has no producer row, so each test
  // of this fixture starts with one.
  void SetUp() override {
    ASSERT_TRUE(store_.EnsureEdgeSyncProducer(tx_ctx_, kNode, "epoch-1", "2026-01-01T00:00:00Z").has_value());
  }

  OutboxWrite LineAdded() const {
    OutboxWrite write;
    // The stray spaces are deliberate: the node id is blank and must be taken from DeviceID,
    // trimmed to "node-1", and the empty origin must become "edge_device". Tidying these values
    // would remove that coverage.
    write.Meta = CommandMeta{.CommandID = " cmd-1 ",
                             .NodeDeviceID = " ",
                             .ClientDeviceID = " pos-1 ",
                             .DeviceID = " node-1 ",
                             .ActorEmployeeID = "emp-1",
                             .SessionID = " sess-1",
                             .Origin = ""};
    write.RestaurantID = " rest-1 ";
    write.AggregateType = "Order";
    write.AggregateID = "o-1";
    write.EventType = "OrderLineAdded";
    write.Payload = EncodePayload(LinePayload{"o-1", "Tom & <Jerry>", {{"z", 1}, {"a", 2}}});
    return write;
  }

  // A null ctx means the fixture's transaction context; the trial-write test passes its own.
  Status Write(const OutboxWrite& write, const Context* ctx = nullptr) {
    return WriteOutbox(ctx ? *ctx : tx_ctx_, store_, ids_, clock_, write);
  }

  MemoryStore store_;
  idgen::SequenceGenerator ids_;
  // The half second shows how a fraction is written: occurred_at must end in "00.5Z", without
  // trailing zeros.
  clock::FixedClock clock_{At(2026, 2, 1, 12, 0, 0, 500'000'000)};
  Context tx_ctx_ = Context::Background().WithValue(InMemoryTx{});
  LogCapture log_;
};

TEST_F(OutboxWriterTest, EdgeToCloudEnvelopeRowsAndLogLine) {
  ASSERT_TRUE(Write(LineAdded()).has_value());
  ASSERT_EQ(store_.state.events.size(), 1u);
  ASSERT_EQ(store_.state.outbox.size(), 1u);
  const exchange::LocalEvent& event = store_.state.events[0];
  const exchange::OutboxMessage& row = store_.state.outbox[0];

  // Written out by hand rather than encoded, so that a change in member order, key order or
  // escaping shows up. The hash below covers this text, origin included, and none of the other
  // envelope members.
  const std::string payload =
      R"({"origin":"edge_device","data":{"order_id":"o-1","note":"Tom \u0026 \u003cJerry\u003e","modifiers":{"a":2,"z":1}}})";
  const std::string hash = SHA256Hex(payload);
  // Ids drawn in order: the event id, the local event's id, the outbox row's id (the command had one).
  EXPECT_EQ(event.PayloadJSON, R"({"version":"1","event_id":")" + ID(1) +
                                   R"(","command_id":"cmd-1","producer_id":"node-1","producer_epoch_id":"epoch-1",)"
                                   R"("producer_sequence":1,"payload_sha256_hex":")" +
                                   hash +
                                   R"(","event_type":"OrderLineAdded","aggregate_type":"Order","aggregate_id":"o-1",)"
                                   R"("restaurant_id":"rest-1","device_id":"node-1","node_device_id":"node-1",)"
                                   R"("client_device_id":"pos-1","actor_employee_id":"emp-1","session_id":"sess-1",)"
                                   R"("occurred_at":"2026-02-01T12:00:00.5Z","payload":)" +
                                   payload + "}");
  // The hash can be checked from the stored envelope alone.
  EXPECT_EQ(SHA256Hex(PayloadMemberBytes(event.PayloadJSON)), event.PayloadSHA256Hex);

  EXPECT_EQ(event.ID, ID(2));
  EXPECT_EQ(event.EventID, ID(1));
  EXPECT_EQ(event.CommandID, "cmd-1");
  EXPECT_EQ(event.ProducerSequence, 1);
  EXPECT_EQ(event.EnvelopeVersion, "1");
  EXPECT_EQ(event.RestaurantID, "rest-1");
  // LineAdded sets no shift, so the event holds nullopt and the expected envelope above has no
  // "shift_id" member.
  EXPECT_EQ(event.ShiftID, std::nullopt);
  EXPECT_EQ(event.DeviceID, "node-1");
  EXPECT_EQ(event.OccurredAt, clock_.Now());
  EXPECT_EQ(event.CreatedAt, clock_.Now());

  EXPECT_EQ(row.ID, ID(3));
  EXPECT_EQ(row.EventID, ID(1));
  EXPECT_EQ(row.CommandID, "cmd-1");
  // The row has no number of its own here: SequenceNo is copied from the producer sequence, which
  // is 1 for the first write.
  EXPECT_EQ(row.SequenceNo, 1);
  EXPECT_EQ(row.ProducerID, "node-1");
  EXPECT_EQ(row.ProducerEpochID, "epoch-1");
  EXPECT_EQ(row.PayloadSHA256Hex, hash);
  EXPECT_EQ(row.Origin, "edge_device");
  EXPECT_EQ(row.ClientDeviceID, "pos-1");
  EXPECT_EQ(row.SessionID, "sess-1");
  EXPECT_EQ(row.CommandType, "OrderLineAdded");
  EXPECT_EQ(row.SyncDirection, "edge_to_cloud");
  EXPECT_EQ(row.PayloadJSON, event.PayloadJSON);
  EXPECT_EQ(row.Status, "pending");
  EXPECT_EQ(row.Attempts, 0);
  EXPECT_EQ(row.NextRetryAt, std::nullopt);

  auto r = log_.One("domain action committed");
  EXPECT_EQ(r["level"], "INFO");
  EXPECT_EQ(r["operation"], "exchangedomain.write");
  EXPECT_EQ(r["action"], "OrderLineAdded");
  EXPECT_EQ(r["result"], "success");
  EXPECT_EQ(r["node_device_id"], "node-1");
  EXPECT_EQ(r["client_device_id"], "pos-1");
  EXPECT_EQ(r["command_id"], "cmd-1");
  EXPECT_EQ(r["event_id"], ID(1));
  EXPECT_EQ(r["aggregate_type"], "Order");
  EXPECT_EQ(r["aggregate_id"], "o-1");
  EXPECT_EQ(r["origin"], "edge_device");
}

// An id is masked to its first eight characters and three dots. The writer masks aggregate_id
// itself for this aggregate type, while it passes session_id on unmasked, so the two checks at the
// end cover two different places.
TEST_F(OutboxWriterTest, ASessionEventLogsItsSessionIdMasked) {
  const std::string session = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  OutboxWrite write = LineAdded();
  write.Meta.SessionID = session;
  write.AggregateType = "AuthSession";
  write.AggregateID = session;
  write.EventType = "AuthSessionStarted";
  ASSERT_TRUE(Write(write).has_value());
  EXPECT_EQ(store_.state.outbox.at(0).AggregateID, session) << "the row keeps the whole id";
  auto r = log_.One("domain action committed");
  EXPECT_EQ(r["aggregate_id"], "0190a1b2...");
  EXPECT_EQ(r["session_id"], "0190a1b2...");
}

// Two writes on one node must draw 1 and then 2, and the event, the row and the row's SequenceNo
// must agree on the number.
TEST_F(OutboxWriterTest, ProducerSequenceGrowsByOne) {
  for (int i = 0; i < 2; ++i) {
    OutboxWrite write = LineAdded();
    write.Meta.CommandID = "cmd-" + std::to_string(i);
    ASSERT_TRUE(Write(write).has_value());
  }
  ASSERT_EQ(store_.state.outbox.size(), 2u);
  EXPECT_EQ(store_.state.outbox[0].ProducerSequence, 1);
  EXPECT_EQ(store_.state.outbox[1].ProducerSequence, 2);
  EXPECT_EQ(store_.state.outbox[1].SequenceNo, 2);
  EXPECT_EQ(store_.state.events[1].ProducerSequence, 2);
}

TEST_F(OutboxWriterTest, LocalOnlyEventHasNoProducerMembersAndTakesTheNextSequenceNumber) {
  // This first write uses up ids 1 to 3 and sequence number 1, which is why the second one below
  // starts at ID(4) and lands on SequenceNo 2.
  ASSERT_TRUE(Write(LineAdded()).has_value());
  OutboxWrite write;
  write.Meta = CommandMeta{.CommandID = "  ", .NodeDeviceID = kNode};
  write.RestaurantID = "   ";
  write.ShiftID = " shift-1 ";
  write.AggregateType = "Note";
  write.AggregateID = "n-1";
  write.EventType = "NoteAdded";
  write.Payload = EncodePayload(std::map<std::string, std::string>{{"text", "hi"}});
  // The guard lets a blank command id through, and the write then makes up an id, so a command
  // without one is never refused as a duplicate.
  ASSERT_TRUE(EnsureCommandNotProcessed(tx_ctx_, store_, write.Meta.CommandID).has_value());
  ASSERT_TRUE(Write(write).has_value());

  const exchange::LocalEvent& event = store_.state.events[1];
  const exchange::OutboxMessage& row = store_.state.outbox[1];
  // A blank command id takes the first identifier drawn, then come the event and the rows.
  EXPECT_EQ(event.CommandID, ID(4));
  EXPECT_EQ(row.CommandID, ID(4));
  EXPECT_EQ(event.EventID, ID(5));
  EXPECT_EQ(event.PayloadJSON,
            R"({"version":"1","event_id":")" + ID(5) + R"(","command_id":")" + ID(4) +
                R"(","event_type":"NoteAdded","aggregate_type":"Note","aggregate_id":"n-1","device_id":"node-1",)"
                R"("node_device_id":"node-1","shift_id":"shift-1","occurred_at":"2026-02-01T12:00:00.5Z",)"
                R"("payload":{"origin":"edge_device","data":{"text":"hi"}}})");
  EXPECT_EQ(row.SyncDirection, "local_only");
  EXPECT_EQ(row.SequenceNo, 2);  // after the highest in the outbox
  // The number the store picks goes to SequenceNo only; ProducerSequence stays 0 because no
  // producer sequence was drawn for a local event.
  EXPECT_EQ(row.ProducerSequence, 0);
  EXPECT_EQ(row.PayloadSHA256Hex, "");
  EXPECT_EQ(row.Origin, "edge_device");
  EXPECT_EQ(row.RestaurantID, std::nullopt);
  EXPECT_EQ(event.RestaurantID, std::nullopt);
  EXPECT_EQ(event.ShiftID, "shift-1");
  EXPECT_EQ(event.ClientDeviceID, std::nullopt);
}

TEST_F(OutboxWriterTest, CloudOriginStaysOnPayloadAndRow) {
  // A whole second must be written without a fraction, "12:00:07Z", unlike the fixture's half
  // second.
  clock_.Set(At(2026, 2, 1, 12, 0, 7));
  OutboxWrite write;
  write.Meta = CommandMeta{.CommandID = "cmd-r", .NodeDeviceID = kNode, .Origin = "cloud_sync"};
  write.AggregateType = "Role";
  write.AggregateID = "role-1";
  // Payload is left unset on purpose: the expected envelope then carries "data":null instead of
  // the write failing.
  write.EventType = "RoleUpserted";
  ASSERT_TRUE(Write(write).has_value());
  const exchange::OutboxMessage& row = store_.state.outbox[0];
  EXPECT_EQ(row.SyncDirection, "cloud_to_edge");
  EXPECT_EQ(row.Origin, "cloud_sync");
  EXPECT_NE(row.PayloadJSON.find(R"("occurred_at":"2026-02-01T12:00:07Z","payload":{"origin":"cloud_sync","data":null})"),
            std::string::npos)
      << row.PayloadJSON;
}

// The mark must silence the log line and nothing else, so both rows are still expected. The check
// on tx_ctx_ shows that marking gives a new context and leaves the original alone.
TEST_F(OutboxWriterTest, TrialWriteCreatesTheRowsButLogsNothing) {
  Context trial = WithTrialWrite(tx_ctx_);
  EXPECT_TRUE(IsTrialWrite(trial));
  EXPECT_FALSE(IsTrialWrite(tx_ctx_));
  ASSERT_TRUE(Write(LineAdded(), &trial).has_value());
  EXPECT_EQ(store_.state.events.size(), 1u);
  EXPECT_EQ(store_.state.outbox.size(), 1u);
  EXPECT_TRUE(log_.Records().empty());
}

// Each case breaks one thing, in the store or in the write, and expects no event, no outbox row
// and no log record. They fail at different steps: drawing the sequence, encoding the payload, and
// storing the local event.
TEST_F(OutboxWriterTest, FailuresWriteNoRowAndLogNothing) {
  struct Case {
    const char* name;
    std::function<void(MemoryStore&, OutboxWrite&)> change;
    const ErrorKind* kind;  // null: a plain error
  } cases[] = {
      {"node without producer row", [](MemoryStore& s, OutboxWrite&) { s.state.producers.clear(); }, &kErrNotFound},
      {"payload that is not JSON", [](MemoryStore&, OutboxWrite& w) { w.Payload = RawJSON{"{\"a\":"}; }, nullptr},
      {"local event refused",
       [](MemoryStore& s, OutboxWrite&) { s.faults.emplace("CreateLocalEvent", Error(kErrInvalidDomainOperation)); },
       &kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a store of its own, so a cleared producer list or an injected fault cannot
    // leak into the next one.
    MemoryStore store;
    ASSERT_TRUE(store.EnsureEdgeSyncProducer(tx_ctx_, kNode, "epoch-1", "2026-01-01T00:00:00Z").has_value());
    OutboxWrite write = LineAdded();
    c.change(store, write);
    LogCapture log;
    Status status = WriteOutbox(tx_ctx_, store, ids_, clock_, write);
    ASSERT_FALSE(status.has_value());
    // The case with a null kind only has to fail; its error is not matched against a kind.
    if (c.kind) {
      EXPECT_TRUE(Is(status.error(), *c.kind)) << status.error().message();
    }
    EXPECT_TRUE(store.state.events.empty());
    EXPECT_TRUE(store.state.outbox.empty());
    EXPECT_TRUE(log.Records().empty());
  }
}

// The sync exchange never sends an edge-to-cloud envelope over 2 MiB: the writer refuses it, at one
// byte past the bound, for any command. A local event of any size stays on the node.
TEST_F(OutboxWriterTest, AnEdgeToCloudEnvelopeOverTwoMiBIsRefused) {
  auto envelope_for = [&](std::size_t note_bytes, MemoryStore& store) -> Result<std::size_t> {
    EXPECT_TRUE(store.EnsureEdgeSyncProducer(tx_ctx_, kNode, "epoch-1", "2026-01-01T00:00:00Z").has_value());
    OutboxWrite write = LineAdded();
    write.Payload = EncodePayload(LinePayload{"o-1", std::string(note_bytes, 'n'), {}});
    // A fresh generator gives each call the same ids, so two envelopes differ in length only by
    // their notes. The arithmetic below depends on that.
    idgen::SequenceGenerator ids;
    NORVA_TRY_VOID(WriteOutbox(tx_ctx_, store, ids, clock_, write));
    return store.state.outbox.back().PayloadJSON.size();
  };
  MemoryStore probe;
  const std::size_t small = envelope_for(10, probe).value();
  // Each 'n' is one byte in the note and one in the envelope, so a note of n bytes gives an
  // envelope of small + n - 10 bytes. Setting that equal to the bound gives this length: if small
  // were 700, it would be 10 + 2,097,152 - 700 = 2,096,462.
  const std::size_t at_bound = 10 + kMaxEdgeToCloudEnvelopeBytes - small;

  MemoryStore fits;
  auto exact = envelope_for(at_bound, fits);
  ASSERT_TRUE(exact) << exact.error().message();
  // The number is spelled out instead of using the constant, so changing the constant fails the
  // test.
  EXPECT_EQ(*exact, 2'097'152u);

  struct Case {
    const char* name;
    std::size_t note_bytes;
    std::int64_t sequence_after;  // the producer's: a payload too long alone draws none
  } cases[] = {{"one byte past the bound", at_bound + 1, 1}, {"payload alone past the bound", 3u << 20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    auto refused = envelope_for(c.note_bytes, store);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
    EXPECT_EQ(refused.error().message(), "invalid domain operation: sync exchange envelope exceeds 2 MiB");
    EXPECT_TRUE(store.state.events.empty());
    EXPECT_TRUE(store.state.outbox.empty());
    // No transaction is rolled back around these writes, so a sequence drawn before the refusal
    // stays visible in the producer row.
    EXPECT_EQ(store.state.producers.front().LastSequence, c.sequence_after);
  }

  // The Note aggregate makes the event local, where neither size check applies, so 3 MiB goes
  // through.
  OutboxWrite local = LineAdded();
  local.AggregateType = "Note";
  local.EventType = "NoteAdded";
  local.Payload = EncodePayload(LinePayload{"o-1", std::string(3u << 20, 'n'), {}});
  ASSERT_TRUE(Write(local).has_value());
  EXPECT_EQ(store_.state.outbox.back().SyncDirection, "local_only");
}

// A write with a lean payload carries its full payload whenever the envelope fits, up to the bound's
// last byte, and the lean one past it: under the one producer sequence drawn, hashed as it is sent. A
// lean payload that does not fit either is refused like any other.
TEST_F(OutboxWriterTest, AnEnvelopePastTwoMiBCarriesTheLeanPayloadInstead) {
  const RawJSON lean = EncodePayload(LinePayload{"o-1", "lean", {}});
  // Returns the status alone and leaves the store to the caller, since the cases below look at the
  // rows, the hash and the producer's sequence after the write.
  auto write_for = [&](std::size_t note_bytes, MemoryStore& store, std::optional<RawJSON> lean_payload) -> Status {
    EXPECT_TRUE(store.EnsureEdgeSyncProducer(tx_ctx_, kNode, "epoch-1", "2026-01-01T00:00:00Z").has_value());
    OutboxWrite write = LineAdded();
    write.Payload = EncodePayload(LinePayload{"o-1", std::string(note_bytes, 'n'), {}});
    write.LeanPayload = std::move(lean_payload);
    idgen::SequenceGenerator ids;
    return WriteOutbox(tx_ctx_, store, ids, clock_, write);
  };
  MemoryStore probe;
  ASSERT_TRUE(write_for(10, probe, lean).has_value());
  // The same reckoning as in the test above, taken from a probe whose small envelope still carries
  // its full payload.
  const std::size_t at_bound = 10 + kMaxEdgeToCloudEnvelopeBytes - probe.state.outbox.back().PayloadJSON.size();

  struct Case {
    const char* name;
    std::size_t note_bytes;
    bool carries_lean;
  } cases[] = {{"a small envelope", 10, false},
               {"exactly at the bound", at_bound, false},
               {"one byte past the bound", at_bound + 1, true},
               {"payload alone past the bound", 3u << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    ASSERT_TRUE(write_for(c.note_bytes, store, lean).has_value());
    ASSERT_EQ(store.state.outbox.size(), 1u);
    ASSERT_EQ(store.state.events.size(), 1u);
    const exchange::OutboxMessage& row = store.state.outbox.back();
    // The expected data is encoded separately from the write, so the member bytes and the hash are
    // both compared with what ought to have been sent.
    const std::string data =
        c.carries_lean ? lean.Text : EncodePayload(LinePayload{"o-1", std::string(c.note_bytes, 'n'), {}}).Text;
    const std::string payload = R"({"origin":"edge_device","data":)" + data + "}";
    EXPECT_EQ(PayloadMemberBytes(row.PayloadJSON), payload);
    EXPECT_EQ(row.PayloadSHA256Hex, SHA256Hex(payload));
    EXPECT_EQ(store.state.events.back().PayloadJSON, row.PayloadJSON);
    EXPECT_LE(row.PayloadJSON.size(), kMaxEdgeToCloudEnvelopeBytes);
    EXPECT_EQ(row.ProducerSequence, 1);
    // Swapping in the lean data happens after the draw in the one-byte case and before it in the 3
    // MiB case. Both must leave the producer at 1, since a second draw would leave a gap in the
    // sequence.
    EXPECT_EQ(store.state.producers.front().LastSequence, 1);
  }

  MemoryStore store;
  // The full payload passes the first check, its envelope fails the second, and the 3 MiB lean
  // data tried there is too long as well, so the write ends in a refusal.
  Status refused = write_for(at_bound + 1, store, EncodePayload(LinePayload{"o-1", std::string(3u << 20, 'l'), {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid domain operation: sync exchange envelope exceeds 2 MiB");
  EXPECT_TRUE(store.state.events.empty());
  EXPECT_TRUE(store.state.outbox.empty());
}

TEST(EnsureCommandNotProcessed, RefusesACommandIdThatHasAnOutboxRow) {
  MemoryStore store;
  exchange::OutboxMessage row;
  row.ID = "row-1";
  row.CommandID = "cmd-1";
  // The row is put straight into the store with little more than a command id, which shows that
  // the guard needs no local event and no particular status.
  store.state.outbox.push_back(row);
  const Context ctx = Context::Background();

  // The second id has a space and a tab around it. It must find the same row, and the message must
  // quote the trimmed id.
  for (const char* id : {"cmd-1", " cmd-1\t"}) {
    Status status = EnsureCommandNotProcessed(ctx, store, id);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "duplicate command: cmd-1");
    // Follows the error on to the HTTP layer, where callers see a duplicate as 409 with a code of
    // its own.
    auto [http, body] = httpx::ClassifyError(status.error());
    EXPECT_EQ(http, 409);
    EXPECT_EQ(body.Code, "DUPLICATE_COMMAND");
  }
  EXPECT_TRUE(EnsureCommandNotProcessed(ctx, store, "cmd-2").has_value());
  // Clears the calls recorded so far, so that the empty list below speaks for the blank id alone.
  store.calls.clear();
  EXPECT_TRUE(EnsureCommandNotProcessed(ctx, store, " ").has_value());
  EXPECT_TRUE(store.calls.empty());  // a blank id is not looked up

  // "cmd-2" was accepted a moment ago; with the read failing it must be refused with that very
  // error, since a failed lookup does not prove the command is new.
  Error locked = Error::New("database is locked");
  store.faults.emplace("GetOutboxByCommandID", locked);
  Status status = EnsureCommandNotProcessed(ctx, store, "cmd-2");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(IsSame(status.error(), locked));
}

TEST(EnsureCommandNotProcessed, ACommandRolledBackMayBeRepeatedACommittedOneNot) {
  MemoryStore store;
  MemoryTx tx(store);
  idgen::SequenceGenerator ids;
  clock::FixedClock clock(At(2026, 2, 1, 12, 0, 0));
  LogCapture log;
  // Registered before the first command runs, so rolling that command back leaves the producer in
  // place. The InMemoryTx value makes this write count as one inside a transaction, which the last
  // check of the test relies on.
  ASSERT_TRUE(store.EnsureEdgeSyncProducer(Context::Background().WithValue(InMemoryTx{}), kNode, "epoch-1",
                                           "2026-01-01T00:00:00Z")
                  .has_value());
  OutboxWrite write;
  write.Meta = CommandMeta{.CommandID = "cmd-1", .NodeDeviceID = kNode};
  write.RestaurantID = kRestaurant;
  write.AggregateType = "Order";
  write.AggregateID = "o-1";
  write.EventType = "OrderCreated";
  // Runs the guard, the write and then an optional failure in one transaction, the order a service
  // uses. Failing after the write means both rows already exist when the rollback has to remove
  // them.
  auto command = [&](bool fail_after_write) {
    return tx.WithinTx(Context::Background(), [&](const Context& ctx) -> Status {
      NORVA_TRY_VOID(EnsureCommandNotProcessed(ctx, store, write.Meta.CommandID));
      NORVA_TRY_VOID(WriteOutbox(ctx, store, ids, clock, write));
      if (fail_after_write) return Fail(kErrDomainInvariantViolation, "order is closed");
      return Ok();
    });
  };
  EXPECT_FALSE(command(true).has_value());
  EXPECT_TRUE(store.state.outbox.empty());
  ASSERT_TRUE(command(false).has_value());
  // The rolled-back command gave its producer sequence back.
  EXPECT_EQ(store.state.outbox.at(0).ProducerSequence, 1);
  // The same id a third time: the second run committed its row, so the guard now refuses, and the
  // outbox still holds one row.
  Status again = command(false);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand));
  EXPECT_EQ(store.state.outbox.size(), 1u);
  EXPECT_TRUE(store.writes_outside_tx.empty());
}

// Published digests of a short text, of empty input and of a million bytes; the last one makes the
// digest run over many blocks. They also pin the output to lower-case hex.
TEST(SHA256Hex, KnownDigest) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each thread digests with its own context: threads hashing at once get every digest right.
TEST(SHA256Hex, ThreadsHashingAtOnceAgree) {
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    // Sixteen inputs of 1, 101, 201 and so on up to 1501 bytes, each of its own letter, so a
    // digest mixed up between threads cannot match by chance. The expected values are computed
    // here, before a thread starts.
    inputs.push_back(std::string(100 * i + 1, static_cast<char>('a' + i)));
    expected.push_back(SHA256Hex(inputs.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The offset t sets the threads on different inputs in the same round: in round 0 they
        // take inputs 0, 1, 2 and 3. Over 200 rounds each thread goes through all sixteen at least
        // twelve times.
        const std::size_t i = static_cast<std::size_t>((round + t) % 16);
        // Mismatches are counted in an atomic and checked once after the joins, which keeps test
        // assertions out of the threads.
        if (SHA256Hex(inputs[i]) != expected[i]) ++wrong;
      }
    });
  }
  // The threads refer to the local vectors and the counter, so they must be joined before the
  // count is read and the function returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Payload texts of many shapes: compact ones the writer may keep as they stand, and others it has to
// rewrite (white space, doubles, "-0", raw '<', escapes it writes otherwise, repeated names, integers
// past 64 bits, deep nesting), and text that is not JSON at all.
std::vector<std::string> VariedPayloadTexts() {
  // Some literals are split in two, as in "\x7f" "b", because a hex escape takes in every hex
  // digit after it and would swallow the b. The long integers stand on either side of the 64-bit
  // limits: 18446744073709551615 still fits an unsigned value, and the next one up does not.
  std::vector<std::string> texts = {
      "",
      R"({"z":1,"a":2,"m":{"y":[],"b":{}}})",
      R"({"name":"Café ☕ 😀 Ünïcödé","k":"日本語"})",
      R"({"s":"q\"b\\s\n\t\r\b\f\u0001\u001f\u000b\u007f"})",
      "{\"raw_del\":\"a\x7f" "b\"}",
      R"({"html":"\u003cb\u003e \u0026 x"})",
      R"({"html":"<b> & x"})",
      R"({"e":"\u00e9"})",
      R"({"pair":"\ud83d\ude00"})",
      R"({"slash":"\/"})",
      R"({"upper":"\u001F"})",
      R"({"lt":"\u003C"})",
      R"(["\u0008"])",
      R"(["\u0009"])",
      R"(["\u000a"])",
      R"(["\u000c"])",
      R"(["\u000d"])",
      R"(["\u0022"])",
      R"(["\u005c"])",
      R"(["\u0041"])",
      R"([1,-2,0,123456789012345678,-123456789012345678,true,false,null,"",[],{}])",
      R"({"n":1234567890123456789,"u":18446744073709551615,"big":18446744073709551616})",
      R"({"n":-9223372036854775808,"m":-9223372036854775809})",
      R"({"f":1.5,"g":1e3,"h":-0.0,"i":2E-7,"j":0.1,"k":100.0})",
      R"({"zero":-0})",
      R"({"a":1,"a":2})",
      R"({"a":{"x":1,"x":{"y":2}}})",
      R"( {"a" : 1 , "b" : [ 1 , 2 ] } )",
      R"("just text")",
      "42",
      "null",
      R"({"a":})",
      R"({"a":1)",
      "[1,]",
      "01",
      "[1] [2]",
      "nul",
      "truex",
      "\"\xC3\x28\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE0\x80\xAF\"",
      "\"\xF0\x80\x80\xAF\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xC2\"",
      "\"\xC2\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
      "\"\xE2\x82\"",
      "\"a\x01" "b\"",
      R"("\u12")",
      R"("\x")",
  };
  // Seventy arrays, one inside the other, for a writer that might follow only a limited depth by
  // itself.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  texts.push_back(deep);
  // Seventy distinct names, k0 to k69, each with its own number as value. The loop leaves the
  // brace open, so one text can close it and the next can first add a repeated name.
  std::string wide = "{";
  for (int i = 0; i < 70; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  texts.push_back(wide + "}");
  texts.push_back(wide + ",\"k0\":true}");  // a repeated name past the ones compared
  // Names in ascending order, as a map the writer wrote: many more than are compared one by one.
  std::string sorted = "{";
  // Adding 10000 keeps the names at five digits, m10000 to m10999, so their text order is the
  // number order. Plain numbers would put m10 before m9 and break the ascending run.
  for (int i = 0; i < 1000; ++i) sorted += (i ? ",\"m" : "\"m") + std::to_string(10000 + i) + "\":{\"n\":" + std::to_string(i) + "}";
  texts.push_back(sorted + "}");
  texts.push_back(sorted + ",\"m10005\":null}");         // a repeat far behind, after the sorted run
  texts.push_back(sorted + ",\"m10999\":null}");         // the last name again
  texts.push_back("{\"b\":1,\"a\":2,\"b\":3}");          // out of order, then a repeat
  texts.push_back(R"([2.50,1E+2,-1.0e-3,5e-324])");
  return texts;
}

// Texts built from random pieces: many are compact, many are not, some are not JSON.
std::vector<std::string> RandomPayloadTexts(int count) {
  const std::vector<std::string> strings = {"\"a\"",        "\"Zoë\"",       "\"☕😀\"",   "\"\\n\"",
                                            "\"\\u0001\"",  "\"\\u001F\"",   "\"\\u003c\"", "\"<\"",
                                            "\"&x\"",       "\"\\/\"",       "\"\\\"\"",    "\"\\\\\"",
                                            "\"\\u00e9\"",  "\"\\ud83d\\ude00\"", "\"\x7f\"", "\"\xC3\"",
                                            "\"\"",         "\"\\u0026\""};
  const std::vector<std::string> numbers = {"0",   "-0",  "7",     "-12", "123456789012345678", "1234567890123456789",
                                            "1.5", "1e3", "-0.0",  "2E-7", "00", "-"};
  // The seed is fixed, so a failing text turns up again on the next run of the same build.
  std::mt19937 random(20261216);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  // A std::function is used because the lambda calls itself for nested values.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Below depth 3 just the first four kinds are left, and these hold no further values. Arrays
    // and objects therefore open at depths 0 to 3 only, which ends the recursion.
    const int kind = static_cast<int>(random() % (depth > 3 ? 4 : 6));
    // About one value in twelve gets a space, so both compact texts and texts that need rewriting
    // come up often.
    std::string space = random() % 12 == 0 ? " " : "";
    switch (kind) {
      case 0: return pick(strings);
      case 1: return pick(numbers);
      case 2: return std::vector<std::string>{"true", "false", "null"}[random() % 3];
      case 3: return space + pick(strings) + space;
      case 4: {
        std::string out = "[";
        for (int n = static_cast<int>(random() % 4), i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        // Objects take zero to three members with names from the same small list as the strings,
        // so repeated names and badly formed names both occur.
        for (int n = static_cast<int>(random() % 4), i = 0; i < n; ++i) {
          out += (i ? "," : "") + pick(strings) + space + ":" + value(depth + 1);
        }
        return out + "}";
      }
    }
  };
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(value(0));
  return texts;
}

// The writer keeps compact text as it stands and rewrites the rest: either way the bytes are those of
// parsing and dumping, and text that is not JSON gets the parser's error.
TEST(DumpedText, GivesTheBytesOfParseAndDump) {
  std::vector<std::string> texts = VariedPayloadTexts();
  // The generated texts join the hand-picked ones, so both go through the same comparison.
  for (std::string& text : RandomPayloadTexts(3000)) texts.push_back(std::move(text));
  int kept = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<std::string> compact = json::DumpedText(text);
    Result<json::OrderedJson> parsed = ParseRawJSON(RawJSON{text});
    // Both routes must agree on whether the text is JSON at all. This one stops the test, because
    // the lines below read a value or an error from both results.
    ASSERT_EQ(compact.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(compact.error().message(), parsed.error().message());
      continue;
    }
    EXPECT_EQ(*compact, json::Dump(*parsed));
    // Counts the texts that came back unchanged; if none did, the route that keeps compact text
    // would pass untested.
    if (*compact == text) ++kept;
  }
  EXPECT_GT(kept, 100);  // the random texts hold compact ones too
}

// The envelope written member by member is byte for byte the general path (the record's tree dumped,
// its null payload replaced by the payload text), for texts that need escaping or replacing, members
// left out or present but empty, and numbers and times at their edges.
TEST(EnvelopeText, SameBytesAsTheRecordsDumpWithThePayloadPutIn) {
  // One string holds a NUL byte and is built with an explicit length, since a plain literal would
  // be cut at that byte.
  const std::string awkward[] = {"",
                                 "plain-id-0123",
                                 "quote \" backslash \\ slash /",
                                 "<script>&amp;</script>",
                                 "controls \x01\b\t\n\x0b\f\r\x1f and del \x7f",
                                 std::string("nul \0 inside", 13),
                                 "Кафе ☕ 😀 日本語",
                                 "separators \u2028 \u2029",
                                 "invalid \xc3\x28 \xff \xe2\x82",
                                 "  spaced  "};
  // A default time, one with all nine fractional digits, one before 1970 and one on a whole
  // second.
  const Time times[] = {Time{}, ParseRFC3339("2026-12-16T01:02:03.123456789Z").value(),
                        ParseRFC3339("1969-12-31T23:59:59.5Z").value(), ParseRFC3339("2024-05-01T09:00:00Z").value()};
  // Zero is the value at which the member is left out; the negative numbers and the two 64-bit
  // limits must still be written.
  const std::int64_t sequences[] = {0, 1, -7, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};
  const std::string payloads[] = {"null", R"({"origin":"edge_device","data":{"a":[1,{"b":"\u003c"}]}})"};
  int compared = 0;
  for (std::size_t i = 0; i < std::size(awkward); ++i) {
    for (std::size_t k = 0; k < std::size(sequences); ++k) {
      const std::string& text = awkward[i];
      // The offset k + 1 runs from 1 to 5 over ten strings, so this never picks the same one as
      // text, and swapped members would show.
      const std::string& other = awkward[(i + k + 1) % std::size(awkward)];
      // Cycles through absent, present but empty, and filled. With i = 1 and k = 1 the restaurant
      // (n = 2) is filled, the client device (n = 3) is absent and the actor (n = 4) is an empty
      // string.
      auto optional = [&](std::size_t n) -> std::optional<std::string> {
        if (n % 3 == 0) return std::nullopt;
        return n % 3 == 1 ? std::optional<std::string>(std::string()) : std::optional<std::string>(other);
      };
      // The members that may be left out change with k: at k = 0 the producer id is text while the
      // epoch and hash are empty, and at k = 1 it is the other way round. Payload is not set, so
      // the record encodes it as null for the payload text to replace.
      const SyncEnvelope envelope{.Version = k % 2 ? text : std::string(kEnvelopeVersion),
                                  .EventID = text,
                                  .CommandID = other,
                                  .ProducerID = k % 2 ? "" : text,
                                  .ProducerEpochID = k % 3 ? other : "",
                                  .ProducerSequence = sequences[k],
                                  .PayloadSHA256Hex = k % 2 ? text : "",
                                  .EventType = other,
                                  .AggregateType = text,
                                  .AggregateID = other,
                                  .RestaurantID = optional(i + k),
                                  .DeviceID = text,
                                  .NodeDeviceID = other,
                                  .ClientDeviceID = optional(i + k + 1),
                                  .ShiftID = optional(i + 2 * k),
                                  .ActorEmployeeID = optional(i + k + 2),
                                  .SessionID = optional(i * k),
                                  .OccurredAt = times[(i + k) % std::size(times)]};
      for (const std::string& payload : payloads) {
        SCOPED_TRACE(::testing::Message() << "case " << i << "/" << k << " payload " << payload);
        EXPECT_EQ(EnvelopeText(envelope, payload), json::ReplaceLastNullMember(json::EncodeText(envelope), payload));
        ++compared;
      }
    }
  }
  // Ten strings by five sequences by two payloads; a loop cut short would miss this count.
  EXPECT_EQ(compared, 100);
}

// The stored envelope is byte for byte the writer's dump of the whole envelope record with its payload
// object in place, for payloads of every shape, and its hash is that of the payload object's dump.
TEST_F(OutboxWriterTest, EnvelopeIsTheDumpOfTheWholeEnvelopeForVariedPayloads) {
  int written = 0;
  for (const std::string& text : VariedPayloadTexts()) {
    Result<json::OrderedJson> data = ParseRawJSON(RawJSON{text});
    // Texts the parser rejects are skipped, as the writer refuses them and stores nothing to
    // compare.
    if (!data) continue;
    SCOPED_TRACE(text);
    OutboxWrite write = LineAdded();
    write.Meta.CommandID = "cmd-" + std::to_string(++written);
    // Odd writes leave the origin blank and even ones name it; both must give "edge_device", which
    // the expected payload below takes for granted.
    write.Meta.Origin = written % 2 ? "" : "edge_device";
    write.Payload = RawJSON{text};
    ASSERT_TRUE(Write(write).has_value());
    const exchange::LocalEvent& event = store_.state.events.back();

    // Members keep the order they are added in, so origin must come before data to match the
    // writer's text.
    json::OrderedJson payload = json::OrderedJson::object();
    payload["origin"] = "edge_device";
    payload["data"] = *data;
    // Ids, sequence and time are taken from the stored event, so this test checks how the members
    // are rendered and not which values were chosen.
    SyncEnvelope envelope{.Version = "1",
                          .EventID = event.EventID,
                          .CommandID = event.CommandID,
                          .ProducerID = event.ProducerID,
                          .ProducerEpochID = event.ProducerEpochID,
                          .ProducerSequence = event.ProducerSequence,
                          .PayloadSHA256Hex = event.PayloadSHA256Hex,
                          .EventType = event.EventType,
                          .AggregateType = event.AggregateType,
                          .AggregateID = event.AggregateID,
                          .RestaurantID = event.RestaurantID,
                          .DeviceID = event.DeviceID,
                          .NodeDeviceID = event.NodeDeviceID,
                          .ClientDeviceID = event.ClientDeviceID,
                          .ShiftID = event.ShiftID,
                          .ActorEmployeeID = event.ActorEmployeeID,
                          .SessionID = event.SessionID,
                          .OccurredAt = event.OccurredAt};
    json::OrderedJson whole = json::Encode(envelope);
    // The record has already encoded payload as its last member, so this replaces the value in
    // place and keeps the order.
    whole["payload"] = payload;
    EXPECT_EQ(event.PayloadJSON, json::Dump(whole));
    EXPECT_EQ(event.PayloadSHA256Hex, SHA256Hex(json::Dump(payload)));
    EXPECT_EQ(store_.state.outbox.back().PayloadJSON, event.PayloadJSON);
  }
  // Guards against a parser that rejects nearly everything, which would let the loop pass with
  // hardly a comparison made.
  EXPECT_GT(written, 10);
}

}  // namespace norva::shared::outbox_writer_test
