// The entrance checker service on a migrated database: the operator's context and section selection,
// the confirmation of codes with each denial, the attempt history, the open-shift gate of every
// operation and two confirmations of one ticket at the same time.

#include "backend/ticket/checker/app/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/outbox/envelope_json.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::checker::app::service_test {

using namespace domainerror;
using namespace ticket::testsite;

// Another restaurant with a ticket of its own, a kids' entrance (tag-b), a hall section and a second
// operator emp-2 with an open shift; three further pass lines of o-1.
constexpr char kMoreSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, is_active, created_at, "
    "updated_at) VALUES ('sec-kids', 'rest-1', 'Kids', 'entrance', 'tag-b', 1, 't', 't'),"
    "('sec-theirs', 'rest-2', 'Their gate', 'entrance', NULL, 1, 't', 't');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
    "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, 't', 't');"
    "INSERT INTO auth_sessions (id, restaurant_id, device_id, node_device_id, client_device_id, employee_id, "
    "status, started_at, last_seen_at, created_at, updated_at, process_epoch) VALUES ('sess-2', 'rest-1', "
    "'node-1', 'node-1', 'pos-2', 'emp-2', 'active', 't', 't', 't', 't', 'epoch-1');"
    "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
    "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-2', 'rest-1', 'node-1', 'emp-2', "
    "'open', '2024-05-01', 't', 0, 't', 't');";

// GoogleTest builds a new fixture for each test, so each one starts with its own database, clock
// and service and can freely close shifts or switch sections off. Tests act through service_ and
// then read the tables back through db_, which shows what was really stored and not just what was
// returned.
class CheckerServiceTest : public ::testing::Test {
 protected:
  // The rows go in by dependency: site first, then order lines, then the ticket units that point
  // at those lines. The permission is granted last, once the employees and their sessions exist.
  void SetUp() override {
    db_.SeedPairedSite();
    std::string sql = SiteSQL() + kMoreSQL;
    // One line for each unit created below, so no two tickets share an order line.
    for (const char* line : {"l-1", "l-2", "l-3", "l-4", "l-5"}) sql += PassLineSQL(line, "2024-05-01T09:31:00Z");
    // t-1 and t-2 are the usable tickets. t-void covers the status check, and t-theirs belongs to
    // rest-2 although its line l-4 is created like the others, so only the unit's own restaurant
    // can keep it out.
    sql += UnitSQL("t-1", "l-1", 1) + UnitSQL("t-2", "l-2", 2) + UnitSQL("t-void", "l-3", 3, "voided") +
           UnitSQL("t-theirs", "l-4", 4, "active", "rest-2") + UnitSQL("t-abs", "l-5", 5);
    // The last unit is an "absolute_date" ticket whose date is long past.
    sql += "UPDATE ticket_units SET validity_mode = 'absolute_date', validity_date_local = '2020-01-01' "
           "WHERE id = 't-abs';";
    // A fatal assertion inside a helper leaves only that helper. The macro makes SetUp stop as
    // well, so a broken seed doesn't show up later as a puzzling denial.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.checker.use"}));
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // With the default blank command id the service makes up a new one, so a test can call this
  // repeatedly without being refused as a duplicate. Pass an id only when the test is about that
  // id.
  static shared::CommandMeta Meta(std::string command = "") {
    shared::CommandMeta meta = testkit::SiteTestOperator();
    meta.CommandID = std::move(command);
    return meta;
  }
  // These three ids have to match the sess-2 row of kMoreSQL, which ties device pos-2 to employee
  // emp-2. Change them together, or the second operator no longer describes a seeded session.
  static shared::CommandMeta SecondOperator(std::string command = "") {
    shared::CommandMeta meta = Meta(std::move(command));
    meta.ClientDeviceID = "pos-2";
    meta.ActorEmployeeID = "emp-2";
    meta.SessionID = "sess-2";
    return meta;
  }
  // Returns void because ASSERT_TRUE can only be used in such a function. A failure here ends the
  // helper but not the calling test, which then carries on without the selection.
  void Select(const std::string& section, const shared::CommandMeta& meta = Meta()) {
    auto ctx = service_->SelectSectionAsOperator(ctx_, meta, section);
    ASSERT_TRUE(ctx) << ctx.error().message();
  }
  // Only an error fails the test here. A denial comes back as an ordinary result for the caller to
  // compare. After an error the caller gets a default ConfirmResult, which reads as not allowed
  // with no reason.
  ConfirmResult MustConfirm(const std::string& code, const shared::CommandMeta& meta = Meta()) {
    auto result = service_->ConfirmTicketAsOperator(ctx_, meta, code);
    EXPECT_TRUE(result) << code << ": " << result.error().message();
    return result ? *result : ConfirmResult{};
  }
  // The journal as "<event type>:<aggregate type>:<aggregate id>:<data>", in the order written.
  std::vector<std::string> Journal() {
    // Rows are read by rowid, the order of insertion, because events of one transaction can share
    // the same time under the fixed clock. A failed query gives an empty list and no failure of
    // its own, so comparing with expected entries is what reveals it.
    std::vector<std::string> out;
    auto rows = db_.db()->QueryContext(
        ctx_, "SELECT event_type || ':' || aggregate_type || ':' || aggregate_id || ':' || "
              "json_extract(payload_json, '$.payload.data') FROM local_event_log ORDER BY rowid");
    while (rows && rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out.push_back(line);
    }
    return out;
  }
  // Inside the fixture this name hides the Status type that the service's header uses.
  std::string Status(const std::string& ticket) {
    return db_.Text("SELECT status FROM ticket_units WHERE id = ?", {ticket});
  }

  // Members are initialised in the order they are declared, and the later initialisers use the
  // earlier members: repo_ needs db_, and service_ needs repo_, db_ and clock_. Keep db_ first, so
  // that it is also destroyed last.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), order::app::OrderSiteStores(db_.db()));
  // Time stands still at 12:00:00Z until a test advances it, which is why exact timestamps can be
  // expected below.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T12:00:00Z").value());
  // The service and its session policy get the same clock_, so advancing it moves both together.
  std::shared_ptr<Service> service_ =
      NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::UUIDGenerator>(), clock_},
                 ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_)});
  norva::Context ctx_ = norva::Context::Background();
};

