// The cash store on a migrated database: the close summary over payments, refunds, cancellations and
// drawer events inserted directly; the latest closed session and the drawer-event list in instant
// order.

#include "backend/cash/store/repository.h"

#include <gtest/gtest.h>

#include <limits>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/topology/store/repository.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"

namespace norva::cash::store::repository_test {

using namespace testsite;

// GoogleTest builds a new fixture object for each test, so each one starts with its own db_ and no
// cash session carries over from another test. Tests add their rows as SQL text and then read them
// back through the store.
class CashStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    // A fatal failure inside a helper only leaves that helper; the wrapper also ends SetUp when
    // the script fails.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(kSiteSQL));
  }

  // The summary's line of a method, or a failure.
  static const CashSessionPaymentMethodSummary* Line(const CashSessionCloseSummary& s, const std::string& method) {
    // The returned pointer points into s.PaymentMethods, so the summary has to outlive it. That is
    // why callers keep the summary in a named variable.
    for (const auto& line : s.PaymentMethods) {
      if (line.Method == method) return &line;
    }
    // ADD_FAILURE marks the test as failed without stopping it, hence the null return after it.
    ADD_FAILURE() << "no line " << method;
    return nullptr;
  }
  // Keeps the order of the summary's lines, so a comparison with its result checks the order as
  // well as the set of methods.
  static std::vector<std::string> Methods(const CashSessionCloseSummary& s) {
    std::vector<std::string> out;
    for (const auto& line : s.PaymentMethods) out.push_back(line.Method);
    return out;
  }
  // Computes the summary afresh on each call, so a test can change rows and call it again. If the
  // read fails, the test is marked failed and an empty summary comes back, letting the remaining
  // expectations run.
  CashSessionCloseSummary Summary(const std::string& id = "cs-1") {
    auto s = store_->GetCashSessionCloseSummary(ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : CashSessionCloseSummary{};
  }

  // Must stay declared before store_: members are initialized in declaration order, and the
  // initializer of store_ takes its handles from db_.
  testkit::MigratedDb db_;
  // Both stores share the one database, so the sales point's name is read from the same seeded
  // rows. The store is built before SetUp inserts them, which works because it holds handles and
  // reads at call time.
  std::shared_ptr<Repository> store_ =
      NewRepository(db_.db(), SalesPointReaderOf(topology::store::NewRepository(db_.db())));
  Context ctx_ = Context::Background();
};

// With no payments, operations or drawer events, the opening 300 is all that is expected in the
// drawer.
TEST_F(CashStoreTest, AnOpenSessionWithoutActivityExpectsItsOpeningCash) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(SessionSQL("cs-1", 300)));
  const CashSessionCloseSummary s = Summary();
  EXPECT_EQ(s.ExpectedCashAmount, 300);
  EXPECT_EQ(s.ReportVerificationState, "preview");
  EXPECT_EQ(s.FreshnessMarker, "current_edge_read");
  // Nothing has been counted in an open session, so the variance is absent rather than zero.
  EXPECT_FALSE(s.VarianceAmount.has_value());
  // Name and label come through the SalesPointReader passed to the store.
  EXPECT_EQ(s.SalesPointName, "Bar");
  EXPECT_EQ(s.SalesPointLabel, "bar-tag");
  EXPECT_EQ(s.CashierShiftID, "sh-1");
  // The encoded text matters too: empty lists must appear as [] and not be dropped or null, while
  // an unset variance must leave out its key altogether.
  const std::string json = json::EncodeText(s);
  for (const char* list : {R"("cash_drawer_breakdown":[])", R"("payment_methods":[])", R"("waiters":[])",
                           R"("generated_report_ids":[])"}) {
    EXPECT_NE(json.find(list), std::string::npos) << list << " in " << json;
  }
  EXPECT_EQ(json.find("variance_amount"), std::string::npos) << json;

  // An unknown id is a not-found error, not an empty summary.
  auto missing = store_->GetCashSessionCloseSummary(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound));
}

