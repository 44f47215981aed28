// The cash session service on a migrated database: opening with the carried-over cash and its
// refusals, drawer events, the close with its withdrawal and variance rules, the steps after a
// committed close, the drawer-event list bounds, and parallel opens on one device.

#include "backend/cash/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/cash/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/printing/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::cash::app::service_test {

using namespace std::chrono_literals;
using namespace domainerror;
using namespace testsite;

// The report enqueuer: records each call, fails when told to.
class RecordingPrints final : public ReportEnqueuer {
 public:
  // The call is recorded before the failure is returned, so a test can count a failed enqueue just
  // like a good one. The vector has no lock: the parallel close test depends on a single winning
  // close reaching this method, and it reads the vector after the threads have joined.
  Status EnqueueCashSessionReport(const Context&, const CashSessionReportPrintInput& in) override {
    calls.push_back(in);
    if (fail) return Fail(Error::New("printer queue is down"));
    return Ok();
  }
  std::vector<CashSessionReportPrintInput> calls;
  bool fail = false;
};

// GoogleTest builds a new fixture object for each test, so the database, the clock, the recorded
// calls and the backup flags start afresh and no test sees the rows of another.
class CashServiceTest : public ::testing::Test {
 protected:
  // An ASSERT inside a helper only leaves that helper. The ASSERT_NO_FATAL_FAILURE wrapper is what
  // stops the set-up here, so a test body does not go on against a half-seeded site.
  void SetUp() override {
    db_.SeedPairedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Exec(kSiteSQL));
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.cash_session.open", "pos.cash_session.close",
                                       "pos.cash_session.view_current", "pos.cash_drawer.record_event"}));
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // The cast assigns only the CommandMeta part of the command and leaves the derived fields as
  // they were. The command id has to be set afterwards, because that assignment overwrites it.
  template <class Cmd>
  static Cmd WithMeta(Cmd cmd, std::string command) {
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CommandID = std::move(command);
    return cmd;
  }
  // The sales point defaults to blank, so the service must find the one bound to the node, which
  // the first test expects to be sp-1. The opener has to stay kEmployee: with emp-2 in its place
  // the same command is refused as forbidden.
  static OpenCashSessionCommand Open(std::string command, std::string sales_point = "") {
    OpenCashSessionCommand cmd = WithMeta(OpenCashSessionCommand{}, std::move(command));
    cmd.RestaurantID = testkit::kRestaurant;
    cmd.SalesPointID = std::move(sales_point);
    cmd.OpenedByEmployeeID = testkit::kEmployee;
    return cmd;
  }
  // Both amounts are 64-bit integers, with the withdrawal before the counted cash, so swapped
  // arguments still compile. Close("close-1", id, "partial", 1350, 150) takes 1350 out and counts
  // 150 left in the drawer.
  static CloseCashSessionCommand Close(std::string command, std::string id, std::string mode, std::int64_t withdrawal,
                                       std::int64_t closing, std::string reason = "") {
    CloseCashSessionCommand cmd = WithMeta(CloseCashSessionCommand{}, std::move(command));
    cmd.ID = std::move(id);
    cmd.ClosedByEmployeeID = testkit::kEmployee;
    cmd.WithdrawalMode = std::move(mode);
    cmd.WithdrawalAmount = withdrawal;
    cmd.ClosingCashAmount = closing;
    cmd.CashierConfirmed = true;
    cmd.VarianceReason = std::move(reason);
    return cmd;
  }
  // CashSessionID stays blank, which makes the service use the device's open session; a test that
  // needs a particular session sets the id on the returned command. The amount is filled in here
  // even when it is 0, so a test of a missing amount must reset it.
  static RecordCashDrawerEventCommand Record(std::string command, std::string type, std::int64_t amount) {
    RecordCashDrawerEventCommand cmd = WithMeta(RecordCashDrawerEventCommand{}, std::move(command));
    cmd.CreatedByEmployeeID = testkit::kEmployee;
    cmd.EventType = std::move(type);
    cmd.Amount = amount;
    return cmd;
  }
  // The non-fatal EXPECT is needed because an ASSERT cannot be used in a function that returns a
  // value. After a failed open the caller goes on with a default CashSession whose ID is empty, so
  // look at the first failure reported, not at the ones that follow from it.
  CashSession MustOpen(std::string command, std::string sales_point = "") {
    auto opened = service_->OpenCashSession(ctx_, Open(std::move(command), std::move(sales_point)));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : CashSession{};
  }
  // The table name is pasted into the SQL, as is the type in Events below, so pass only literals
  // from the test code.
  std::int64_t Rows(const std::string& table) { return db_.Count("SELECT COUNT(*) FROM " + table); }
  std::int64_t Events(const std::string& type) {
    return db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = '" + type + "'");
  }

  // Members are initialized in the order of declaration and destroyed in reverse. The database has
  // to stay first, because the repository, the transaction manager and the service below are built
  // on its handle.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())),
      posstore::WithPrintRepository(printing::store::NewRepository(db_.db(), std::make_shared<sqlite::TxManager>(db_.db()))),
      posstore::WithCashRepository(store::NewRepository(db_.db())));
  // The service and its session policy share this one clock, so Advance moves the time for both at
  // once. Time otherwise stands still, which lets the tests compare timestamps for equality.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<RecordingPrints> prints_ = std::make_shared<RecordingPrints>();
  // The backup lambda writes to this vector and to the flag below through the captured this.
  // Keeping both above service_ means they exist before the service is built and outlive it.
  std::vector<CashSessionBackupRequest> backups_;
  bool backup_in_tx_ = false;
  std::shared_ptr<Service> service_ = NewService(
      {repo_, tx_, std::make_shared<idgen::UUIDGenerator>(), clock_},
      ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_),
                      .Prints = prints_,
                      .BackupAfterClose = [this](const Context& c, const CashSessionBackupRequest& req) -> Status {
                        // The flag is sticky: once a backup has run with a transaction in its
                        // context it stays true, and a later call outside one cannot hide that.
                        backup_in_tx_ = backup_in_tx_ || tx::RunnerFromContext(c) != nullptr;
                        backups_.push_back(req);
                        return Ok();
                      }});
  Context ctx_ = Context::Background();
};