TEST_F(CheckerServiceTest, TheContextListsTheActiveEntrancesAndTheSavedOneAmongThem) {
  // With sec-kids off, two entrances of rest-1 remain. The gate of rest-2 stays active but must
  // not appear either.
  db_.Exec("UPDATE restaurant_sections SET is_active = 0 WHERE id = 'sec-kids'");
  auto first = service_->ContextAsOperator(ctx_, Meta());
  ASSERT_TRUE(first) << first.error().message();
  // By mode, name, id; the hall section and the inactive entrance are left out.
  const std::string json = json::EncodeText(*first);
  // Before the first selection the key is missing altogether and not written as an empty string,
  // because the record marks it kOmitEmpty.
  EXPECT_EQ(json.find("\"section_id\""), std::string::npos) << json;
  // Fatal on purpose, since the next lines index into the list.
  ASSERT_EQ(first->Sections.size(), 2u);
  EXPECT_EQ(first->Sections[0].ID, "sec-gate");
  EXPECT_EQ(first->Sections[1].ID, "sec-notag");
  EXPECT_EQ(first->EmployeeID, "emp-1");

  Select("sec-notag");
  auto saved = service_->ContextAsOperator(ctx_, Meta());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->SectionID, "sec-notag");
  // A saved section that stops being an active entrance stays stored but is no longer reported, and
  // confirmations there are refused until another is chosen.
  db_.Exec("UPDATE restaurant_sections SET is_active = 0 WHERE id = 'sec-notag'");
  auto gone = service_->ContextAsOperator(ctx_, Meta());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->SectionID, "");
  // t-1 is a valid active ticket, so the refusal can only come from the section. It is an error
  // and not a denial, so there is no result to inspect.
  auto refused = service_->ConfirmTicketAsOperator(ctx_, Meta(), "NVT1:t-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid domain operation: selected checker entrance section is unavailable");
  EXPECT_EQ(Status("t-1"), "active");

  // A restaurant without active entrances: an empty array.
  db_.Exec("UPDATE restaurant_sections SET is_active = 0 WHERE mode = 'entrance'");
  auto empty = service_->ContextAsOperator(ctx_, Meta());
  ASSERT_TRUE(empty);
  // The setting still names sec-notag, yet section_id is left out, because the saved section is
  // reported only while it is in the list.
  EXPECT_EQ(json::EncodeText(*empty), R"({"employee_id":"emp-1","sections":[]})");
}

