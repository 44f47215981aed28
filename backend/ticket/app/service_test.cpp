// The ticket service on a migrated database: issuing a closed check's units (which lines get one, their
// sequences, validity dates and snapshots, and the events), listing a check's units for an operator and
// reprinting one as a copy, with their refusals.

#include "backend/ticket/app/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::ticket::app::service_test {

using namespace domainerror;
using namespace testsite;

// The reprint queue: records each call as "<sales point>|<ticket>|<command>", fails when told to.
class RecordingPrints final : public PrintEnqueuer {
 public:
  // Reprints can arrive from several threads at once, as in the parallel test, so the append
  // happens under the mutex. Tests read calls without the lock, which holds only because they do
  // so after every reprinting thread has joined.
  Status EnqueueTicketReprint(const Context&, const TicketReprintPrintInput& in) override {
    const std::lock_guard lock(mu);
    calls.push_back(in.SalesPointID + "|" + in.TicketID + "|" + in.CommandID);
    return Ok();
  }
  std::mutex mu;
  // One entry per call in arrival order, for example "sp-1|t-1|reprint-1". The list lives in
  // memory and no rollback undoes it, so a call made inside a transaction that later fails would
  // still show up here.
  std::vector<std::string> calls;
};

// A second restaurant row that tests attach units to, so that the operator's restaurant and the
// unit's restaurant differ.
constexpr char kOtherRestaurantSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');";

class TicketServiceTest : public ::testing::Test {
 protected:
  // A fatal failure inside a helper only returns from that helper, so the wrapping assertions are
  // what stop the setup here and keep a test from running on a half-filled database.
  void SetUp() override {
    db_.SeedPairedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Exec(SiteSQL()));
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.check.view", "pos.check.reprint"}));
    // The node gets its sync producer before any service call, because issuing and reprinting
    // write outbox events for that same node.
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // The facts of one closed check, the same for every test except the zone. Now is 10:00:00.5
  // while the fixed clock stands at 12:00, so a stored time shows which of the two it came from.
  IssueInput Input(std::string zone = "Europe/Moscow") const {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = "pay-1";
    meta.DeviceID = testkit::kNode;
    return IssueInput{.Meta = meta,
                      .RestaurantID = "rest-1",
                      .DeviceID = "node-1",
                      .CashSessionID = "cs-1",
                      .ShiftID = "sh-1",
                      .CheckID = "chk-1",
                      .OrderID = "o-1",
                      .SaleDateLocal = "2024-05-01",
                      .Timezone = std::move(zone),
                      .Now = *ParseRFC3339("2024-05-01T10:00:00.5Z")};
  }
  // A refused issue is recorded as a non-fatal failure and gives an empty vector, which is also
  // the result when no line needs a unit. Callers that index into the result must therefore assert
  // its size first.
  std::vector<TicketUnit> MustIssue(const IssueInput& in) {
    auto issued = service_->IssueForClosedCheck(ctx_, in);
    EXPECT_TRUE(issued) << issued.error().message();
    return issued ? *issued : std::vector<TicketUnit>{};
  }
  // Joins line and sequence, as in "l-1#1", so one comparison checks which lines got units, their
  // order and their numbering.
  static std::vector<std::string> LinesOf(const std::vector<TicketUnit>& units) {
    std::vector<std::string> out;
    for (const TicketUnit& u : units) out.push_back(u.OrderLineID + "#" + std::to_string(u.CashShiftSequence));
    return out;
  }
  // With the default empty command, repeated calls are not recognised as duplicates; tests of
  // duplicate handling pass an explicit id.
  static shared::CommandMeta Meta(std::string command = "") {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = std::move(command);
    return meta;
  }
  std::int64_t Count(const std::string& sql, const sqldb::Args& args = {}) { return db_.Count(sql, args); }

  // Members are built in declaration order and destroyed in reverse. The database must stay first,
  // because the repository and the transaction manager below are initialised from it and must be
  // gone before it is.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), order::app::OrderSiteStores(db_.db()));
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T12:00:00Z").value());
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<RecordingPrints> prints_ = std::make_shared<RecordingPrints>();
  // Kept as a member so that a test can build another service over the same store with different
  // settings, as the refusal test does to leave out the print queue.
  shared::ServiceDeps<Repository> deps_{repo_, tx_, std::make_shared<idgen::UUIDGenerator>(), clock_};
  std::shared_ptr<Service> service_ =
      NewService(deps_, ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_), .Prints = prints_});
  Context ctx_ = Context::Background();
};