TEST_F(CashServiceTest, TheNextOpenAtTheSameDeviceAndSalesPointTakesTheClosingCash) {
  const CashSession first = MustOpen("open-1");
  EXPECT_EQ(first.OpeningCashAmount, 0);
  EXPECT_EQ(first.SalesPointID, "sp-1");
  EXPECT_EQ(first.SalesPointSequence, 1);
  EXPECT_EQ(first.ShiftID, "sh-1");
  EXPECT_EQ(first.BusinessDateLocal, "2024-05-01");
  // The drawer starts at 0 and takes in 1500. The partial withdrawal of 1350 leaves 150 expected,
  // and 150 is counted, so the close has no variance and needs no reason. That 150 is what the
  // next open must start with.
  ASSERT_TRUE(service_->RecordCashDrawerEvent(ctx_, Record("in-1", "cash_in", 1500)));
  auto closed = service_->CloseCashSession(ctx_, Close("close-1", first.ID, "partial", 1350, 150));
  ASSERT_TRUE(closed) << closed.error().message();

  // The preview is taken between the close and the next open, so the amount it promises can be
  // compared with what open-2 then really gets.
  auto preview = service_->GetCashSessionOpeningPreviewAsOperator(ctx_, "", testkit::SiteTestOperator());
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->OpeningCashAmount, 150);
  EXPECT_TRUE(preview->CarriedOver);
  const CashSession second = MustOpen("open-2");
  EXPECT_EQ(second.OpeningCashAmount, 150);
  EXPECT_EQ(second.SalesPointSequence, 2);

  // Another sales point of the node starts from nothing.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(
      "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, is_active, created_at, "
      "updated_at) VALUES ('sp-2', 'rest-1', 'Terrace', 't', 'tab-1', 1, 't', 't');"
      "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, is_active, created_at, "
      "updated_at) VALUES ('route-sp-2', 'rest-1', 'sales_point', 'sp-2', 'pr-1', 'edge_override', 1, 't', 't');"));
  // The inserted sp-2 row gives no edge_node_device_id, so the id is passed explicitly instead of
  // leaving the service to look for the bound sales point. The session from open-2 is still open
  // on the device at this moment, and the preview answers all the same.
  auto other = service_->GetCashSessionOpeningPreviewAsOperator(ctx_, "sp-2", testkit::SiteTestOperator());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->OpeningCashAmount, 0);
  EXPECT_FALSE(other->CarriedOver);
}