TEST_F(CheckerServiceTest, ASelectionJournalsThePreviousSectionOnceThereIsOne) {
  // The first selection has nothing before it, so its event has no previous_section_id. Choosing
  // sec-gate again under sel-2 is still journalled, with the previous and the new section equal.
  Select("sec-gate", Meta("sel-1"));
  Select("sec-gate", Meta("sel-2"));
  // The spaces around the id are trimmed: both the returned context and the journal hold plain
  // sec-notag.
  auto moved = service_->SelectSectionAsOperator(ctx_, Meta("sel-3"), " sec-notag ");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->SectionID, "sec-notag");
  EXPECT_EQ(Journal(), (std::vector<std::string>{
                           R"(CheckerEntranceSectionSelected:CheckerOperator:emp-1:{"employee_id":"emp-1","section_id":"sec-gate"})",
                           R"(CheckerEntranceSectionSelected:CheckerOperator:emp-1:{"employee_id":"emp-1","previous_section_id":"sec-gate","section_id":"sec-gate"})",
                           R"(CheckerEntranceSectionSelected:CheckerOperator:emp-1:{"employee_id":"emp-1","previous_section_id":"sec-gate","section_id":"sec-notag"})"}));
  // Selection events carry the restaurant but no shift id, although an open shift is required to
  // make them.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE shift_id IS NULL AND restaurant_id = 'rest-1'"), 3);

  struct Case {
    std::string section;
    std::string command;
    std::string message;
  };
  // Each row fails for a single reason. The last one names a section that can be selected, so only
  // the reused command id sel-1 can cause its refusal.
  const Case cases[] = {
      {"  ", "bad-1", "invalid domain operation: section_id is required"},
      {"sec-9", "bad-2", "not found"},
      {"sec-theirs", "bad-3", "forbidden"},
      {"sec-1", "bad-4", "invalid domain operation: active entrance section is required"},
      {"sec-gate", "sel-1", "duplicate command: sel-1"},
  };
  for (const Case& c : cases) {
    auto refused = service_->SelectSectionAsOperator(ctx_, Meta(c.command), c.section);
    ASSERT_FALSE(refused) << c.section;
    EXPECT_EQ(refused.error().message(), c.message) << c.section;
  }
  // All five refusals left the saved section and the three earlier events as they were.
  EXPECT_EQ(db_.Text("SELECT section_id FROM checker_operator_settings WHERE employee_id = 'emp-1'"), "sec-notag");
  EXPECT_EQ(Journal().size(), 3u);
}

TEST_F(CheckerServiceTest, AnAdmittedTicketIsUsedOnceAndEveryAttemptIsJournalled) {
  Select("sec-gate");
  // The selection has already written an event. Its count is remembered so that it can be cut off
  // below and only the confirmation events are compared.
  const std::size_t before = Journal().size();
  // Surrounding whitespace, including a scanner's newline, is trimmed before the prefix is
  // removed: "  NVT1:t-1 \n" becomes t-1.
  ConfirmResult allowed = MustConfirm("  NVT1:t-1 \n", Meta("c-1"));
  EXPECT_TRUE(allowed.Allowed);
  EXPECT_EQ(json::EncodeText(allowed), R"({"allowed":true,"ticket_id":"t-1","section_id":"sec-gate"})");
  // updated_at is the service clock's time, so a real clock used anywhere on this path would break
  // the comparison.
  EXPECT_EQ(db_.Text("SELECT status || ' ' || updated_at FROM ticket_units WHERE id = 't-1'"),
            "used 2024-05-01T12:00:00Z");
  // This is a new command with the bare number, so it is decided afresh. The ticket is now used,
  // which gives ticket_not_active and one more TicketCodeChecked event, but no second
  // TicketServiceUsed.
  ConfirmResult again = MustConfirm("t-1", Meta("c-2"));
  EXPECT_EQ(json::EncodeText(again),
            R"({"allowed":false,"ticket_id":"t-1","section_id":"sec-gate","denied_reason":"ticket_not_active"})");
  std::vector<std::string> journal = Journal();
  journal.erase(journal.begin(), journal.begin() + static_cast<long>(before));
  EXPECT_EQ(journal,
            (std::vector<std::string>{
                R"(TicketCodeChecked:CheckerAttempt:t-1:{"ticket_id":"t-1","section_id":"sec-gate","allowed":true})",
                R"(TicketServiceUsed:Ticket:t-1:{"ticket_id":"t-1","section_id":"sec-gate"})",
                R"(TicketCodeChecked:CheckerAttempt:t-1:{"ticket_id":"t-1","section_id":"sec-gate","allowed":false,"denied_reason":"ticket_not_active"})"}));
  // Both events of the admission carry its command id.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_id = 'c-1'"), 2);
  // The repeated id is refused even though the code is a different one. t-2 would have been
  // admitted under a new id, so its unchanged status shows that nothing was decided.
  auto duplicate = service_->ConfirmTicketAsOperator(ctx_, Meta("c-1"), "t-2");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(Is(duplicate.error(), kErrDuplicateCommand));
  EXPECT_EQ(Status("t-2"), "active");
}