TEST_F(TicketServiceTest, EachActiveQRLineGetsOneUnitWithItsSnapshotAndEvent) {
  // Four lines in creation order: a pass, a tea, a voided pass and another pass. Only the first
  // and last get units, and they are numbered 1 and 2, so skipped lines leave no gap in the
  // sequence.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") +
                                   LineSQL("o-1", "l-tea", "mi-tea", "ci-tea", "Tea", "2024-05-01T09:31:01Z") +
                                   PassLineSQL("l-void", "2024-05-01T09:31:02Z", "voided") +
                                   PassLineSQL("l-2", "2024-05-01T09:31:03Z")));
  const std::vector<TicketUnit> issued = MustIssue(Input());
  EXPECT_EQ(LinesOf(issued), (std::vector<std::string>{"l-1#1", "l-2#2"}));
  ASSERT_EQ(issued.size(), 2u);
  const TicketUnit& u = issued[0];
  // The ticket number is the unit's own id, a UUID of 32 hex digits and 4 hyphens, hence 36
  // characters. The QR payload is that id behind a fixed prefix.
  EXPECT_EQ(u.TicketNumber, u.ID);
  EXPECT_EQ(u.ID.size(), 36u);
  EXPECT_EQ(u.QRPayload, "NVT1:" + u.ID);
  EXPECT_EQ(u.Status, "active");
  EXPECT_EQ(u.ValidityDateLocal, "2024-05-01");
  // The text is compared character by character, so member order is fixed along with the values.
  // The issue time keeps its half second as ".5Z".
  EXPECT_EQ(u.Snapshot.Text,
            R"({"document_type":"ticket","ticket_id":")" + u.ID + R"(","ticket_number":")" + u.ID +
                R"(","restaurant_id":"rest-1","device_id":"node-1","cash_session_id":"cs-1","shift_id":"sh-1",)"
                R"("check_id":"chk-1","order_id":"o-1","order_line_id":"l-1","catalog_item_id":"ci-pass",)"
                R"("menu_item_id":"mi-pass","name":"Pass","sale_date_local":"2024-05-01","timezone":"Europe/Moscow",)"
                R"("validity_mode":"business_date","validity_date_local":"2024-05-01","cash_shift_sequence":1,)"
                R"("qr_payload":"NVT1:)" + u.ID + R"(","issued_at":"2024-05-01T10:00:00.5Z"})");
  // The stored column must equal the returned text exactly, since a reprint embeds the stored
  // snapshot instead of building a new one.
  EXPECT_EQ(db_.Text("SELECT snapshot FROM ticket_units WHERE id = ?", {u.ID}), u.Snapshot.Text);
  EXPECT_EQ(db_.Text("SELECT status || ' ' || print_status || ' ' || created_at FROM ticket_units WHERE id = ?", {u.ID}),
            "active pending 2024-05-01T10:00:00.5Z");
  // One TicketIssued per unit, under the payment's command id, carrying the snapshot.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'TicketIssued' AND command_id = 'pay-1' "
                  "AND aggregate_type = 'Ticket' AND restaurant_id = 'rest-1'"),
            2);
  // The event's own data sits two levels down in the stored envelope, under payload and then data,
  // which is why the path starts there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketIssued' AND shift_id = 'sh-1' "
                  "AND aggregate_id = ? AND json_extract(payload_json, '$.payload.data.ticket_id') = ?",
                  {u.ID, u.ID}),
            1);

  // Issuing again for the same check changes nothing.
  EXPECT_TRUE(MustIssue(Input()).empty());
  // The second issue carried the same command id and still succeeded with no units, so it is not
  // refused as a duplicate command; lines that already have a unit are simply passed over, and no
  // event is added.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_units"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 2);
}

TEST_F(TicketServiceTest, OnlyMissingLinesAreIssuedAndSequencesContinueTheSession) {
  std::string sql;
  // Seeds four lines that already own units with sequences 1 to 4 in the same cash session. The
  // single digit i also completes the seconds of the timestamp, so this pattern works up to 9.
  for (int i = 1; i <= 4; ++i) {
    const std::string line = "l-old-" + std::to_string(i);
    sql += PassLineSQL(line, "2024-05-01T09:30:0" + std::to_string(i) + "Z") + UnitSQL("t-old-" + std::to_string(i), line, i);
  }
  // Created in the order l-b, l-a: that is the issue order.
  sql += PassLineSQL("l-b", "2024-05-01T09:40:00Z") + PassLineSQL("l-a", "2024-05-01T09:41:00Z");
  ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
  // The highest existing sequence is 4, so the new units take 5 and 6. Sorting by line id instead
  // of creation time would give l-a the 5.
  EXPECT_EQ(LinesOf(MustIssue(Input())), (std::vector<std::string>{"l-b#5", "l-a#6"}));
}

