/*
 * Checks the event streams at three depths: the rules that turn journal events and master-data
 * states into scopes and frames, the UI and system streams polled by hand, and the mounted
 * handlers, at the end over real sockets. One FakeSources object stands behind the sources a
 * stream reads, so a test changes its state and then looks at what the next round announces. Start
 * comes before Poll, because it takes the revisions that later polls are compared with. In the
 * handler tests the streams poll on their own timing, so those tests wait for text in the output
 * instead of calling Poll.
 */
#include "backend/pos/api/event_streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/outbox/outbox_repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/httpserver/server.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/httplib_adapter.h"
#include "backend/pos/api/testing/stream_recorder_fixture.h"

namespace norva::posapi::event_streams_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every source of the streams over one in-memory state that tests change between polls.
class FakeSources final : public SessionReader,
                          public MasterDataSyncStateReader,
                          public NotificationRevisionReader,
                          public DeliveryWorklistRevisionReader,
                          public LocalEventRevisionReader,
                          public exchange::LocalEventRepository {
 public:
  // ---- changes
  void AddEvent(std::string event_type, std::string aggregate_id) {
    // The lock is held for the whole insertion, so the number in the ID is also the row's key: the
    // first event is "ev-1" in row 1. Expectations further down rely on that match.
    std::lock_guard lock(mu_);
    exchange::LocalEvent event;
    event.ID = "ev-" + std::to_string(next_row_);
    event.EventType = std::move(event_type);
    event.AggregateID = std::move(aggregate_id);
    rows_.emplace(next_row_++, std::move(event));
  }
  void AddEvents(int n, const std::string& event_type) {
    // AddEvent takes the lock itself for each row. Holding mu_ around this loop would deadlock, as
    // the mutex is not recursive.
    for (int i = 0; i < n; ++i) AddEvent(event_type, "agg");
  }
  // Archiving: the oldest n rows go.
  void RemoveOldest(int n) {
    std::lock_guard lock(mu_);
    // Asking for more rows than there are just empties the journal. next_row_ is left alone, so a
    // removed row's number is not used again and the latest revision does not fall back when newer
    // rows follow.
    for (int i = 0; i < n && !rows_.empty(); ++i) rows_.erase(rows_.begin());
  }
  void SetMasterState(const std::string& node, const std::string& stream, const std::string& updated_at) {
    std::lock_guard lock(mu_);
    // A node seen for the first time gets an empty list here, so one node's states stay out of
    // another's.
    auto& states = master_[node];
    for (MasterDataSyncStateView& state : states) {
      if (state.StreamName == stream) {
        state.UpdatedAt = updated_at;
        // The version rises even when updated_at is the same text as before, so each call on a
        // known stream changes its state.
        ++state.LastCloudVersion;
        return;
      }
    }
    // A new stream starts at version 1 with both optional fields unset.
    states.push_back({stream, 1, std::nullopt, std::nullopt, "applied", updated_at});
  }
  void SetNotifications(const std::string& node, std::string revision) {
    std::lock_guard lock(mu_);
    notifications_[node] = std::move(revision);
  }
  void SetDelivery(std::string revision) {
    std::lock_guard lock(mu_);
    delivery_ = std::move(revision);
  }
  void FailReads(bool fail) {
    std::lock_guard lock(mu_);
    // This fails the reads of the master-data states and of the journal's revision. Sessions,
    // notifications, the delivery worklist and the event lists are not affected.
    fail_reads_ = fail;
  }
  void FailEventList(bool fail) {
    std::lock_guard lock(mu_);
    // Separate from FailReads so that a poll can learn that the journal has moved on and then fail
    // to read what is new.
    fail_list_ = fail;
  }
  // Runs once, right after the next read of the journal's revision: what other terminals commit
  // between a poll's reads.
  void AfterNextRevisionRead(std::function<void(FakeSources&)> change) {
    std::lock_guard lock(mu_);
    after_revision_read_ = std::move(change);
  }

  // ---- reads
  Status GetSession(const Context&, std::string_view session_id, std::string_view node_device_id,
                    std::string_view client_device_id) override {
    // The session check touches none of the mutable state, so it takes no lock. Missing ids and an
    // inactive session give two different errors, which lets the handler tests show that both end
    // in the same status.
    if (session_id.empty() || node_device_id.empty() || client_device_id.empty()) {
      return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "session_id, node_device_id and client_device_id are required"));
    }
    if (session_id != "s-1") return Fail(Wrap(domainerror::kErrForbidden, "session is not active"));
    return Ok();
  }
  Result<std::vector<MasterDataSyncStateView>> ListMasterDataSyncStates(const Context&, std::string_view node) override {
    std::lock_guard lock(mu_);
    if (fail_reads_) return Fail(Error::New("database is locked"));
    auto it = master_.find(std::string(node));
    // A node without states is an empty list and not an error.
    return it == master_.end() ? std::vector<MasterDataSyncStateView>{} : it->second;
  }
  Result<std::string> StoreRevision(const Context&, std::string_view node) override {
    std::lock_guard lock(mu_);
    auto it = notifications_.find(std::string(node));
    // A node that has had no notification reports "0|", a fixed text, so repeated polls of it see
    // no change.
    return it == notifications_.end() ? std::string("0|") : it->second;
  }
  Result<std::string> WorklistRevision(const Context&) override {
    std::lock_guard lock(mu_);
    return delivery_;
  }
  Result<LocalEventRevision> LatestLocalEventRevision(const Context&) override {
    LocalEventRevision revision;
    std::function<void(FakeSources&)> change;
    {
      std::lock_guard lock(mu_);
      if (fail_reads_) return Fail(Error::New("database is locked"));
      // Latest comes first, then the oldest row still kept. With rows 3 to 8 this is {8, 3}; an
      // empty journal gives the default revision. The oldest row is what shows that archiving took
      // place.
      if (!rows_.empty()) revision = LocalEventRevision{rows_.rbegin()->first, rows_.begin()->first};
      // Taking the callback out under the lock makes it run once only. A read that failed above
      // has not reached this line, so the callback stays armed for the next good read.
      change = std::exchange(after_revision_read_, nullptr);
    }
    // Runs after the lock is released, because the callback calls AddEvents, which locks mu_
    // again. The revision was captured before, so the caller gets the value from before the
    // change.
    if (change) change(*this);
    return revision;
  }
  // Whole events, payloads included: the streams never need them.
  Result<std::vector<exchange::LocalEvent>> ListLocalEvents(const Context&, int limit, std::string_view) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so that even a failed attempt to read whole events shows
    // up in WholeEventReads.
    ++whole_event_reads_;
    if (fail_list_) return Fail(Error::New("database is locked"));
    // A limit outside 1 to 500 is replaced by 100, not clamped to the nearer end: 501 gives 100
    // rows.
    if (limit < 1 || limit > 500) limit = 100;
    std::vector<exchange::LocalEvent> out;
    // Newest first, the opposite order to ListLocalEventHeadsAfter.
    for (auto it = rows_.rbegin(); it != rows_.rend() && static_cast<int>(out.size()) < limit; ++it) out.push_back(it->second);
    return out;
  }
  Result<std::vector<exchange::LocalEventHead>> ListLocalEventHeadsAfter(const Context&, std::int64_t after_row,
                                                                         int limit) override {
    std::lock_guard lock(mu_);
    if (fail_list_) return Fail(Error::New("database is locked"));
    if (limit < 1 || limit > 500) limit = 100;
    std::vector<exchange::LocalEventHead> out;
    // upper_bound leaves out after_row itself, so passing the last row already named gives only
    // later ones, oldest first. After row 5, the first head is row 6.
    for (auto it = rows_.upper_bound(after_row); it != rows_.end() && static_cast<int>(out.size()) < limit; ++it) {
      out.push_back({it->first, it->second.ID, it->second.EventType, it->second.AggregateID});
    }
    return out;
  }
  int WholeEventReads() {
    std::lock_guard lock(mu_);
    return whole_event_reads_;
  }
  Status CreateLocalEvent(const Context&, exchange::LocalEvent&) override { return Ok(); }
  Result<exchange::LocalEvent> GetLocalEventByProducerSequence(const Context&, std::string_view, std::string_view,
                                                               std::int64_t) override {
    return Fail(domainerror::kErrNotFound);
  }
  Result<exchange::LocalEvent> GetLocalEventByProducerSequenceForScope(const Context&, std::string_view,
                                                                       std::string_view, std::string_view,
                                                                       std::string_view, std::int64_t) override {
    return Fail(domainerror::kErrNotFound);
  }
  Result<std::int64_t> CountLocalEvents(const Context&) override {
    // ADD_FAILURE marks the running test as failed without stopping it, so a valid count is still
    // returned.
    ADD_FAILURE() << "the streams must not count the journal";
    return std::int64_t{0};
  }

 private:
  // Guards the fields below. The handler tests change the state from the test thread while a
  // running stream reads it.
  std::mutex mu_;
  std::map<std::int64_t, exchange::LocalEvent> rows_;
  // Rows start at 1, which leaves revision 0 to mean an empty journal.
  std::int64_t next_row_ = 1;
  std::map<std::string, std::vector<MasterDataSyncStateView>> master_;
  std::map<std::string, std::string> notifications_;
  // The starting revision of the worklist. Tests treat it as opaque text and only set it to
  // something different.
  std::string delivery_ = "0.0.0.0.0.0.";
  bool fail_reads_ = false;
  bool fail_list_ = false;
  int whole_event_reads_ = 0;
  std::function<void(FakeSources&)> after_revision_read_;
};