TEST_F(CheckerServiceTest, EachDenialSaysWhyAndLeavesTheTicketAsItWas) {
  struct Case {
    const char* section;
    std::string code;
    std::string want;  // the result's JSON
    const char* aggregate;
  };
  // The prefix is matched by case, so "nvt1:t-2" is looked up as it stands and not found, though
  // t-2 exists. A ticket of another restaurant gets the same answer, without its id. "NVT1:"
  // leaves an empty number, which is a denial and not the error that a blank code gives. Without a
  // ticket the attempt is filed under the section id, otherwise under the ticket id.
  const Case cases[] = {
      {"sec-gate", "nvt1:t-2", R"({"allowed":false,"section_id":"sec-gate","denied_reason":"ticket_not_found"})", "sec-gate"},
      {"sec-gate", "NVT1:t-theirs", R"({"allowed":false,"section_id":"sec-gate","denied_reason":"ticket_not_found"})",
       "sec-gate"},
      {"sec-gate", "NVT1:", R"({"allowed":false,"section_id":"sec-gate","denied_reason":"ticket_not_found"})", "sec-gate"},
      {"sec-gate", "t-void",
       R"({"allowed":false,"ticket_id":"t-void","section_id":"sec-gate","denied_reason":"ticket_not_active"})", "t-void"},
      {"sec-notag", "t-2",
       R"({"allowed":false,"ticket_id":"t-2","section_id":"sec-notag","denied_reason":"section_tag_missing"})", "t-2"},
      {"sec-kids", "t-2", R"({"allowed":false,"ticket_id":"t-2","section_id":"sec-kids","denied_reason":"tag_mismatch"})",
       "t-2"},
  };
  // t-2 is used by several rows, which works only because a denial leaves it active. If one of
  // them used it up, the later rows would answer ticket_not_active.
  for (const Case& c : cases) {
    Select(c.section);
    EXPECT_EQ(json::EncodeText(MustConfirm(c.code)), c.want) << c.code;
    EXPECT_EQ(db_.Text("SELECT aggregate_id FROM local_event_log WHERE event_type = 'TicketCodeChecked' "
                       "ORDER BY rowid DESC LIMIT 1"),
              c.aggregate)
        << c.code;
  }
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 0);
  // Ordered by id the units are t-1, t-2, t-abs, t-theirs and t-void, so the single voided one
  // comes last.
  EXPECT_EQ(db_.Text("SELECT group_concat(status, ',') FROM (SELECT status FROM ticket_units ORDER BY id)"),
            "active,active,active,active,voided");
  // A tag the item no longer carries (marked deleted) no longer admits.
  db_.Exec("UPDATE catalog_item_tags SET cloud_deleted_at = 't' WHERE tag_id = 'tag-a'");
  // The loop ended at sec-kids, so the operator has to return to sec-gate. Otherwise the mismatch
  // would come from that section's tag-b and prove nothing about the deleted tag.
  Select("sec-gate");
  EXPECT_EQ(MustConfirm("t-2").DeniedReason, "tag_mismatch");
}