// One session: opening 300, cash 1000 + 500 on o-1, card 700 on o-2, a cash_in of 200.
class CloseSummaryTest : public CashStoreTest {
 protected:
  // Runs the base SetUp first, since the rows below refer to the site it seeds. The expected cash
  // these rows give, 2000, is the starting point for the tests of this fixture.
  void SetUp() override {
    CashStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(db_.Exec(SessionSQL("cs-1", 300) + PaidOrderSQL("o-1", 1500, "cs-1", 1) +
                                     PaidOrderSQL("o-2", 700, "cs-1", 2) + PaymentSQL("pay-1", "o-1", "cash", 1000, "cs-1") +
                                     PaymentSQL("pay-2", "o-1", "cash", 500, "cs-1") +
                                     PaymentSQL("pay-3", "o-2", "card", 700, "cs-1") +
                                     DrawerEventSQL("ev-1", "cash_in", 200, "cs-1") +
                                     "INSERT INTO payment_methods (id, restaurant_id, code, name, kind, "
                                     "affects_cash_drawer, created_at, updated_at) VALUES ('pm-card', 'rest-1', "
                                     "'card', 'Card', 'card', 0, 't', 't');"));
  }
};

// Gross is 1500 cash plus 700 card, 2200. The check count is 2 although there are three payments,
// because both cash payments belong to o-1.
TEST_F(CloseSummaryTest, PaymentsByMethodAndTheDrawerMakeTheExpectedCash) {
  const CashSessionCloseSummary s = Summary();
  // Card comes before cash although the cash payments were inserted first.
  EXPECT_EQ(Methods(s), (std::vector<std::string>{"card", "cash"}));
  EXPECT_EQ(s.GrossAmount, 2200);
  EXPECT_EQ(s.NetAmount, 2200);
  EXPECT_EQ(s.CheckCount, 2);
  EXPECT_EQ(s.CashDrawerInAmount, 200);
  EXPECT_EQ(s.CashDrawerEventCount, 1);
  EXPECT_EQ(s.ExpectedCashAmount, 2000);  // 300 + 1500 + 200: the card takes no drawer cash
  const auto* card = Line(s, "card");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->MethodName, "Card");
  EXPECT_FALSE(card->AffectsCashDrawer);
  EXPECT_EQ(card->NetAmount, 700);
  const auto* cash = Line(s, "cash");
  ASSERT_NE(cash, nullptr);
  EXPECT_TRUE(cash->AffectsCashDrawer);
  EXPECT_EQ(cash->CapturedAmount, 1500);
  ASSERT_EQ(s.Waiters.size(), 1u);
  EXPECT_EQ(s.Waiters[0].EmployeeName, "Anna");
  EXPECT_EQ(s.Waiters[0].OrderShiftID, "sh-1");
  EXPECT_EQ(s.Waiters[0].OrderCount, 2);
  EXPECT_EQ(s.Waiters[0].CheckCount, 2);
  EXPECT_EQ(s.Waiters[0].GrossAmount, 2200);

  // A card method that puts money in the drawer counts towards the expected cash.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE payment_methods SET affects_cash_drawer = 1 WHERE code = 'card'"));
  // The drawer flag is read when the summary is computed, so changing the method alters payments
  // already taken: 2000 + 700 = 2700.
  EXPECT_EQ(Summary().ExpectedCashAmount, 2700);
}

// The 400 is taken off at each level: cash 1500 - 400 = 1100, net 2200 - 400 = 1800, expected
// drawer cash 2000 - 400 = 1600. The waiter's net falls by the same 400.
TEST_F(CloseSummaryTest, ARefundWithItsBreakdownComesOffItsMethod) {
  ASSERT_NO_FATAL_FAILURE(
      db_.Exec(OperationSQL("op-1", "o-1", "refund", 400, R"([{"method":"cash","amount":400}])", "cs-1")));
  const CashSessionCloseSummary s = Summary();
  const auto* cash = Line(s, "cash");
  ASSERT_NE(cash, nullptr);
  EXPECT_EQ(cash->RefundAmount, 400);
  EXPECT_EQ(cash->NetAmount, 1100);
  EXPECT_EQ(s.RefundAmount, 400);
  EXPECT_EQ(s.RefundedCheckCount, 1);
  EXPECT_EQ(s.NetAmount, 1800);
  EXPECT_EQ(s.ExpectedCashAmount, 1600);
  EXPECT_FALSE(s.Incomplete);
  ASSERT_EQ(s.Waiters.size(), 1u);
  EXPECT_EQ(s.Waiters[0].RefundAmount, 400);
  EXPECT_EQ(s.Waiters[0].NetAmount, 1800);
}