// 27500ms puts the clock at 03:17:27.5, so the ids made from it carry a fraction:
// "2026-12-15T03:17:27.5Z".
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 3h + 17min + 27500ms;

// The same object serves each role, so one change to the fake is visible through all of them.
// Without delivery that source stays unset, which the streams accept.
EventStreamSources SourcesOf(const std::shared_ptr<FakeSources>& fake, bool with_delivery = true) {
  EventStreamSources sources;
  sources.Auth = fake;
  sources.MasterData = fake;
  sources.Notifications = fake;
  if (with_delivery) sources.Delivery = fake;
  sources.LocalEventRevision = fake;
  sources.LocalEvents = fake;
  sources.Clock = std::make_shared<clock::FixedClock>(kNow);
  return sources;
}

// "id scope" of each event, for compact expectations.
std::vector<std::string> IdsAndScopes(const std::vector<UIInvalidationEvent>& events) {
  std::vector<std::string> out;
  for (const UIInvalidationEvent& e : events) out.push_back(e.ID + " " + e.Scope);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty journal and no
// states.
class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetDefault hands back the logger it replaced. It is kept so that TearDown can restore it, as
    // the default outlives this test.
    previous_ = logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  std::shared_ptr<FakeSources> fake_ = std::make_shared<FakeSources>();
  Context ctx_ = Context::Background();
  std::shared_ptr<logging::Logger> previous_;
};