TEST_F(CheckerServiceTest, AnExpiredAbsoluteDateTicketWithTheTagIsAdmitted) {
  Select("sec-gate");
  // The clock says 2024-05-01 and the ticket's date is 2020-01-01, yet it is admitted:
  // confirmation decides by status and tag and does not look at the validity date.
  EXPECT_TRUE(MustConfirm("NVT1:t-abs").Allowed);
  EXPECT_EQ(Status("t-abs"), "used");
}

TEST_F(CheckerServiceTest, ABlankCodeOrNoSavedSectionIsRefusedBeforeAnyWrite) {
  // The code is valid, so the missing selection is the only possible reason for the refusal.
  auto unselected = service_->ConfirmTicketAsOperator(ctx_, Meta(), "t-1");
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error().message(), "invalid domain operation: checker entrance section is not selected");
  Select("sec-gate");
  auto blank = service_->ConfirmTicketAsOperator(ctx_, Meta(), " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: code is required");
  // The count is limited to attempts because the selection above has written an event of its own.
  // These two refusals are errors, and unlike denials they leave no attempt behind.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 0);
}

TEST_F(CheckerServiceTest, EveryOperationNeedsAnOpenShiftAndThePermission) {
  // The section is saved while the shift is still open, so a missing selection can't be what stops
  // the confirmation below.
  Select("sec-gate");
  db_.Exec("UPDATE shifts SET status = 'closed', closed_at = 't' WHERE id = 'sh-1'");
  auto context = service_->ContextAsOperator(ctx_, Meta());
  auto select = service_->SelectSectionAsOperator(ctx_, Meta(), "sec-gate");
  auto confirm = service_->ConfirmTicketAsOperator(ctx_, Meta(), "t-1");
  auto history = service_->HistoryAsOperator(ctx_, Meta(), 30);
  // Gathers the four errors by address, which works because the results outlive the loop. An
  // operation that wrongly succeeded puts in a null pointer, and the first assertion catches it
  // before it is dereferenced.
  for (const Error* e : {context ? nullptr : &context.error(), select ? nullptr : &select.error(),
                         confirm ? nullptr : &confirm.error(), history ? nullptr : &history.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(Is(*e, kErrDomainInvariantViolation));
    EXPECT_EQ(e->message(), "domain invariant violation: open employee shift is required");
  }
  EXPECT_EQ(Status("t-1"), "active");

  // The shift is reopened so that only the permission is lacking. Grant replaces the earlier set:
  // after it, pos.checker.use is gone.
  db_.Exec("UPDATE shifts SET status = 'open', closed_at = NULL WHERE id = 'sh-1'");
  db_.Grant({"pos.check.view"});
  auto denied = service_->ContextAsOperator(ctx_, Meta());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "forbidden: permission pos.checker.use is required");
}