// With an empty breakdown, the operation's items decide: each names a payment, and that payment's
// method bears the item's amount. This holds only if the items add up to the whole refund.
TEST_F(CloseSummaryTest, WithoutABreakdownTheRefundedPaymentsAllocateIt) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(OperationSQL("op-1", "o-1", "refund", 400, "[]", "cs-1") +
                                   OperationItemSQL("it-1", "op-1", "pay-1", 300)));
  // Items of only 300 cover no more than part of the 400: the refund stays on no method.
  CashSessionCloseSummary partial = Summary();
  // The refund still counts in the session's total of 400, but no method line and no drawer cash
  // is reduced. The flag and the freshness marker tell the reader that the split by method is not
  // complete.
  EXPECT_TRUE(partial.Incomplete);
  EXPECT_EQ(partial.FreshnessMarker, "current_edge_read_incomplete_method_allocation");
  EXPECT_EQ(partial.RefundAmount, 400);
  EXPECT_EQ(partial.ExpectedCashAmount, 2000);
  EXPECT_EQ(Line(partial, "cash")->RefundAmount, 0);

  // The second item brings the sum to 300 + 100 = 400. It names pay-3, a card payment of another
  // order, so 100 goes to card and only the 300 leaves the drawer: 2000 - 300 = 1700.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(OperationItemSQL("it-2", "op-1", "pay-3", 100)));
  const CashSessionCloseSummary split = Summary();
  EXPECT_FALSE(split.Incomplete);
  EXPECT_EQ(split.FreshnessMarker, "current_edge_read");
  EXPECT_EQ(Line(split, "cash")->RefundAmount, 300);
  EXPECT_EQ(Line(split, "card")->RefundAmount, 100);
  EXPECT_EQ(split.ExpectedCashAmount, 1700);
}

TEST_F(CloseSummaryTest, BreakdownsThatDoNotSplitTheAmountExactlyAreSetAside) {
  // Each in a session of its own that took 400 in cash: a usable breakdown takes its cash part out of
  // the drawer, an unusable one leaves the refund on no method.
  struct Case {
    const char* breakdown;
    bool usable;
    // Opening cash is 0 and 400 was taken in cash, so this is 400 less the cash part of a usable
    // breakdown, or the full 400 when the breakdown is set aside.
    std::int64_t expected_cash;
  };
  // The first case shows that spaces around a method name are trimmed. The second leaves 400 - 300
  // = 100, as the card part does not touch the drawer. The third adds up to 400 and is still
  // rejected; it has a zero amount and names cash twice. The rest are too small, too large,
  // without a method name, with the amount as a string, an object instead of a list, and empty.
  const Case cases[] = {
      {R"([{"method":" cash ","amount":400}])", true, 0},
      {R"([{"method":"cash","amount":300},{"method":"card","amount":100}])", true, 100},
      {R"([{"method":"cash","amount":0},{"method":"cash","amount":400}])", false, 400},
      {R"([{"method":"cash","amount":300}])", false, 400},
      {R"([{"method":"cash","amount":500}])", false, 400},
      {R"([{"method":"  ","amount":400}])", false, 400},
      {R"([{"method":"cash","amount":"400"}])", false, 400},
      {R"({"method":"cash","amount":400})", false, 400},
      {"[]", false, 400},
  };
  // Counting starts at 11, clear of the fixture's cs-1. The number serves both as part of the id
  // and as the session's sequence at the sales point.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.breakdown);
    const std::string session = "cs-" + std::to_string(++n);
    // Closes all earlier sessions first, so the new one is the only open session. The operation
    // has no items, so an unusable breakdown has nothing to fall back on.
    ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET status = 'closed';" + SessionSQL(session, 0, "open", n) +
                                     PaidOrderSQL("x-" + session, 400, session, 1) +
                                     PaymentSQL("p-" + session, "x-" + session, "cash", 400, session) +
                                     OperationSQL("op-" + session, "x-" + session, "refund", 400, c.breakdown, session)));
    const CashSessionCloseSummary s = Summary(session);
    // The refund total stays 400 in each case; only its allocation to a method depends on the
    // breakdown.
    EXPECT_EQ(s.Incomplete, !c.usable);
    EXPECT_EQ(s.RefundAmount, 400);
    EXPECT_EQ(s.ExpectedCashAmount, c.expected_cash);
  }
}