// ---- Scopes ----------------------------------------------------------------------------------------

TEST(EventScopesTest, LocalEventRulesFirstMatchWins) {
  // The vectors are compared in order, so this table also fixes the order in which the scopes are
  // announced. ShiftOpened and AuthSessionOpened are the two rows without sync_status.
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"AuthSessionOpened", {"auth_session"}},
      {"ShiftOpened", {"cash_session"}},
      {"CashDrawerOpened", {"cash_session", "sync_status"}},
      {"CashSessionClosed", {"cash_session", "sync_status"}},
      {"OrderLineAdded", {"orders", "cash_session", "floor", "sync_status"}},
      {"PaymentCaptured", {"orders", "cash_session", "floor", "sync_status"}},
      {"RefundRecorded", {"orders", "cash_session", "floor", "sync_status"}},
      {"KitchenTicketStatusChanged", {"kitchen", "menu", "sync_status"}},  // kitchen before ticket
      {"StopListUpdated", {"kitchen", "menu", "sync_status"}},
      {"EdgePrinterUpserted", {"print", "sync_status"}},
      {"TicketVoided", {"print", "sync_status"}},
      {"GuestCreated", {"sync_status"}},
  };
  for (const auto& [type, scopes] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ScopesForLocalEvent(type), scopes);
  }
}

TEST(EventScopesTest, MasterStreamsAndWhichNeedAStartupSnapshot) {
  // A stream's name and its scope can differ: catalog invalidates menu. A stream with no scope of
  // its own, such as currencies, still gives sync_status.
  EXPECT_THAT(ScopesForMasterDataStream("catalog"), ElementsAre("menu", "sync_status"));
  EXPECT_THAT(ScopesForMasterDataStream("staff"), ElementsAre("staff", "auth_session", "startup", "sync_status"));
  EXPECT_THAT(ScopesForMasterDataStream("restaurants"), ElementsAre("all"));
  EXPECT_THAT(ScopesForMasterDataStream("receipt_templates"), ElementsAre("print", "sales_points", "sync_status"));
  EXPECT_THAT(ScopesForMasterDataStream("payment_methods"), ElementsAre("payment_methods", "cash_session", "sync_status"));
  EXPECT_THAT(ScopesForMasterDataStream("currencies"), ElementsAre("sync_status"));
  for (std::string stream : {"staff", "devices", "restaurants", "sales_points"}) {
    // One such stream among the changed ones is enough to need a startup snapshot, even next to
    // menu, which alone does not.
    EXPECT_TRUE(MasterStreamsRequireStartup({"menu", stream})) << stream;
  }
  EXPECT_FALSE(MasterStreamsRequireStartup({"menu", "floor", "printers", "payment_methods"}));
}

TEST(EventScopesTest, SignatureAndChangedStreams) {
  MasterDataSyncStateView state{"menu", 7, std::string("cp-1"), std::nullopt, "applied", "2026-12-15T03:00:00Z"};
  // An unset optional leaves its place empty between two bars, so the later fields keep their
  // positions.
  EXPECT_EQ(MasterStateSignature(state), "7|cp-1||applied|2026-12-15T03:00:00Z");
  // Here devices is new and menu has another signature, so both are reported; floor is equal and
  // is left out. A stream that is only in the old list is not reported.
  MasterRevisionList before = {{"floor", "a"}, {"menu", "b"}, {"staff", "c"}};
  MasterRevisionList after = {{"devices", "x"}, {"floor", "a"}, {"menu", "b2"}};  // staff vanished
  EXPECT_THAT(ChangedMasterStreams(before, after), ElementsAre("devices", "menu"));
}