TEST_F(CheckerServiceTest, HistoryIsTheAskingOperatorsAttemptsNewestFirst) {
  Select("sec-gate");
  // The saved section belongs to the operator, so emp-2 needs a selection of their own before
  // confirming.
  Select("sec-gate", SecondOperator());
  MustConfirm("t-1");
  // Moving the clock a second between attempts gives them the times 12:00:00 to 12:00:03, so that
  // newest first has just one possible order. The attempt at 12:00:01 is emp-2's and has to be
  // missing from emp-1's list.
  clock_->Advance(std::chrono::seconds(1));
  MustConfirm("t-2", SecondOperator());
  clock_->Advance(std::chrono::seconds(1));
  MustConfirm("t-1");
  clock_->Advance(std::chrono::seconds(1));
  MustConfirm("nope");
  // An attempt whose stored envelope does not decode is left out.
  db_.Exec("INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
           "aggregate_id, restaurant_id, device_id, node_device_id, actor_employee_id, payload_json, occurred_at, "
           "created_at) VALUES ('broken', 'ev-broken', 'cmd-broken', 'v2', 'TicketCodeChecked', 'CheckerAttempt', "
           "'sec-gate', 'rest-1', 'node-1', 'node-1', 'emp-1', '{not json', '2024-05-01T13:00:00Z', 't')");

  // The broken row, dated 13:00:00, would be the newest. It is skipped and does not make the whole
  // call fail.
  auto history = service_->HistoryAsOperator(ctx_, Meta(), 30);
  ASSERT_TRUE(history) << history.error().message();
  std::vector<std::string> items;
  for (const HistoryItem& h : *history) {
    items.push_back(h.TicketID + ":" + (h.Allowed ? "allowed" : h.DeniedReason) + ":" + h.ActorEmployee + ":" +
                    FormatRFC3339(h.OccurredAt));
    EXPECT_FALSE(h.EventID.empty());
  }
  EXPECT_EQ(items, (std::vector<std::string>{":ticket_not_found:emp-1:2024-05-01T12:00:03Z",
                                             "t-1:ticket_not_active:emp-1:2024-05-01T12:00:02Z",
                                             "t-1:allowed:emp-1:2024-05-01T12:00:00Z"}));
  // The limit counts stored rows before they are decoded. The two newest are the broken one at
  // 13:00:00 and the one at 12:00:03, so one item is left and the list is not topped up with an
  // older attempt.
  auto limited = service_->HistoryAsOperator(ctx_, Meta(), 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);  // two rows, one of them the broken one

  // A limit of 0 is out of range and falls back to 50, so it does not mean an empty list.
  auto theirs = service_->HistoryAsOperator(ctx_, SecondOperator(), 0);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].TicketID, "t-2");
  // Checks the encoding alone: an operator with no attempts gets an empty array and not null.
  EXPECT_EQ(json::EncodeText(std::vector<HistoryItem>{}), "[]");
}

TEST_F(CheckerServiceTest, TwoConfirmationsOfOneTicketAtOnceAdmitItOnce) {
  Select("sec-gate");
  Select("sec-gate", SecondOperator());
  // Several rounds give the threads more chances to overlap. The tickets alternate as t-2, t-1,
  // t-2, t-1, t-2, and each is set back to active first because an earlier round may have used it.
  for (int round = 0; round < 5; ++round) {
    const std::string ticket = round % 2 ? "t-1" : "t-2";
    db_.Exec("UPDATE ticket_units SET status = 'active' WHERE id = ?", {ticket});
    // Starting both as failures means that a thread which never stored its answer shows up as "not
    // run".
    Result<ConfirmResult> a = Fail(Error::New("not run")), b = Fail(Error::New("not run"));
    // Each thread writes only its own result, and the test reads them after both joins, so the
    // results need no lock.
    std::thread first([&] { a = service_->ConfirmTicketAsOperator(ctx_, Meta(), ticket); });
    std::thread second([&] { b = service_->ConfirmTicketAsOperator(ctx_, SecondOperator(), ticket); });
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    // Exactly one may be allowed. Each confirmation runs in an immediate transaction, so the
    // second reads the ticket's status only after the first has committed, and finds it used.
    EXPECT_NE(a->Allowed, b->Allowed) << "round " << round;
    EXPECT_EQ((a->Allowed ? b : a)->DeniedReason, "ticket_not_active");
  }
  // Five rounds make five admissions but ten attempts, since the losing confirmation is journalled
  // as well.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 5);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 10);
}