// A method that appears only in an operation gets a line of its own, with 0 captured and a net of
// 0 - 250 = -250. It also covers a cancellation, which is kept in its own amount and count, apart
// from refunds.
TEST_F(CloseSummaryTest, ARefundToAMethodThatTookNothingAddsANegativeLine) {
  ASSERT_NO_FATAL_FAILURE(
      db_.Exec(OperationSQL("op-1", "o-1", "refund", 250, R"([{"method":"voucher","amount":250}])", "cs-1") +
               OperationSQL("op-2", "o-2", "cancellation", 100, R"([{"method":"card","amount":100}])", "cs-1")));
  const CashSessionCloseSummary s = Summary();
  EXPECT_EQ(Methods(s), (std::vector<std::string>{"card", "cash", "voucher"}));
  const auto* voucher = Line(s, "voucher");
  EXPECT_EQ(voucher->CapturedAmount, 0);
  EXPECT_EQ(voucher->NetAmount, -250);
  EXPECT_FALSE(voucher->AffectsCashDrawer);
  EXPECT_EQ(Line(s, "card")->CancellationAmount, 100);
  EXPECT_EQ(s.CancellationAmount, 100);
  EXPECT_EQ(s.CancelledOperationCount, 1);
  EXPECT_EQ(s.NetAmount, 2200 - 250 - 100);
  // Unchanged at 2000: neither voucher nor card affects the drawer, so both operations lower only
  // the net amount.
  EXPECT_EQ(s.ExpectedCashAmount, 2000);
}

TEST_F(CloseSummaryTest, OperationsOfOneSecondAllocateInTheOrderTheyWereRecorded) {
  // ".5Z" sorts after ".50001Z" as text, and "op-b" after "op-a": only the instant order puts
  // "voucher" (recorded first) ahead of "bonus".
  ASSERT_NO_FATAL_FAILURE(db_.Exec(OperationSQL("op-b", "o-1", "refund", 10, R"([{"method":"voucher","amount":10}])",
                                                "cs-1", "2024-05-01T10:00:00.5Z") +
                                   OperationSQL("op-a", "o-1", "refund", 10, R"([{"method":"bonus","amount":10}])",
                                                "cs-1", "2024-05-01T10:00:00.50001Z")));
  // Methods first seen in an operation follow the captured ones in the order the operations are
  // applied, so their position reveals that order. Sorting the added lines by name would put
  // "bonus" first as well, and this would catch it.
  EXPECT_EQ(Methods(Summary()), (std::vector<std::string>{"card", "cash", "voucher", "bonus"}));
}