TEST(EventScopesTest, FrameLeavesOutEmptyMembers) {
  // Empty stream and entity_id and a zero revision are left out of the JSON. The blank line at the
  // end matters, since it is what ends an event in the text/event-stream format.
  EXPECT_EQ(SSEFrame({"0:snapshot", "pos.snapshot.required", "all", "", "", 0}),
            "event: pos.snapshot.required\nid: 0:snapshot\ndata: {\"id\":\"0:snapshot\",\"type\":\"pos.snapshot.required\","
            "\"scope\":\"all\"}\n\n");
  EXPECT_EQ(SSEFrame({"ev-1:orders", "pos.snapshot.invalidate", "orders", "OrderLineAdded", "o-1", 3}),
            "event: pos.snapshot.invalidate\nid: ev-1:orders\ndata: {\"id\":\"ev-1:orders\",\"type\":"
            "\"pos.snapshot.invalidate\",\"scope\":\"orders\",\"stream\":\"OrderLineAdded\",\"entity_id\":\"o-1\","
            "\"revision\":3}\n\n");
}

// ---- UI stream -------------------------------------------------------------------------------------

TEST_F(EventStreamTest, UIStreamStartsWithASnapshotDemandAtTheJournalsRevision) {
  // An empty journal is a valid start: the stream demands a snapshot at revision 0 instead of
  // failing.
  UIEventStream empty(SourcesOf(fake_), "node-1");
  Result<UIInvalidationEvent> first = empty.Start(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (UIInvalidationEvent{"0:snapshot", "pos.snapshot.required", "all", "", "", 0}));

  fake_->AddEvents(3, "OrderCreated");
  UIEventStream three(SourcesOf(fake_), "node-1");
  // The three events already there are covered by the snapshot demand "3:snapshot", so the poll
  // that follows does not name them.
  EXPECT_EQ(three.Start(ctx_)->ID, "3:snapshot");
  EXPECT_THAT(three.Poll(ctx_), IsEmpty());  // nothing changed

  // Without a first revision there is nothing to compare later polls with, so Start returns the
  // error and no event.
  fake_->FailReads(true);
  UIEventStream failing(SourcesOf(fake_), "node-1");
  EXPECT_FALSE(failing.Start(ctx_));
}

TEST_F(EventStreamTest, NewLocalEventInvalidatesItsScopes) {
  UIEventStream stream(SourcesOf(fake_), "node-1");
  ASSERT_TRUE(stream.Start(ctx_));
  fake_->AddEvent("OrderLineAdded", "order-7");
  // One journal event becomes one invalidation for each of its scopes. The id joins the event's id
  // and the scope, which keeps the four apart.
  std::vector<UIInvalidationEvent> events = stream.Poll(ctx_);
  EXPECT_THAT(IdsAndScopes(events), ElementsAre("ev-1:orders orders", "ev-1:cash_session cash_session",
                                                "ev-1:floor floor", "ev-1:sync_status sync_status"));
  for (const UIInvalidationEvent& e : events) {
    EXPECT_EQ(e.Type, "pos.snapshot.invalidate");
    EXPECT_EQ(e.Stream, "OrderLineAdded");
    EXPECT_EQ(e.EntityID, "order-7");
    EXPECT_EQ(e.Revision, 1);
  }
  // The first poll moved the stream's revision to row 1, so the same event is not named again.
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());

  // Several new events come oldest first.
  fake_->AddEvent("ShiftOpened", "shift-1");
  fake_->AddEvent("GuestCreated", "guest-1");
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)), ElementsAre("ev-2:cash_session cash_session", "ev-3:sync_status sync_status"));
  // The events were named from their heads: no payload was read.
  EXPECT_EQ(fake_->WholeEventReads(), 0);
}