// Each round changes the one catalog item and adds a fresh line to the same check. Lines of
// earlier rounds already have units, so every issue returns exactly the unit made under the
// current mode.
TEST_F(TicketServiceTest, TheValidityDateFollowsTheItemsMode) {
  struct Case {
    const char* name;
    const char* mode;
    const char* expires;  // NULL when empty
    const char* zone;
    const char* want_date;  // "" when none
  };
  // The expiry 22:30 UTC on June 10 is 01:30 on June 11 in Moscow, three hours ahead, so the local
  // date moves on by one day. With an unknown zone the date is taken in UTC and stays June 10.
  const Case cases[] = {
      {"cash session", "cash_session", "", "Europe/Moscow", ""},
      {"business date", "business_date", "", "Europe/Moscow", "2024-05-01"},
      {"absolute, next day in +3", "absolute_date", "2024-06-10T22:30:00Z", "Europe/Moscow", "2024-06-11"},
      {"absolute, zone trimmed", "absolute_date", "2024-06-10T22:30:00Z", " Europe/Moscow ", "2024-06-11"},
      {"absolute, unknown zone is UTC", "absolute_date", "2024-06-10T22:30:00Z", "Mars/Olympus", "2024-06-10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const std::string line = "l-" + std::to_string(n);
    // NULLIF turns the empty expiry of the table into a real NULL, so those cases describe an item
    // that has no expiry at all.
    db_.Exec("UPDATE catalog_items SET validity_mode = ?, validity_expires_at = NULLIF(?, '') WHERE id = 'ci-pass'",
             {c.mode, c.expires});
    db_.Exec(PassLineSQL(line, "2024-05-01T09:3" + std::to_string(n) + ":00Z"));
    const std::vector<TicketUnit> issued = MustIssue(Input(c.zone));
    ASSERT_EQ(issued.size(), 1u) << c.name;
    EXPECT_EQ(issued[0].ValidityDateLocal, c.want_date) << c.name;
    // A missing date must be stored as NULL and not as an empty string; NullableText shows the
    // difference by giving "<null>".
    EXPECT_EQ(db_.NullableText("SELECT validity_date_local FROM ticket_units WHERE id = ?", {issued[0].ID}),
              *c.want_date ? c.want_date : "<null>")
        << c.name;
    // Without a date the snapshot leaves the member out entirely. The right side is true when the
    // wanted date has a first character.
    EXPECT_EQ(issued[0].Snapshot.Text.find("validity_date_local") != std::string::npos, *c.want_date != 0) << c.name;
  }
}

TEST_F(TicketServiceTest, AnItemWithoutAUsableModeFailsTheIssue) {
  struct Case {
    const char* mode;
    const char* expires;
    std::string message;
  };
  // Modes are matched with their exact case, so "Business_Date" counts as not configured. A valid
  // absolute_date without an expiry has a message of its own.
  const Case cases[] = {
      {"", "", "domain invariant violation: QR service validity mode is not configured"},
      {"Business_Date", "", "domain invariant violation: QR service validity mode is not configured"},
      {"absolute_date", "", "domain invariant violation: absolute validity date is not configured"},
  };
  // One line serves all three cases, because a failed issue writes no unit and the line is still
  // waiting for one in the next round.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z")));
  for (const Case& c : cases) {
    db_.Exec("UPDATE catalog_items SET validity_mode = ?, validity_expires_at = NULLIF(?, '') WHERE id = 'ci-pass'",
             {c.mode, c.expires});
    auto issued = service_->IssueForClosedCheck(ctx_, Input());
    ASSERT_FALSE(issued) << c.mode;
    EXPECT_TRUE(Is(issued.error(), kErrDomainInvariantViolation)) << c.mode;
    EXPECT_EQ(issued.error().message(), c.message);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_units"), 0);
}

TEST_F(TicketServiceTest, AnEmptyZoneIsRefusedByTheTableAndTheTransactionLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") + PassLineSQL("l-2", "2024-05-01T09:32:00Z")));
  // The issue receives the transaction's context, so its writes belong to this outer transaction.
  // NORVA_TRY returns the error from the callback, and that failed status is what makes the
  // transaction roll back.
  Status s = tx_->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    NORVA_TRY(std::vector<TicketUnit> issued, service_->IssueForClosedCheck(tx_ctx, Input("")));
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrInvalidDomainOperation)) << s.error().message();
  // Two lines were waiting, so units, outbox and event log are each checked to be empty: neither a
  // first unit nor its event may outlive the failure.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_units"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log"), 0);
}