// A confirmation repeated under its command id is refused as a duplicate; what the first one decided
// is read back from its attempt, admission or denial, with its time, and nothing is written again.
TEST_F(CheckerServiceTest, TheRecordedAttemptOfACommandTellsWhatItDecided) {
  Select("sec-gate", Meta("sel-1"));
  MustConfirm("NVT1:t-1", Meta("c-1"));
  // Sets the two attempts five seconds apart, so that a lookup returning the current time, or the
  // other attempt's, would be noticed.
  clock_->Advance(std::chrono::seconds(5));
  MustConfirm("NVT1:nope", Meta("c-2"));
  const std::size_t journalled = Journal().size();
  struct Case {
    std::string command;
    std::string result;  // the recorded result's JSON, or empty for not found
    std::string at;
  };
  // " c-2 " is found as c-2, so the command id is trimmed before the lookup. A recorded denial is
  // returned as a result, just like an admission.
  for (const Case& c : std::vector<Case>{
           {"c-1", R"({"allowed":true,"ticket_id":"t-1","section_id":"sec-gate"})", "2024-05-01T12:00:00Z"},
           {" c-2 ", R"({"allowed":false,"section_id":"sec-gate","denied_reason":"ticket_not_found"})",
            "2024-05-01T12:00:05Z"},
           {"sel-1", "", ""},  // a command of another kind recorded no attempt
           {"c-9", "", ""}}) {
    auto recorded = service_->RecordedAttemptAsOperator(ctx_, Meta(), c.command);
    if (c.result.empty()) {
      ASSERT_FALSE(recorded) << c.command;
      EXPECT_TRUE(Is(recorded.error(), kErrNotFound)) << recorded.error().message();
      continue;
    }
    ASSERT_TRUE(recorded) << c.command << ": " << recorded.error().message();
    EXPECT_EQ(json::EncodeText(recorded->Result), c.result) << c.command;
    EXPECT_EQ(FormatRFC3339(recorded->OccurredAt), c.at) << c.command;
  }
  // Compares with the count taken before the lookups: reading an attempt back adds no event.
  EXPECT_EQ(Journal().size(), journalled);
  // Another restaurant's attempt under that id is not this operator's to read.
  db_.Exec("UPDATE local_event_log SET restaurant_id = 'rest-2' WHERE command_id = 'c-2'");
  auto elsewhere = service_->RecordedAttemptAsOperator(ctx_, Meta(), "c-2");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), kErrNotFound));
  // Blank, and the operator gates of every operation.
  auto blank = service_->RecordedAttemptAsOperator(ctx_, Meta(), " ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(Is(blank.error(), kErrInvalidDomainOperation));
  db_.Exec("UPDATE shifts SET status = 'closed', closed_at = 't' WHERE id = 'sh-1'");
  // c-1 was readable above, so the closed shift alone accounts for this refusal.
  auto no_shift = service_->RecordedAttemptAsOperator(ctx_, Meta(), "c-1");
  ASSERT_FALSE(no_shift);
  EXPECT_TRUE(Is(no_shift.error(), kErrDomainInvariantViolation));
}

// The same command sent twice at once (a browser that re-sends a check whose answer it lost): one of
// the two decides, the other is refused as a duplicate and reads back the admission.
TEST_F(CheckerServiceTest, OneCommandSentTwiceAtOnceAdmitsOnceAndBothLearnTheAdmission) {
  Select("sec-gate");
  for (int round = 0; round < 5; ++round) {
    const std::string ticket = round % 2 ? "t-1" : "t-2";
    // Both sends of a round share this id, but each round needs a new one. With a fixed id both
    // sends of the second round would be refused and nothing would be decided.
    const std::string command = "twice-" + std::to_string(round);
    db_.Exec("UPDATE ticket_units SET status = 'active' WHERE id = ?", {ticket});
    Result<ConfirmResult> results[2] = {Fail(Error::New("not run")), Fail(Error::New("not run"))};
    std::vector<std::thread> sends;
    // Each lambda refers to its own element of results, not to a loop variable that has gone, and
    // the array outlives the joins. The command and ticket are only read by the threads.
    for (auto& r : results) sends.emplace_back([&] { r = service_->ConfirmTicketAsOperator(ctx_, Meta(command), ticket); });
    for (auto& t : sends) t.join();
    int decided = 0;
    for (auto& r : results) {
      if (r) {
        ++decided;
        EXPECT_TRUE(r->Allowed) << "round " << round;
        continue;
      }
      ASSERT_TRUE(Is(r.error(), kErrDuplicateCommand)) << r.error().message();
      // By now both threads have been joined, so the winner's attempt is committed and the refused
      // sender can read it.
      auto recorded = service_->RecordedAttemptAsOperator(ctx_, Meta(), command);
      ASSERT_TRUE(recorded) << recorded.error().message();
      EXPECT_TRUE(recorded->Result.Allowed);
      EXPECT_EQ(recorded->Result.TicketID, ticket);
    }
    EXPECT_EQ(decided, 1) << "round " << round;
  }
  // Five and five, where two separate commands gave five and ten: a send refused as a duplicate
  // records no attempt.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketServiceUsed'"), 5);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM local_event_log WHERE event_type = 'TicketCodeChecked'"), 5);
}

}  // namespace norva::checker::app::service_test