TEST_F(EventStreamTest, LargeJumpsAndRemovalsDemandASnapshot) {
  struct Case {
    std::string name;
    std::function<void(FakeSources&)> change;
    // GuestCreated has a single scope, so the number of invalidations equals the number of events
    // added.
    std::size_t invalidations;  // 0: one snapshot demand instead
  };
  const Case cases[] = {
      {"100 new events", [](FakeSources& f) { f.AddEvents(100, "GuestCreated"); }, 100},
      {"101 new events", [](FakeSources& f) { f.AddEvents(101, "GuestCreated"); }, 0},
      {"oldest events archived", [](FakeSources& f) { f.RemoveOldest(2); }, 0},
      {"archived while new ones came", [](FakeSources& f) { f.RemoveOldest(2); f.AddEvents(3, "GuestCreated"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSources>();
    fake->AddEvents(5, "OrderCreated");
    UIEventStream stream(SourcesOf(fake), "node-1");
    ASSERT_TRUE(stream.Start(ctx_));
    c.change(*fake);
    std::vector<UIInvalidationEvent> events = stream.Poll(ctx_);
    // Read from the fake after the poll, so the expected revision follows from what each case did
    // to the journal.
    const std::int64_t latest = fake->LatestLocalEventRevision(ctx_)->Latest;
    if (c.invalidations > 0) {
      EXPECT_EQ(events.size(), c.invalidations);
      EXPECT_EQ(events.back().Revision, latest);
    } else {
      EXPECT_EQ(events, (std::vector<UIInvalidationEvent>{
                            {std::to_string(latest) + ":snapshot", "pos.snapshot.required", "all", "", "", latest}}));
    }
    EXPECT_THAT(stream.Poll(ctx_), IsEmpty());  // the new revision was taken either way
  }
}

// Events that other terminals commit between a poll's read of the revision and its read of the events
// are named with the others, none pushed out: a waiter's line add followed at once by cash-drawer
// events of other tills still reaches the floor screen, in the round that reads it or the next. When
// they take the round past what it names, the terminal is told to reload everything.
TEST_F(EventStreamTest, EventsCommittedBetweenAPollsReadsAreAllNamed) {
  struct Case {
    std::string name;
    int before;  // events before the poll's revision read
    int between;  // events committed between its two reads
    bool snapshot;
  };
  const Case cases[] = {
      {"a line add, then six drawer events", 1, 6, false},
      {"a few, then a few more", 3, 4, false},
      {"nothing new at the revision read, then some", 0, 3, false},
      {"the round's last place taken between the reads", 99, 1, false},
      {"one more than the round names", 100, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeSources>();
    fake->AddEvents(5, "OrderCreated");
    UIEventStream stream(SourcesOf(fake), "node-1");
    ASSERT_TRUE(stream.Start(ctx_));
    for (int i = 0; i < c.before; ++i) fake->AddEvent("OrderLineAdded", "order-" + std::to_string(i));
    // The callback refers to c, which is fine because the Poll on the next line runs it within the
    // same pass of the loop.
    fake->AfterNextRevisionRead([&](FakeSources& f) { f.AddEvents(c.between, "CashDrawerOpened"); });
    std::vector<UIInvalidationEvent> events = stream.Poll(ctx_);
    // A round with nothing new at its revision read names the rest in the next one.
    if (c.before == 0) {
      EXPECT_THAT(events, IsEmpty());
      events = stream.Poll(ctx_);
    }
    // The five first events are rows 1 to 5. In the first case 5 + 1 + 6 = 12, so rows 6 to 12
    // must be named.
    const std::int64_t latest = 5 + c.before + c.between;
    if (c.snapshot) {
      EXPECT_EQ(events, (std::vector<UIInvalidationEvent>{
                            {std::to_string(latest) + ":snapshot", "pos.snapshot.required", "all", "", "", latest}}));
    } else {
      std::vector<std::string> named, want;
      for (const UIInvalidationEvent& e : events) {
        if (e.Scope == "sync_status") named.push_back(e.ID);  // every event's rule gives sync_status once
        // The revision includes rows committed after the revision read: in the first case the read
        // saw 6, yet the events carry 12.
        EXPECT_EQ(e.Revision, latest);
      }
      // Built from the row numbers in ascending order, so a missing event, a repeated one or a
      // wrong order all fail the comparison.
      for (std::int64_t row = 6; row <= latest; ++row) want.push_back("ev-" + std::to_string(row) + ":sync_status");
      EXPECT_EQ(named, want);
    }
    // The next round starts after the last event named: nothing is named twice.
    EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
    // One more event shows that the stream went on from the right row: a position too low would
    // name old events again, and one too high would lose this one.
    fake->AddEvent("OrderLineAdded", "order-next");
    EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)),
                ElementsAre("ev-" + std::to_string(latest + 1) + ":orders orders",
                            "ev-" + std::to_string(latest + 1) + ":cash_session cash_session",
                            "ev-" + std::to_string(latest + 1) + ":floor floor",
                            "ev-" + std::to_string(latest + 1) + ":sync_status sync_status"));
  }
}

TEST_F(EventStreamTest, MasterDataNotificationsAndDeliveryChanges) {
  fake_->AddEvents(4, "OrderCreated");
  UIEventStream stream(SourcesOf(fake_), "node-1");
  ASSERT_TRUE(stream.Start(ctx_));

  // The journal does not move here. The 4 in "staff:4:staff" is its revision from the four events
  // above, placed between the stream's name and the scope.
  fake_->SetMasterState("node-1", "staff", "2026-12-15T03:00:00Z");
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)),
              ElementsAre("staff:4:staff staff", "staff:4:auth_session auth_session", "staff:4:startup startup",
                          "staff:4:sync_status sync_status"));

  fake_->SetNotifications("node-2", "1|2026-12-15T03:01:00Z");  // another node's notification
  // Notifications are read for the stream's own node, so a change on node-2 is not announced on
  // node-1.
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
  fake_->SetNotifications("node-1", "1|2026-12-15T03:02:00Z");
  std::vector<UIInvalidationEvent> info = stream.Poll(ctx_);
  ASSERT_EQ(info.size(), 1u);
  // The id is built from the notification revision, while the Revision field still holds the
  // journal's 4.
  EXPECT_EQ(info[0], (UIInvalidationEvent{"1|2026-12-15T03:02:00Z:info_center", "pos.snapshot.invalidate", "info_center",
                                          "ui_notifications", "", 4}));

  fake_->SetDelivery("1.0.0.0.0.0.");
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)), ElementsAre("1.0.0.0.0.0.:delivery delivery"));

  // Without a delivery service the worklist is never read and never invalidated.
  UIEventStream without(SourcesOf(fake_, /*with_delivery=*/false), "node-1");
  // Start takes the present state as the baseline, so the staff and notification changes made
  // above are not announced to this second stream.
  ASSERT_TRUE(without.Start(ctx_));
  fake_->SetDelivery("2.0.0.0.0.0.");
  EXPECT_THAT(without.Poll(ctx_), IsEmpty());
}