// The table cases share one error kind, so the message text is what proves that the intended rule
// refused. Each undo must fully restore the site; otherwise a later case could be refused for an
// earlier case's reason.
TEST_F(CashServiceTest, OpeningRefusalsWriteNothing) {
  // Each case changes the site, tries an open and changes the site back.
  struct Case {
    const char* name;
    std::string setup;
    std::string undo;
    const char* text;
  };
  const Case cases[] = {
      {"second open on the device", SessionSQL("cs-old", 0), "DELETE FROM cash_sessions;",
       "на устройстве уже есть открытая кассовая смена"},
      {"two sales points bound to the node",
       "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
       "is_active, created_at, updated_at) VALUES ('sp-2', 'rest-1', 'Terrace', 't', 'tab-1', 'node-1', 1, 't', 't');",
       "DELETE FROM sales_points WHERE id = 'sp-2';", "assigned sales point is required"},
      {"no print route", "UPDATE print_routes SET is_active = 0;", "UPDATE print_routes SET is_active = 1;",
       "check printer route is required for sales point"},
      {"no currency profile", "UPDATE currencies SET currency_alpha_code = 'EUR';",
       "UPDATE currencies SET currency_alpha_code = 'RUB';",
       "currency profile is not synced for restaurant currency \"RUB\""},
      {"no personal shift", "UPDATE shifts SET status = 'closed', closed_at = 't';",
       "UPDATE shifts SET status = 'open', closed_at = NULL;", "нельзя открыть кассовую смену без открытой личной смены"},
      {"inactive sales point", "UPDATE sales_points SET is_active = 0;", "UPDATE sales_points SET is_active = 1;",
       "assigned sales point is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(db_.Exec(c.setup));
    // Counted after the setup, because the first case inserts a session itself. The outbox can be
    // compared with a plain 0, since setups write by SQL and no open in this test succeeds.
    const std::int64_t sessions = Rows("cash_sessions");
    auto opened = service_->OpenCashSession(ctx_, Open(std::string("open-") + c.name));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), kErrDomainInvariantViolation)) << opened.error().message();
    EXPECT_NE(opened.error().message().find(c.text), std::string::npos) << opened.error().message();
    EXPECT_EQ(Rows("cash_sessions"), sessions);
    EXPECT_EQ(Rows("pos_sync_outbox"), 0);
    ASSERT_NO_FATAL_FAILURE(db_.Exec(c.undo));
  }

  OpenCashSessionCommand blank = Open("open-blank");
  // A single space rather than an empty string: the restaurant id must count as blank when it
  // holds only whitespace. This is an invalid operation, unlike the site-state refusals above.
  blank.RestaurantID = " ";
  auto refused = service_->OpenCashSession(ctx_, blank);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  OpenCashSessionCommand other = Open("open-other");
  other.OpenedByEmployeeID = "emp-2";
  refused = service_->OpenCashSession(ctx_, other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrForbidden));
  // Zero is right here although the first case inserted cs-old, because its undo deleted that row.
  EXPECT_EQ(Rows("cash_sessions"), 0);
  EXPECT_EQ(Rows("pos_sync_outbox"), 0);
}

TEST_F(CashServiceTest, CloseWithdrawalAndVarianceRules) {
  // Each case on a fresh session; `expected` is the drawer's expected cash before the withdrawal.
  struct Case {
    const char* name;
    std::int64_t expected;
    std::string mode;
    std::int64_t withdrawal;
    std::int64_t closing;
    std::string reason;
    const char* refusal;  // null: the close passes
  };
  // The cases sit on the edges of the rules. A partial withdrawal may take all 1000 but not 1001
  // or 0, while full accepts 0 from an empty drawer. Counting 50 after a full withdrawal of 1000
  // is a variance of 50 and needs a reason of at least 4 bytes: "abc" fails, while the two
  // Cyrillic letters take 4 bytes in UTF-8 and pass. An empty mode means that none was given, but
  // a mode of two spaces is refused.
  const Case cases[] = {
      {"full of nothing", 0, "full", 0, 0, "", nullptr},
      {"partial of all", 1000, "partial", 1000, 0, "", nullptr},
      {"partial beyond", 1000, "partial", 1001, 0, "", "partial withdrawal must be positive and not exceed expected cash"},
      {"partial of zero", 1000, "partial", 0, 1000, "", "partial withdrawal must be positive and not exceed expected cash"},
      {"full short", 1000, "full", 999, 1, "", "full withdrawal must equal expected cash"},
      {"unknown mode", 1000, "half", 500, 500, "", "withdrawal_mode must be full or partial"},
      {"blank mode", 1000, "  ", 1000, 0, "", "withdrawal_mode must be full or partial"},
      {"variance, 3 bytes", 1000, "full", 1000, 50, "abc", "variance_reason is required"},
      {"variance, 4 bytes", 1000, "full", 1000, 50, "  abcd ", nullptr},
      {"variance, 2 Cyrillic letters", 1000, "full", 1000, 50, "ой", nullptr},
      {"no mode, any cash", 1000, "", 0, 77, "", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n);
    // Every session starts from nothing: the last close leaves no cash to carry over.
    ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET closing_cash_amount = NULL"));
    const CashSession session = MustOpen("open-" + k);
    // An expected amount of 0 is tested on a drawer with no events at all, not on one with a
    // cash_in of 0.
    if (c.expected > 0) {
      ASSERT_TRUE(service_->RecordCashDrawerEvent(ctx_, Record("in-" + k, "cash_in", c.expected)));
    }
    // Taken after the open and the cash_in, so the later comparisons see only what the close
    // itself appended.
    const std::int64_t events = Rows("pos_sync_outbox");
    auto closed = service_->CloseCashSession(ctx_, Close("close-" + k, session.ID, c.mode, c.withdrawal, c.closing, c.reason));
    if (c.refusal) {
      ASSERT_FALSE(closed);
      EXPECT_TRUE(Is(closed.error(), kErrInvalidDomainOperation));
      EXPECT_NE(closed.error().message().find(c.refusal), std::string::npos) << closed.error().message();
      EXPECT_EQ(Rows("pos_sync_outbox"), events);
      EXPECT_EQ(db_.Text("SELECT status FROM cash_sessions WHERE id = ?", {session.ID}), "open");
      // A refused close leaves the session open, and a device can hold only one open session. It
      // is closed by SQL so that the next case's MustOpen is not refused.
      ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET status = 'closed' WHERE id = ?", {session.ID}));
      continue;
    }
    ASSERT_TRUE(closed) << closed.error().message();
    // With no mode the command's own withdrawal amount is ignored and the whole expected cash is
    // taken: the last case sends 0, yet 1000 must be withdrawn. Its count of 77 against 0 left
    // needs no variance reason either.
    const std::int64_t withdrawal = c.mode.empty() ? c.expected : c.withdrawal;
    EXPECT_EQ(closed->Status, "closed");
    EXPECT_EQ(closed->WithdrawalMode, c.mode.empty() ? "full" : c.mode);
    EXPECT_EQ(closed->WithdrawalAmount, withdrawal);
    EXPECT_EQ(closed->ExpectedCashBeforeWithdrawal, c.expected);
    EXPECT_EQ(closed->ExpectedCashAfterWithdrawal, c.expected - withdrawal);
    EXPECT_EQ(closed->ClosingCashAmount, c.closing);
    // The withdrawal is also a drawer event, a cash_out with its own reason. Exactly one is
    // required even in the first case, where its amount is 0.
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cash_drawer_events WHERE cash_session_id = ? AND event_type = "
                        "'cash_out' AND reason = 'cash_withdrawal' AND amount = ?",
                        {session.ID, withdrawal}),
              1);
    // A passed close appends two outbox rows, because it records the withdrawal event as well as
    // closing the session.
    EXPECT_EQ(Rows("pos_sync_outbox"), events + 2);
  }
}