TEST_F(TicketServiceTest, AnOperatorListsTheChecksUnitsOfTheirRestaurantOnly) {
  // The unit with sequence 2 is inserted first, so the expected order cannot come from insertion
  // order.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") + PassLineSQL("l-2", "2024-05-01T09:32:00Z") +
                                   UnitSQL("t-2", "l-2", 2) + UnitSQL("t-1", "l-1", 1)));
  // The blanks around the check id are trimmed before the lookup; an id of blanks only counts as
  // missing, as the blank case below shows.
  auto units = service_->ListTicketUnitsByCheckAsOperator(ctx_, " chk-1 ", Meta());
  ASSERT_TRUE(units) << units.error().message();
  EXPECT_EQ(LinesOf(*units), (std::vector<std::string>{"l-1#1", "l-2#2"}));
  // A check without units gives an empty list and not a not-found error.
  auto none = service_->ListTicketUnitsByCheckAsOperator(ctx_, "chk-9", Meta());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto blank = service_->ListTicketUnitsByCheckAsOperator(ctx_, "  ", Meta());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: check_id is required");

  // Only one of the two units moves to the other restaurant, yet the whole listing is refused;
  // foreign units are not filtered out of the answer.
  db_.Exec(std::string(kOtherRestaurantSQL) + "UPDATE ticket_units SET restaurant_id = 'rest-2' WHERE id = 't-2'");
  auto foreign = service_->ListTicketUnitsByCheckAsOperator(ctx_, "chk-1", Meta());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "forbidden: ticket is outside operator restaurant");

  // This grant replaces the earlier one, so the view permission is gone. The foreign unit is still
  // in the check, and the permission message shows that the right is checked before the units are.
  db_.Grant({"pos.check.reprint"});
  auto denied = service_->ListTicketUnitsByCheckAsOperator(ctx_, "chk-1", Meta());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: permission pos.check.view is required");
}