TEST_F(EventStreamTest, AFailedReadSkipsTheRoundAndAFailedEventListRepeatsIt) {
  UIEventStream stream(SourcesOf(fake_), "node-1");
  ASSERT_TRUE(stream.Start(ctx_));
  fake_->FailReads(true);
  fake_->AddEvent("OrderCreated", "o-1");
  // The event is written while reads fail, and the round gives nothing. It is not lost: it is
  // named as ev-1 once both kinds of read work again.
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
  fake_->FailReads(false);

  fake_->SetNotifications("node-1", "1|t1");
  fake_->FailEventList(true);
  // Notifications do not depend on the event list, so they are announced even though the new
  // journal event cannot be named in this round.
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)), ElementsAre("1|t1:info_center info_center"));
  fake_->FailEventList(false);
  // The old revision stayed: the notification is announced again with the event's scopes.
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)),
              ElementsAre("1|t1:info_center info_center", "ev-1:orders orders", "ev-1:cash_session cash_session",
                          "ev-1:floor floor", "ev-1:sync_status sync_status"));
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
}

// ---- System stream ---------------------------------------------------------------------------------

TEST_F(EventStreamTest, SystemStreamDemandsAStartupSnapshotOnlyForStartupStreams) {
  fake_->SetMasterState("node-1", "menu", "t0");
  SystemEventStream stream(SourcesOf(fake_), "node-1");
  // The system stream's ids come from the clock and not from a revision. With the fixed clock,
  // each demand in this test has the same id.
  EXPECT_EQ(stream.Start(ctx_), (UIInvalidationEvent{"2026-12-15T03:17:27.5Z:startup", "pos.snapshot.required",
                                                    "startup", "", "", 0}));
  fake_->SetMasterState("node-1", "menu", "t1");
  // The menu's state did change, but menu is not a stream that needs a startup snapshot, so
  // nothing is sent.
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
  fake_->SetMasterState("node-1", "staff", "t1");
  EXPECT_THAT(IdsAndScopes(stream.Poll(ctx_)), ElementsAre("2026-12-15T03:17:27.5Z:startup startup"));
  // The changed staff state became the new baseline, so one change gives one demand.
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());
  fake_->SetMasterState("node-2", "devices", "t1");  // another node's state
  EXPECT_THAT(stream.Poll(ctx_), IsEmpty());

  // After a failed first read, the first good poll sees every stream as new.
  fake_->FailReads(true);
  // Unlike the UI stream, this one starts even if its first read fails. The value of Start is not
  // needed here.
  SystemEventStream late(SourcesOf(fake_), "node-1");
  (void)late.Start(ctx_);
  fake_->FailReads(false);
  // Both menu and staff count as new, but a round gives a single demand, not one for each stream.
  EXPECT_EQ(late.Poll(ctx_).size(), 1u);
}

// ---- Handlers --------------------------------------------------------------------------------------

class EventHandlerTest : public EventStreamTest {
 protected:
  void SetUp() override {
    // The base SetUp has to be called, as the inherited TearDown restores the logger that it
    // saves.
    EventStreamTest::SetUp();
    // Timings of a few milliseconds keep the tests short that wait for polls and heartbeats. The
    // streams are mounted before the router is built from the handler.
    ASSERT_TRUE(MountEventStreams(handler_, SourcesOf(fake_), EventStreamTiming{5ms, 20ms}));
    tree_ = NewRouter(handler_);
  }
  static ApiRequest Get(std::string path, std::string session = "s-1") {
    ApiRequest req;
    req.path = std::move(path);
    req.headers = {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "client-1"}};
    // An empty session leaves the header out altogether instead of sending it with an empty value.
    if (!session.empty()) req.headers.emplace_back("X-Session-ID", session);
    return req;
  }
  Handler handler_;
  HandlerFunc tree_;
};