TEST_F(CashServiceTest, ARepeatedCloseCommandWritesNothing) {
  const CashSession session = MustOpen("open-1");
  ASSERT_TRUE(service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, 0)));
  const std::int64_t outbox = Rows("pos_sync_outbox");
  // The session is reopened by SQL so that its closed state cannot be what refuses the repeat.
  // Only the command id, already used by the first close, is left to do so.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET status = 'open', closed_at = NULL"));
  auto again = service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, 0));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand));
  EXPECT_EQ(Rows("pos_sync_outbox"), outbox);
  // The one drawer event is the first close's withdrawal of 0. Together with the single enqueued
  // report it shows that the repeat neither withdrew again nor reached the steps after the commit.
  EXPECT_EQ(Rows("cash_drawer_events"), 1);
  EXPECT_EQ(prints_->calls.size(), 1u);
}

TEST_F(CashServiceTest, AFailedReportEnqueueLeavesTheSessionClosedAndTheBackupStillRuns) {
  const CashSession session = MustOpen("open-1");
  prints_->fail = true;
  testkit::LogCapture logs;
  // The time moves on after the open, so the checks on Now and ClosedAt below prove that the time
  // of the close is used and not the time of the open.
  clock_->Advance(5min);
  auto closed = service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, 0));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Status, "closed");
  // The status is read back from the database as well as from the result, since the enqueue fails
  // after the commit and must not undo the stored close.
  EXPECT_EQ(db_.Text("SELECT status FROM cash_sessions WHERE id = ?", {session.ID}), "closed");
  ASSERT_EQ(prints_->calls.size(), 1u);
  EXPECT_EQ(prints_->calls[0].CashSessionID, session.ID);
  EXPECT_EQ(prints_->calls[0].RestaurantID, "rest-1");
  EXPECT_EQ(prints_->calls[0].Now, clock_->Now());
  const auto warn = logs.One("cash session close report enqueue failed");
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(warn["operation"], "cash.close.report_enqueue");
  EXPECT_EQ(warn["result"], "failed");
  EXPECT_EQ(warn["cash_session_id"], session.ID);
  EXPECT_EQ(warn["restaurant_id"], "rest-1");
  EXPECT_EQ(warn["error"], "printer queue is down");
  EXPECT_TRUE(logs.WithMessage("cash session close backup failed").empty());
  // The backup comes after the report enqueue, so one recorded request shows that the failed
  // enqueue did not cut the remaining step short. The flag below confirms that it ran with no
  // transaction in its context.
  ASSERT_EQ(backups_.size(), 1u);
  EXPECT_EQ(backups_[0].CashSessionID, session.ID);
  EXPECT_EQ(backups_[0].ClosedAt, clock_->Now());
  EXPECT_FALSE(backup_in_tx_);
}