// The count includes the fixture's own cash_in, so a case that adds one event expects 2. Only
// cash_in and cash_out change the sums; a cash_count of 999 and a no_sale of 7 are counted as
// events but leave 2000 as it was.
TEST_F(CloseSummaryTest, DrawerMovementsMoveTheExpectedCashAndCountsDoNot) {
  // Each case adds events to the session's 2000 expected (opening 300, cash 1500, cash_in 200).
  struct Case {
    const char* name;
    std::string events;
    std::int64_t expected, in, out, count;
  };
  const Case cases[] = {
      {"a cash_out comes off", DrawerEventSQL("ev-o", "cash_out", 450, "cs-1"), 1550, 200, 450, 2},
      {"two cash_outs", DrawerEventSQL("ev-o", "cash_out", 450, "cs-1") + DrawerEventSQL("ev-p", "cash_out", 50, "cs-1"),
       1500, 200, 500, 3},
      {"a second cash_in adds", DrawerEventSQL("ev-i", "cash_in", 5, "cs-1"), 2005, 205, 0, 2},
      {"counts and no-sales move nothing",
       DrawerEventSQL("ev-c", "cash_count", 999, "cs-1") + DrawerEventSQL("ev-n", "no_sale", 7, "cs-1"), 2000, 200, 0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(db_.Exec(c.events));
    const CashSessionCloseSummary s = Summary();
    EXPECT_EQ(s.ExpectedCashAmount, c.expected);
    EXPECT_EQ(s.CashDrawerInAmount, c.in);
    EXPECT_EQ(s.CashDrawerOutAmount, c.out);
    EXPECT_EQ(s.CashDrawerEventCount, c.count);
    // Removes the case's events but keeps the fixture's ev-1, so the next case starts from 2000
    // again and can reuse ids such as ev-o.
    ASSERT_NO_FATAL_FAILURE(db_.Exec("DELETE FROM cash_drawer_events WHERE id <> 'ev-1'"));
  }
}

TEST_F(CashStoreTest, SumsPastTheAmountRangeAreRefusedNotWrapped) {
  // Rows no service writes any more (each amount is at most 2^53 - 1), whose sums leave the 64-bit
  // range: the summary refuses them as an invariant violation instead of failing in the driver.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Each case on a session of its own (k is its number): the rows of the session.
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. They can still use kMax
    // because it is a constant whose value is known at compile time.
    std::string (*rows)(const std::string& k);
  };
  // Each case overflows a different sum. The opening-cash case goes over by exactly 1, and the
  // refunds have empty breakdowns, so their total must be checked even though no method receives
  // them.
  const Case cases[] = {
      {"two cash_ins",
       [](const std::string& k) {
         return DrawerEventSQL("ev-a" + k, "cash_in", kMax, "cs-" + k) + DrawerEventSQL("ev-b" + k, "cash_in", kMax, "cs-" + k);
       }},
      {"opening cash and a cash_in",
       [](const std::string& k) {
         return "UPDATE cash_sessions SET opening_cash_amount = " + std::to_string(kMax) + " WHERE id = 'cs-" + k +
                "';" + DrawerEventSQL("ev-a" + k, "cash_in", 1, "cs-" + k);
       }},
      {"two payments",
       [](const std::string& k) {
         return PaidOrderSQL("o-" + k, 1, "cs-" + k, 1) + PaymentSQL("pay-a" + k, "o-" + k, "cash", kMax, "cs-" + k) +
                PaymentSQL("pay-b" + k, "o-" + k, "cash", kMax, "cs-" + k);
       }},
      {"two refunds",
       [](const std::string& k) {
         return PaidOrderSQL("o-" + k, 1, "cs-" + k, 1) + OperationSQL("op-a" + k, "o-" + k, "refund", kMax, "[]", "cs-" + k) +
                OperationSQL("op-b" + k, "o-" + k, "refund", kMax, "[]", "cs-" + k);
       }},
  };
  // Starts at cs-1, which is free here because the base fixture inserts no session.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(++n);
    // Sessions are inserted as closed, so those of earlier cases can stay in place. The rows come
    // after the session they refer to.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(SessionSQL("cs-" + k, 0, "closed", n) + c.rows(k)));
    auto s = store_->GetCashSessionCloseSummary(ctx_, "cs-" + k);
    EXPECT_FALSE(s) << "summed";
    // A result that succeeded has no error to read, so the message check is skipped.
    if (s) continue;
    EXPECT_EQ(s.error().message(), "domain invariant violation: cash session totals exceed the amount range");
  }
}

// Before the withdrawal the drawer should hold 300 + 1500 + 200 = 2000, and after taking out 1500
// it should hold 500. The summary must report the stored 2000; recomputing it from the events
// would subtract the cash_out and give 500.
TEST_F(CloseSummaryTest, AClosedSessionKeepsTheExpectedCashOfItsClose) {
  ASSERT_NO_FATAL_FAILURE(
      db_.Exec(DrawerEventSQL("ev-w", "cash_out", 1500, "cs-1") +
               "UPDATE cash_sessions SET status = 'closed', closed_at = '2024-05-01T12:00:00Z', "
               "closed_by_employee_id = 'emp-1', closing_cash_amount = 450, withdrawal_mode = 'partial', "
               "withdrawal_amount = 1500, expected_cash_before_withdrawal = 2000, expected_cash_after_withdrawal = 500"));
  const CashSessionCloseSummary s = Summary();
  EXPECT_EQ(s.ExpectedCashAmount, 2000);
  EXPECT_EQ(s.CashDrawerOutAmount, 1500);
  ASSERT_TRUE(s.VarianceAmount.has_value());
  // The counted 450 is compared with the 500 left after the withdrawal: 450 - 500 = -50. Measured
  // against the 2000, the withdrawal itself would look like a shortage.
  EXPECT_EQ(*s.VarianceAmount, -50);
  EXPECT_EQ(s.ReportVerificationState, "generated");
  EXPECT_EQ(s.GeneratedReportIDs, std::vector<std::string>{"cash_session_close_summary"});
}