TEST_F(EventHandlerTest, MountNeedsEverySourceButDelivery) {
  Handler h;
  EventStreamSources sources = SourcesOf(fake_, /*with_delivery=*/false);
  // Delivery is the one source that may be absent.
  EXPECT_TRUE(MountEventStreams(h, sources));
  sources.LocalEventRevision = nullptr;
  Handler other;
  Status refused = MountEventStreams(other, sources);
  ASSERT_FALSE(refused);
  // The error names the unset source, so a wiring mistake can be found from the message.
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("LocalEventRevision"));
  // A refused mount installs nothing, so a half-configured stream is not left behind.
  EXPECT_FALSE(other.uiEvents);
}

TEST_F(EventHandlerTest, WritersThatCannotStreamAnswer400) {
  for (std::string path : {"/api/v1/system/events", "/api/v1/ui/events"}) {
    SCOPED_TRACE(path);
    // ApiRecorder is a writer without streaming, unlike StreamRecorder. The refusal must be an
    // ordinary JSON answer, not the start of a stream.
    ApiRecorder rec;
    ApiRequest req = Get(path);
    tree_(rec, req);
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.Header("Content-Type"), "application/json");
    EXPECT_THAT(rec.body(), ::testing::HasSubstr("\"code\":"));
  }
}

TEST_F(EventHandlerTest, UIStreamRefusesWithoutAnActiveSessionAndStreamsNothing) {
  for (std::string session : {"", "s-revoked"}) {
    SCOPED_TRACE(session);
    StreamRecorder rec;
    ApiRequest req = Get("/api/v1/ui/events", session);
    tree_(rec, req);
    EXPECT_EQ(rec.head().status(), 401);  // a missing or inactive session alike
    EXPECT_FALSE(rec.streaming());
  }
  // The first revision read failing refuses the stream too.
  fake_->FailReads(true);
  StreamRecorder rec;
  ApiRequest req = Get("/api/v1/ui/events");
  tree_(rec, req);
  EXPECT_EQ(rec.head().status(), 500);
  EXPECT_FALSE(rec.streaming());
}

TEST_F(EventHandlerTest, StreamsSendTheirHeadersFirstEventAndHeartbeats) {
  StreamRecorder rec;
  ApiRequest req = Get("/api/v1/ui/events");
  req.headers.emplace_back("Last-Event-ID", "ev-9:orders");  // a reconnecting client still starts from a snapshot
  tree_(rec, req);
  ASSERT_TRUE(rec.streaming());
  EXPECT_EQ(rec.head().status(), 200);
  EXPECT_EQ(rec.head().Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.head().Header("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.head().Header("Connection"), "keep-alive");
  rec.RunInBackground();
  // A line that starts with a colon is a comment in the event-stream format, so clients ignore
  // heartbeats. Waiting for two shows that they repeat.
  ASSERT_TRUE(rec.WaitFor(": heartbeat\n\n", 2));
  // rfind with position 0 can match only at the beginning, so this checks that the snapshot demand
  // is the very first thing sent.
  EXPECT_EQ(rec.text().rfind("event: pos.snapshot.required\nid: 0:snapshot\n", 0), 0u);
  fake_->AddEvent("OrderLineAdded", "order-7");
  // sync_status is the last scope of OrderLineAdded, so once it is there the other three frames
  // have been written too.
  ASSERT_TRUE(rec.WaitFor("id: ev-1:sync_status\n"));
  rec.Stop();

  StreamRecorder system;
  // The system stream is opened without a session, which the UI stream would answer with 401.
  ApiRequest system_req = Get("/api/v1/system/events", "");
  tree_(system, system_req);
  ASSERT_TRUE(system.streaming());
  system.RunEnded();
  // The whole text is compared: the first event has been written, with no heartbeat or later round
  // after it.
  EXPECT_EQ(system.text(), "event: pos.snapshot.required\nid: 2026-12-15T03:17:27.5Z:startup\ndata: "
                           "{\"id\":\"2026-12-15T03:17:27.5Z:startup\",\"type\":\"pos.snapshot.required\","
                           "\"scope\":\"startup\"}\n\n");
}

TEST_F(EventHandlerTest, AServerWithoutRoomForAnotherStreamAnswers429) {
  StreamRecorder rec;
  // The refusal comes from the writer here and not from the handler's own limit, and it has to
  // give the same 429.
  rec.RefuseWith(kErrTooManyStreams);
  ApiRequest req = Get("/api/v1/system/events", "");
  tree_(rec, req);
  EXPECT_EQ(rec.head().status(), 429);
  EXPECT_EQ(rec.head().Header("Content-Type"), "application/json");
}

TEST_F(EventHandlerTest, SystemStreamsHaveABudgetOfTheirOwn) {
  Handler handler;
  // A handler of its own, because the limit is set when the streams are mounted. Two system
  // streams may be open at once.
  ASSERT_TRUE(MountEventStreams(handler, SourcesOf(fake_), EventStreamTiming{5ms, 20ms}, EventStreamLimits{2}));
  HandlerFunc tree = NewRouter(handler);
  auto open_system = [&](StreamRecorder& rec) {
    ApiRequest req = Get("/api/v1/system/events", "");
    tree(rec, req);
  };
  // The recorders are kept because an open stream holds its place in the budget until it ends or
  // is dropped.
  std::vector<std::unique_ptr<StreamRecorder>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<StreamRecorder>());
    open_system(*held.back());
    ASSERT_TRUE(held.back()->streaming());
  }
  StreamRecorder refused;
  open_system(refused);
  EXPECT_FALSE(refused.streaming());
  EXPECT_EQ(refused.head().status(), 429);
  EXPECT_EQ(refused.head().Header("X-Error-Code"), "RATE_LIMITED");

  // Operators' streams do not draw on it.
  StreamRecorder ui;
  ApiRequest ui_req = Get("/api/v1/ui/events");
  tree(ui, ui_req);
  // Both system places are taken at this point, yet the UI stream opens.
  EXPECT_TRUE(ui.streaming());

  // A stream that has ended, or whose answer was dropped before its body ran, gives its place back.
  held.front()->RunEnded();
  held.erase(held.begin());
  StreamRecorder again;
  open_system(again);
  // One of the first two streams is still held, so this one takes the second of the two places.
  EXPECT_TRUE(again.streaming());
}