TEST_F(CashServiceTest, ACloseInsideACallersTransactionSkipsTheBackup) {
  const CashSession session = MustOpen("open-1");
  testkit::LogCapture logs;
  Status done = tx_->WithinTx(ctx_, [&](const Context& c) -> Status {
    // The close gets the context of the outer transaction, so when it returns its rows are not
    // committed yet. The backup must run outside any transaction, so the hook is not called and a
    // warning is logged instead; the close itself still succeeds and is committed with the outer
    // transaction.
    auto closed = service_->CloseCashSession(c, Close("close-1", session.ID, "full", 0, 0));
    if (!closed) return Fail(closed.error());
    return Ok();
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(backups_.empty());
  const auto warn = logs.One("cash session close backup failed");
  EXPECT_EQ(warn["operation"], "cash.close.backup");
  EXPECT_EQ(db_.Text("SELECT status FROM cash_sessions WHERE id = ?", {session.ID}), "closed");
}

TEST_F(CashServiceTest, DrawerEventsNeedAKnownTypeAnAmountAndAnOpenSessionOfTheDevice) {
  // Each pair breaks one rule: an unknown type, a negative amount, and a known type in the wrong
  // case. CASH_IN has a valid amount, so its refusal shows that event types are matched
  // case-sensitively.
  for (auto [type, amount] : {std::pair<std::string, std::int64_t>{"cash_drop", 10}, {"cash_in", -1}, {"CASH_IN", 1}}) {
    SCOPED_TRACE(type);
    auto refused = service_->RecordCashDrawerEvent(ctx_, Record("ev-" + type, type, amount));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  }
  // No amount at all is not an amount of 0.
  for (const char* type : {"cash_in", "no_sale"}) {
    SCOPED_TRACE(type);
    RecordCashDrawerEventCommand no_amount = Record(std::string("ev-no-amount-") + type, type, 0);
    no_amount.Amount.reset();
    auto refused = service_->RecordCashDrawerEvent(ctx_, no_amount);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
    EXPECT_EQ(refused.error().message(),
              "invalid domain operation: created_by_employee_id, event_type and non-negative amount are required");
  }
  // This request is well formed, so the error kind changes from an invalid operation to a broken
  // invariant: the blank session id stands for the device's open session, and there is none yet.
  auto no_session = service_->RecordCashDrawerEvent(ctx_, Record("ev-none", "no_sale", 0));
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(Is(no_session.error(), kErrDomainInvariantViolation));

  const CashSession session = MustOpen("open-1");
  RecordCashDrawerEventCommand no_sale = Record("ev-1", "no_sale", 0);
  // A reason made only of spaces has to be stored as NULL, not as spaces or an empty string. Both
  // the returned event and the database row are checked for that.
  no_sale.Reason = "   ";
  auto recorded = service_->RecordCashDrawerEvent(ctx_, no_sale);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(recorded->CashSessionID, session.ID);
  EXPECT_FALSE(recorded->Reason.has_value());
  EXPECT_EQ(db_.NullableText("SELECT reason FROM cash_drawer_events WHERE id = ?", {recorded->ID}), "<null>");
  // Only the accepted no_sale may count here; the six refused attempts before it must have left
  // nothing in the outbox.
  EXPECT_EQ(Events("CashDrawerEventRecorded"), 1);

  ASSERT_TRUE(service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, 0)));
  RecordCashDrawerEventCommand named = Record("ev-2", "cash_in", 5);
  // The closed session is named explicitly. A blank id would search for an open session and would
  // not show that a known but closed one is refused.
  named.CashSessionID = session.ID;
  auto closed = service_->RecordCashDrawerEvent(ctx_, named);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("нельзя записать событие кассы без открытой кассовой смены"),
            std::string::npos);
  EXPECT_EQ(Rows("cash_drawer_events"), 2);  // the no_sale and the withdrawal
}