TEST_F(TicketServiceTest, AReprintQueuesACopyOncePerCommandWhateverTheStatus) {
  // The unit is already used, which does not stop a reprint: the copy repeats a document and does
  // not make the ticket valid again.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") + UnitSQL("t-1", "l-1", 1, "used")));
  auto doc = service_->ReprintTicket(ctx_, Meta("reprint-1"), "t-1");
  ASSERT_TRUE(doc) << doc.error().message();
  // The stored snapshot is embedded as a JSON object, not as a quoted string, and the reprint time
  // is the fixed clock's noon.
  EXPECT_EQ(json::EncodeText(*doc),
            R"({"document_type":"ticket","source_id":"t-1","copy_marker":"COPY","actor_employee_id":"emp-1",)"
            R"("reprinted_at":"2024-05-01T12:00:00Z","snapshot":{"document_type":"ticket"}})");
  EXPECT_EQ(prints_->calls, (std::vector<std::string>{"sp-1|t-1|reprint-1"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketReprinted' AND aggregate_id = 't-1' "
                  "AND shift_id = 'sh-1' AND json_extract(payload_json, '$.payload.data.copy_marker') = 'COPY'"),
            1);

  auto again = service_->ReprintTicket(ctx_, Meta("reprint-1"), "t-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand)) << again.error().message();
  // Without a command id every request reprints.
  ASSERT_TRUE(service_->ReprintTicket(ctx_, Meta(), "t-1"));
  // The refused repeat added no call, so the queue holds one for the first command and one for
  // each of the two requests without an id, three in all.
  ASSERT_TRUE(service_->ReprintTicket(ctx_, Meta(), "t-1"));
  EXPECT_EQ(prints_->calls.size(), 3u);
}

TEST_F(TicketServiceTest, ParallelReprintsOfOneCommandQueueOneCopy) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") + UnitSQL("t-1", "l-1", 1)));
  constexpr int kThreads = 6;
  // Each slot starts with an error that is not a duplicate command, so a slot that no thread
  // filled would fail the check below and could not pass as a refused copy.
  std::vector<Result<printing::ReprintDocument>> results(kThreads, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable changes while threads run. Each
    // thread writes only its own element, so the vector needs no lock.
    threads.emplace_back([&, i] { results[i] = service_->ReprintTicket(ctx_, Meta("same-command"), "t-1"); });
  }
  // All threads must finish before the results and the recorded calls are read.
  for (std::thread& t : threads) t.join();
  int succeeded = 0;
  for (const auto& r : results) {
    if (r) {
      ++succeeded;
    } else {
      EXPECT_TRUE(Is(r.error(), kErrDuplicateCommand)) << r.error().message();
    }
  }
  EXPECT_EQ(succeeded, 1);
  // Which thread wins is left open. The recorder is not rolled back, so a single call proves that
  // the losers were refused before they reached the queue.
  EXPECT_EQ(prints_->calls.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'same-command'"), 1);
}

TEST_F(TicketServiceTest, AReprintIsRefusedWithoutLeavingAJobOrEvent) {
  // The other restaurant's row is inserted ahead of the unit that refers to it.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(std::string(kOtherRestaurantSQL) + PassLineSQL("l-1", "2024-05-01T09:31:00Z") +
                                   PassLineSQL("l-2", "2024-05-01T09:32:00Z") +
                                   UnitSQL("t-1", "l-1", 1) + UnitSQL("t-foreign", "l-2", 2, "active", "rest-2")));
  // Prints is left unset, so this service shares store and clock with the main one but has no
  // queue. Its case uses the otherwise reprintable t-1, which leaves the missing queue as the only
  // cause of refusal.
  auto no_queue = NewService(deps_, ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_)});
  struct Case {
    const char* name;
    std::shared_ptr<Service> service;
    std::string ticket;
    std::string message;
  };
  const Case cases[] = {
      {"blank id", service_, "  ", "invalid domain operation: ticket_id is required"},
      {"unknown", service_, "t-9", "not found"},
      {"other restaurant", service_, "t-foreign", "forbidden: ticket is outside operator restaurant"},
      {"no print queue", no_queue, "t-1", "domain invariant violation: print queue is not configured"},
  };
  for (const Case& c : cases) {
    // Every case gets its own command id, such as "r-unknown", so no case can be refused as a
    // duplicate of an earlier one.
    auto doc = c.service->ReprintTicket(ctx_, Meta(std::string("r-") + c.name), c.ticket);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(prints_->calls.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
}

TEST_F(TicketServiceTest, AStoredSnapshotThatIsNoJSONCannotBeReprinted) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL("l-1", "2024-05-01T09:31:00Z") + UnitSQL("t-1", "l-1", 1)));
  // The table holds valid JSON only; a store that gave back anything else is refused all the same.
  class BrokenSnapshot final : public posstore::Repository {
   public:
    using posstore::Repository::Repository;
    // Reads the real row and swaps only the snapshot text, so the unit's restaurant and other
    // fields stay valid and the refusal can only come from the text.
    Result<TicketUnit> GetTicketUnit(const Context& ctx, std::string_view id) override {
      NORVA_TRY(TicketUnit u, posstore::Repository::GetTicketUnit(ctx, id));
      u.Snapshot.Text = snapshot;
      return u;
    }
    std::string snapshot;
  };
  auto broken = std::make_shared<BrokenSnapshot>(db_.db(), order::app::OrderSiteStores(db_.db()));
  auto service = NewService({broken, tx_, std::make_shared<idgen::UUIDGenerator>(), clock_},
                            ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_), .Prints = prints_});
  // Nothing, blanks, an object cut off after its first key and a bare word: none of them parses as
  // JSON, and all give the same message.
  for (const char* snapshot : {"", "  ", "{\"document_type\":", "ticket"}) {
    broken->snapshot = snapshot;
    // No command id is passed, so the rounds cannot collide as duplicate commands.
    auto doc = service->ReprintTicket(ctx_, Meta(), "t-1");
    ASSERT_FALSE(doc) << snapshot;
    EXPECT_EQ(doc.error().message(), "domain invariant violation: ticket snapshot is not available") << snapshot;
  }
  EXPECT_TRUE(prints_->calls.empty());
}

}  // namespace norva::ticket::app::service_test