// ---- Over the network ------------------------------------------------------------------------------

// A raw client connection: one request, then everything that comes back until it is closed.
class SocketClient {
 public:
  SocketClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The thread keeps reading so that WaitFor can look for text while the stream stays open. It
    // ends when read returns 0 or an error.
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd_, buf, sizeof(buf));
        std::lock_guard lock(mu_);
        if (n <= 0) {
          changed_.notify_all();
          return;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  // The order matters: shutdown wakes the reader from a blocking read, join waits until it has
  // left, and only then is the descriptor closed, so the reader cannot touch a number that has
  // been reused.
  ~SocketClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    // The search covers all text so far, so a part that came before the call, or was split over
    // two reads, is found as well. It gives up after ten seconds.
    return changed_.wait_for(lock, 10s, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_ = -1;
  // Started in the constructor's body, when the mutex, condition and text declared below it
  // already exist.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

TEST_F(EventHandlerTest, TwoClientsShareAStreamWhileOrdinaryRequestsAreAnswered) {
  httpserver::ServerOptions options;
  options.ready_threads = 1;
  options.max_threads = 4;
  // Two streams fit under this limit, and the four threads leave room for ordinary requests beside
  // them.
  options.max_streams = 3;
  httpserver::Server server(options);
  server.SetHandler(HTTPLibHandler(tree_));
  // Port 0 lets the system choose a free port. Binding comes before the serving thread, so the
  // port is known and the clients can connect.
  auto bound = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(bound);
  // The port is what follows the last colon of the bound address.
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));
  std::thread serving([&] { (void)server.Serve(); });

  // The request offers gzip on purpose, so the missing Content-Encoding below shows that the
  // stream is sent uncompressed although the client would accept it.
  const std::string request =
      "GET /api/v1/ui/events HTTP/1.1\r\nHost: node\r\nAccept-Encoding: gzip\r\nX-Session-ID: s-1\r\n"
      "X-Node-Device-ID: node-1\r\nX-Client-Device-ID: client-1\r\n\r\n";
  {
    // The clients live in a block of their own, so their connections are closed before the server
    // is told to shut down.
    SocketClient first(port, request);
    SocketClient second(port, request);
    for (SocketClient* client : {&first, &second}) {
      ASSERT_TRUE(client->WaitFor(": heartbeat\n\n"));
      EXPECT_NE(client->text().find("Content-Type: text/event-stream"), std::string::npos);
      EXPECT_EQ(client->text().find("Content-Encoding"), std::string::npos);
      EXPECT_NE(client->text().find("id: 0:snapshot\n"), std::string::npos);
    }

    httplib::Client plain("127.0.0.1", port);
    // Each plain request uses its own connection, so none is kept open between the two health
    // checks.
    plain.set_keep_alive(false);
    auto health = plain.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    fake_->AddEvent("OrderLineAdded", "order-7");
    for (SocketClient* client : {&first, &second}) {
      // Both clients must receive the event: one stream reading it does not use it up for the
      // other.
      ASSERT_TRUE(client->WaitFor("id: ev-1:floor\n"));
      EXPECT_NE(client->text().find("\"entity_id\":\"order-7\""), std::string::npos);
    }
    EXPECT_TRUE(plain.Get("/health"));  // still answered with both streams open
  }
  // The streams' clients are gone by now, and the shutdown has five seconds to finish. It also
  // ends Serve, which lets the thread be joined.
  EXPECT_TRUE(server.Shutdown(5s).has_value());
  serving.join();
}

}  // namespace norva::posapi::event_streams_test