TEST_F(CashServiceTest, DrawerAmountsStayInTheAmountRangeAndACashOutWithinTheDrawer) {
  constexpr std::int64_t kMax = kMaxCashAmount;  // 2^53 - 1
  const CashSession session = MustOpen("open-1");
  // Each case records one event on the session as the earlier cases left it; `refusal` null: accepted.
  struct Case {
    const char* name;
    std::string type;
    std::int64_t amount;
    const ErrorKind* kind;
    const char* refusal;
  };
  // The order matters because the cases share one drawer. Two cash_ins of 2^53 - 1 bring it to
  // 2^54 - 2, so the limit applies to a single amount and not to the sum. Two cash_outs of the
  // same size empty it again. In between, a cash_out of 2^53 breaks both the range and the drawer
  // rule, and the range error must win.
  const Case cases[] = {
      {"cash_in past 2^53 - 1", "cash_in", kMax + 1, &kErrInvalidDomainOperation,
       "amount must not exceed 9007199254740991"},
      {"cash_in at the 64-bit maximum", "cash_in", std::numeric_limits<std::int64_t>::max(),
       &kErrInvalidDomainOperation, "amount must not exceed 9007199254740991"},
      {"a cash_count past the range", "cash_count", kMax + 1, &kErrInvalidDomainOperation,
       "amount must not exceed 9007199254740991"},
      {"cash_out from an empty drawer", "cash_out", 1, &kErrDomainInvariantViolation,
       "cash_out exceeds the expected cash in the drawer"},
      {"cash_in at 2^53 - 1", "cash_in", kMax, nullptr, nullptr},
      {"a second cash_in at 2^53 - 1", "cash_in", kMax, nullptr, nullptr},  // 2^54 - 2 expected
      {"cash_out of half the drawer", "cash_out", kMax, nullptr, nullptr},
      {"cash_out past what is left", "cash_out", kMax + 1, &kErrInvalidDomainOperation,
       "amount must not exceed 9007199254740991"},
      {"cash_out of what is left", "cash_out", kMax, nullptr, nullptr},
      {"cash_out of nothing from nothing", "cash_out", 0, nullptr, nullptr},
      {"cash_out of one from nothing", "cash_out", 1, &kErrDomainInvariantViolation,
       "cash_out exceeds the expected cash in the drawer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t events = Rows("cash_drawer_events"), outbox = Rows("pos_sync_outbox");
    auto recorded = service_->RecordCashDrawerEvent(ctx_, Record("ev-" + std::to_string(++n), c.type, c.amount));
    if (!c.refusal) {
      ASSERT_TRUE(recorded) << recorded.error().message();
      EXPECT_EQ(Rows("cash_drawer_events"), events + 1);
      continue;
    }
    EXPECT_FALSE(recorded) << "accepted";
    // A result that succeeded holds no error to read, so a wrongly accepted event ends its case
    // here after the failure has been reported.
    if (recorded) continue;
    EXPECT_TRUE(Is(recorded.error(), *c.kind)) << recorded.error().message();
    EXPECT_NE(recorded.error().message().find(c.refusal), std::string::npos) << recorded.error().message();
    EXPECT_EQ(Rows("cash_drawer_events"), events);
    EXPECT_EQ(Rows("pos_sync_outbox"), outbox);
  }
  auto summary = service_->GetCashSessionCloseSummaryAsOperator(ctx_, session.ID, testkit::SiteTestOperator());
  ASSERT_TRUE(summary) << summary.error().message();
  // The totals reach 2 x (2^53 - 1), twice what a single event may carry, and still fit a 64-bit
  // integer.
  EXPECT_EQ(summary->CashDrawerInAmount, 2 * kMax);
  EXPECT_EQ(summary->CashDrawerOutAmount, 2 * kMax);
  EXPECT_EQ(summary->ExpectedCashAmount, 0);

  // A counted closing cash past the range would open the next session with it.
  auto closed = service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, kMax + 1, "counted"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), kErrInvalidDomainOperation)) << closed.error().message();
  EXPECT_EQ(closed.error().message(), "invalid domain operation: closing_cash_amount must not exceed 9007199254740991");
  // The refused close left the session open, so a new command can still close it. The drawer is
  // back at 0, hence a full withdrawal of 0 with nothing counted.
  closed = service_->CloseCashSession(ctx_, Close("close-2", session.ID, "full", 0, 0));
  ASSERT_TRUE(closed) << closed.error().message();
}

// Checking the drawer and recording the event must act as one step. If two threads could both read
// the same expected cash before either wrote, more than 1000 could leave the drawer.
TEST_F(CashServiceTest, ParallelCashOutsTakeNoMoreThanTheDrawerHolds) {
  const CashSession session = MustOpen("open-1");
  ASSERT_TRUE(service_->RecordCashDrawerEvent(ctx_, Record("in-1", "cash_in", 1000)));
  constexpr int kCashOuts = 8;  // 8 x 300 against 1000: three fit
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCashOuts; ++i) {
    threads.emplace_back([&, i] {
      auto r = service_->RecordCashDrawerEvent(ctx_, Record("out-" + std::to_string(i), "cash_out", 300));
      if (r) {
        ++taken;
      } else if (Is(r.error(), kErrDomainInvariantViolation)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(refused.load(), kCashOuts - 3);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cash_drawer_events WHERE event_type = 'cash_out'"), 3);
  // One cash_in and three cash_outs. After 3 x 300 the drawer holds 100, which is why a full
  // withdrawal of 100 fits the close below.
  EXPECT_EQ(Events("CashDrawerEventRecorded"), 4);
  auto closed = service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 100, 0));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->ExpectedCashBeforeWithdrawal, 100);
}