// cs-a closed last by a fraction of a second, yet it would lose under text order, where ".5Z"
// sorts after ".50001Z", and under id order. Only comparing instants selects it.
TEST_F(CashStoreTest, TheLatestCloseIsTheLatestInstantThenTheGreatestID) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(SessionSQL("cs-a", 0, "closed", 1) + SessionSQL("cs-b", 0, "closed", 2) +
                                   SessionSQL("cs-c", 0, "closed", 3) +
                                   "UPDATE cash_sessions SET closed_at = '2024-05-01T10:00:00.50001Z', "
                                   "closing_cash_amount = 1 WHERE id = 'cs-a';"
                                   "UPDATE cash_sessions SET closed_at = '2024-05-01T10:00:00.5Z', "
                                   "closing_cash_amount = 2 WHERE id IN ('cs-b', 'cs-c');"));
  auto latest = store_->GetLatestClosedCashSession(ctx_, "node-1", "sp-1");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->ID, "cs-a");
  // Now all three closes fall on the same instant, so the id decides and cs-c wins.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("UPDATE cash_sessions SET closed_at = '2024-05-01T10:00:00.5Z'"));
  latest = store_->GetLatestClosedCashSession(ctx_, "node-1", "sp-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, "cs-c");

  // The device matches but the sales point does not, so the closed sessions above are not used and
  // the result is not found.
  auto elsewhere = store_->GetLatestClosedCashSession(ctx_, "node-1", "sp-other");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(Is(elsewhere.error(), domainerror::kErrNotFound));
  // The sessions were inserted with sequences 1 to 3, so the next is 4. Closed sessions count as
  // well.
  auto next = store_->NextCashSessionSalesPointSequence(ctx_, "sp-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4);
}

// ev-2 is newer than ev-1 by 0.00001 seconds, which text order would reverse; ev-3 is an hour
// earlier and comes last.
TEST_F(CashStoreTest, DrawerEventsListNewestFirstByInstantWithinTheirFilters) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(SessionSQL("cs-1", 0) + DrawerEventSQL("ev-1", "cash_in", 1, "cs-1", "2024-05-01T10:00:00.5Z") +
                                   DrawerEventSQL("ev-2", "no_sale", 0, "cs-1", "2024-05-01T10:00:00.50001Z") +
                                   DrawerEventSQL("ev-3", "cash_count", 5, "cs-1", "2024-05-01T09:00:00Z")));
  // Takes the filter by value, so it can fill in the restaurant and device that each query needs
  // while the cases name only the fields they test.
  auto ids = [&](CashDrawerEventFilter filter) {
    filter.RestaurantID = "rest-1";
    filter.DeviceID = "node-1";
    // An unset limit would reach the query as LIMIT 0 and return nothing.
    if (filter.Limit == 0) filter.Limit = 50;
    std::vector<std::string> out;
    auto events = store_->ListCashDrawerEvents(ctx_, filter);
    EXPECT_TRUE(events) << events.error().message();
    if (events) for (const auto& e : *events) out.push_back(e.ID);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{"ev-2", "ev-1", "ev-3"}));
  // A shift of spaces only counts as no filter, whereas an unknown shift, in the next check, gives
  // an empty list and no error.
  EXPECT_EQ(ids({.ShiftID = "   "}), (std::vector<std::string>{"ev-2", "ev-1", "ev-3"}));
  EXPECT_EQ(ids({.ShiftID = "sh-other"}), std::vector<std::string>{});
  // Skipping one event of ev-2, ev-1, ev-3 and taking one gives ev-1: paging applies after the
  // sort.
  EXPECT_EQ(ids({.CashSessionID = "cs-1", .Limit = 1, .Offset = 1}), std::vector<std::string>{"ev-1"});
  EXPECT_EQ(ids({.CashSessionID = "cs-other"}), std::vector<std::string>{});
}

}  // namespace norva::cash::store::repository_test