TEST_F(CashServiceTest, CloseRefusalsOfTheSessionsStateWriteNothing) {
  // Each case on a fresh open session, changed by its setup; the close must refuse and write nothing.
  struct Case {
    const char* name;
    std::string setup;  // ?1 stands for the session id
    const char* refusal;
  };
  const Case cases[] = {
      {"negative expected cash",
       // A cash refund in the session of a payment it never took: the drawer is expected to be short.
       PaidOrderSQL("o-neg", 500, "SESSION", 1) +
           OperationSQL("op-neg", "o-neg", "refund", 500, R"([{"method":"cash","amount":500}])", "SESSION"),
       "expected cash before withdrawal is negative"},
      {"a closed session closed again",
       "UPDATE cash_sessions SET status = 'closed', closed_at = '2024-05-01T10:00:00Z', closing_cash_amount = 0 "
       "WHERE id = 'SESSION';",
       "кассовая смена не открыта"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET closing_cash_amount = NULL"));
    const CashSession session = MustOpen("open-" + k);
    std::string setup = c.setup;
    // The marker in the setup text is the word SESSION, 7 characters long, and each occurrence is
    // replaced by the real id. The loop ends because a generated id does not contain that word.
    for (std::size_t at; (at = setup.find("SESSION")) != std::string::npos;) setup.replace(at, 7, session.ID);
    ASSERT_NO_FATAL_FAILURE(db_.Exec(setup));
    // The counts and the status are read after the setup, since the second case closes the session
    // by SQL. The close must leave whatever state it found, which is not always "open".
    const std::int64_t events = Rows("cash_drawer_events"), outbox = Rows("pos_sync_outbox");
    const std::string status = db_.Text("SELECT status FROM cash_sessions WHERE id = ?", {session.ID});
    auto closed = service_->CloseCashSession(ctx_, Close("close-" + k, session.ID, "full", 0, 0));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), kErrDomainInvariantViolation)) << closed.error().message();
    EXPECT_NE(closed.error().message().find(c.refusal), std::string::npos) << closed.error().message();
    EXPECT_EQ(Rows("cash_drawer_events"), events);
    EXPECT_EQ(Rows("pos_sync_outbox"), outbox);
    EXPECT_EQ(db_.Text("SELECT status FROM cash_sessions WHERE id = ?", {session.ID}), status);
    // The first case leaves its session open after the refusal, so it is closed here to let the
    // next case open one on the same device.
    ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET status = 'closed', closed_at = 't' WHERE id = ?",
                                     {session.ID}));
  }
}

TEST_F(CashServiceTest, ASessionOfAnotherDeviceTakesNoEventsAndNoClose) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(
      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
      "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Other', 'edge-node', 1, 't', 't', 't');" +
      SessionSQL("cs-2", 0) + "UPDATE cash_sessions SET device_id = 'node-2' WHERE id = 'cs-2';"));
  RecordCashDrawerEventCommand event = Record("ev-1", "cash_in", 5);
  // The session is named because a blank id would look for this device's own open session, and it
  // has none. The two writes are refused with a message about the other device, while the summary
  // read is plainly forbidden.
  event.CashSessionID = "cs-2";
  auto recorded = service_->RecordCashDrawerEvent(ctx_, event);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().message().find("кассовая смена принадлежит другому устройству"), std::string::npos)
      << recorded.error().message();
  auto closed = service_->CloseCashSession(ctx_, Close("close-1", "cs-2", "full", 0, 0));
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("кассовая смена принадлежит другому устройству"), std::string::npos)
      << closed.error().message();
  auto summary = service_->GetCashSessionCloseSummaryAsOperator(ctx_, "cs-2", testkit::SiteTestOperator());
  ASSERT_FALSE(summary);
  EXPECT_TRUE(Is(summary.error(), kErrForbidden));
  EXPECT_EQ(Rows("cash_drawer_events"), 0);
  EXPECT_EQ(Rows("pos_sync_outbox"), 0);
}

TEST_F(CashServiceTest, EachOperationNeedsItsPermissions) {
  const CashSession session = MustOpen("open-1");
  const shared::CommandMeta op = testkit::SiteTestOperator();
  // Turns results with different value types into a plain Status, so that one table can hold all
  // the calls as std::function<Status()>.
  auto StatusOf = [](const auto& result) -> Status {
    if (!result) return Fail(result.error());
    return Ok();
  };
  // Each operation, and the one permission whose loss alone refuses it.
  const std::pair<const char*, std::function<Status()>> cases[] = {
      {"pos.cash_session.open", [&] { return StatusOf(service_->OpenCashSession(ctx_, Open("open-2"))); }},
      {"pos.cash_session.open",
       [&] { return StatusOf(service_->GetCashSessionOpeningPreviewAsOperator(ctx_, "", op)); }},
      {"pos.cash_session.view_current",
       [&] { return StatusOf(service_->GetCurrentCashSessionAsOperator(ctx_, op)); }},
      {"pos.cash_session.view_current",
       [&] {
         return StatusOf(service_->GetCashSessionCloseSummaryAsOperator(ctx_, session.ID, op));
       }},
      {"pos.cash_session.view_current",
       [&] {
         return StatusOf(service_->ListCashDrawerEventsAsOperator(ctx_, {.Meta = op}));
       }},
      {"pos.cash_drawer.record_event",
       [&] { return StatusOf(service_->RecordCashDrawerEvent(ctx_, Record("ev-1", "no_sale", 0))); }},
      {"pos.cash_drawer.record_event",
       [&] {
         return StatusOf(service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 0, 0)));
       }},
      {"pos.cash_session.close",
       [&] {
         return StatusOf(service_->CloseCashSession(ctx_, Close("close-2", session.ID, "full", 0, 0)));
       }},
  };
  const char* all[] = {"pos.cash_session.open", "pos.cash_session.close", "pos.cash_session.view_current",
                       "pos.cash_drawer.record_event"};
  for (const auto& [missing, call] : cases) {
    SCOPED_TRACE(missing);
    // Builds a JSON object with every permission but the missing one. The string starts as "{", so
    // a size above 1 means that an entry is already there and a comma is due.
    std::string grants = "{";
    for (const char* p : all) {
      if (std::string_view(p) == missing) continue;
      grants += std::string(grants.size() > 1 ? "," : "") + "\"" + p + "\":true";
    }
    // The update has no WHERE and replaces the whole grant list, so each round starts from its own
    // set and does not inherit the previous round's loss.
    ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE roles SET permissions_json = ?", {grants + "}"}));
    // The device already has an open session, yet the "open-2" call must fail as forbidden. The
    // permission check therefore has to come before the rule of one open session per device.
    Status refused = call();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), kErrForbidden)) << refused.error().message();
    // The message must name the missing permission. The close appears twice in the table because
    // it needs two permissions, and this check tells which one refused it.
    EXPECT_NE(refused.error().message().find(missing), std::string::npos) << refused.error().message();
  }
  EXPECT_EQ(Events("CashSessionOpened"), 1);
  EXPECT_EQ(Rows("cash_drawer_events"), 0);
}

TEST_F(CashServiceTest, TheListBoundsItsLimitAndOffset) {
  const CashSession session = MustOpen("open-1");
  std::string sql;
  // 250 rows are enough to exceed the cap of 200 and still leave a short last page: at offset 240
  // only 10 remain.
  for (int i = 0; i < 250; ++i) {
    sql += DrawerEventSQL("ev-" + std::to_string(1000 + i), "cash_count", i, session.ID);
  }
  ASSERT_NO_FATAL_FAILURE(db_.Exec(sql));
  auto count = [&](int limit, int offset, std::string shift = "") -> std::size_t {
    auto events = service_->ListCashDrawerEventsAsOperator(
        ctx_, ListCashDrawerEventsQuery{
                  .Meta = testkit::SiteTestOperator(), .ShiftID = std::move(shift), .Limit = limit, .Offset = offset});
    EXPECT_TRUE(events) << events.error().message();
    return events ? events->size() : 0;
  };
  EXPECT_EQ(count(0, 0), 50u);
  EXPECT_EQ(count(1000, 0), 200u);
  EXPECT_EQ(count(200, -1), 200u);
  EXPECT_EQ(count(200, 240), 10u);
  // A shift id of one space has to act as no filter and give the same 10 rows, while an unknown
  // shift id below filters out everything.
  EXPECT_EQ(count(200, 240, " "), 10u);
  EXPECT_EQ(count(200, 0, "sh-other"), 0u);
}

TEST_F(CashServiceTest, ParallelOpensOnOneDeviceOpenOneSession) {
  constexpr int kOpens = 8;
  std::atomic<int> opened{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpens; ++i) {
    threads.emplace_back([&, i] {
      // Each thread sends its own command id, so the duplicate-command check cannot be what stops
      // the losers. They may fail on the open-session rule or on a duplicate resource, and both
      // count as a proper refusal.
      auto r = service_->OpenCashSession(ctx_, Open("open-" + std::to_string(i)));
      if (r) {
        ++opened;
      } else if (Is(r.error(), kErrDomainInvariantViolation) || Is(r.error(), kErrDuplicateResource)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), kOpens - 1);
  EXPECT_EQ(Rows("cash_sessions"), 1);
  EXPECT_EQ(Events("CashSessionOpened"), 1);
}

TEST_F(CashServiceTest, ParallelClosesOfOneCommandCloseOnceAndWithdrawOnce) {
  const CashSession session = MustOpen("open-1");
  ASSERT_TRUE(service_->RecordCashDrawerEvent(ctx_, Record("in-1", "cash_in", 500)));
  constexpr int kCloses = 8;
  std::atomic<int> closed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCloses; ++i) {
    threads.emplace_back([&] {
      // All threads send the same command id. The losers must be told that the command is a
      // duplicate, not that the session is closed, so the command id has to be judged before the
      // session's state. A client that repeats a close can then tell that the command has already
      // been applied.
      auto r = service_->CloseCashSession(ctx_, Close("close-1", session.ID, "full", 500, 0));
      if (r) {
        ++closed;
      } else if (Is(r.error(), kErrDuplicateCommand)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(refused.load(), kCloses - 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cash_drawer_events WHERE reason = 'cash_withdrawal'"), 1);
  EXPECT_EQ(Events("CashSessionClosed"), 1);
  EXPECT_EQ(prints_->calls.size(), 1u);
}

}  // namespace norva::cash::app::service_test
