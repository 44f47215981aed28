// Refunds and cancellations of a finalized check, the reopened order, the cancellation of an
// unconfirmed order, the check reads, reprint and retry, and the day's lists, on a migrated database:
// o-1 (five teas, 1000) is paid 300 in cash then 700 by card in cs-1 of sh-1.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "testing/log_capture.h"

namespace norva::checkout::app::financial_operations_test {

using namespace ::norva::testkit;
using namespace domainerror;

// A manager "emp-cu" (PIN 7777) whose role holds the approval of cancelling unconfirmed orders.
inline const std::string kCancelManagerSQL =
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES ('role-cu', 'Lead', "
    "'{\"pos.order.cancel_unconfirmed\":true}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
    "('emp-cu', 'rest-1', 'role-cu', 'Lead', '" +
    TestPINHash("7777") + "', 1, '2024-05-01T09:00:06Z', '2024-05-01T09:00:06Z');";

// A second edge node of rest-1, and a second restaurant.
inline constexpr char kOtherNodeSQL[] =
    "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at) "
    "VALUES ('node-2', 'rest-1', 'EDGE-2', 'Other', 'edge-node', 1, 't', 't', 't')";
// OR IGNORE lets this run on a database that already has rest-2: the existing row is kept and no
// key error is raised.
inline constexpr char kOtherRestaurantSQL[] =
    "INSERT OR IGNORE INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't')";

// Fixture for every test here. gtest builds a new object for each test, so each gets its own
// database, clock and services. The members are public because the case tables hold free lambdas
// that reach db_ and the helpers through a reference. The correction helpers return the raw Result
// and assert nothing, so a test can expect success or refusal.
class FinancialOperationsTest : public ::testing::Test {
 public:
  // The statements run from the site down to its rows: the site, its seed, permissions, the
  // approving manager, then the order line. Later SQL names ids such as rest-1 and o-1, so keep
  // new seed rows after the ones they refer to.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(test_site::SiteSeedSQL());
    // pos.order.cancel_unconfirmed is left out on purpose of the list: in this file only role-cu
    // names it, so the approval in CancelUnconfirmed has to come from the PIN 7777.
    db_.Exec(GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                       "pos.payment.refund", "pos.precheck.cancel", "pos.check.view", "pos.check.reprint",
                       "pos.print.retry"}));
    db_.Exec(kCancelManagerSQL);
    // Five teas total 1000, that is 200 each. The 300 and 700 payments, and the three-tea line of
    // 600 set further down, rest on that price.
    db_.Exec(test_site::TeaLineSQL("o-1", "l-1", 5));
  }

  // The tests here all call this without an id, so CommandID stays empty. A second refund sent
  // this way is answered with a refusal, not with the first result.
  shared::CommandMeta Meta(const std::string& command_id = "") {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = command_id;
    return meta;
  }
  // Issues the order's precheck and pays it 300 in cash, then 700 by card; the check's id.
  std::string PaidCheck(const std::string& order_id = "o-1") {
    // The cast assigns the CommandMeta base alone and leaves the command's own fields to be set
    // one by one. The other helpers fill their commands the same way.
    precheck::IssuePrecheckCommand issue;
    static_cast<shared::CommandMeta&>(issue) = Meta();
    issue.OrderID = order_id;
    auto issued = s_.Prechecks->IssuePrecheck(ctx_, issue);
    // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function that
    // returns a string. The next line does the early exit by hand, before the failed result is
    // dereferenced.
    EXPECT_TRUE(issued) << issued.error().message();
    if (!issued) return {};
    // The card pays whatever the cash leaves: a total of 1000 gives 300 and 700. An order passed
    // to PaidCheck must total more than 300, or the card amount would be zero or negative.
    for (auto [method, amount] : {std::pair<const char*, std::int64_t>{"cash", 300}, {"card", issued->Total - 300}}) {
      CapturePaymentCommand pay;
      static_cast<shared::CommandMeta&>(pay) = Meta();
      pay.PrecheckID = issued->ID;
      pay.Method = method;
      pay.Amount = amount;
      pay.Currency = "RUB";
      auto paid = s_.Checks->CapturePayment(ctx_, pay);
      EXPECT_TRUE(paid) << paid.error().message();
    }
    // The check is found through its order, since neither payment result is kept. It exists once
    // the payments cover the precheck; a part payment leaves none, as the RefundPayment test shows
    // with 100 of 1000.
    return db_.Text("SELECT id FROM checks WHERE order_id = '" + order_id + "'");
  }
  // Kind, disposition, items and approver keep their defaults. A refund sent like this is recorded
  // as full, with no_stock_effect, and approved by the operator emp-1.
  FinancialOperationCommand Command(const std::string& check_id, const std::string& reason = "wrong dish") {
    FinancialOperationCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.CheckID = check_id;
    cmd.Reason = reason;
    return cmd;
  }
  Result<Operation> Refund(const std::string& check_id) { return s_.Checks->RecordRefund(ctx_, Command(check_id)); }
  Result<Operation> Cancel(const std::string& check_id) {
    return s_.Checks->RecordCancellation(ctx_, Command(check_id));
  }
  // The PIN picks the approver, while Meta still names the operator. The recorded operation
  // therefore has two people: approved by emp-cu, created by emp-1.
  Result<order::Order> CancelUnconfirmed(const std::string& pin, const std::string& order_id = "o-1") {
    CancelUnconfirmedOrderCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.OrderID = order_id;
    cmd.ManagerPIN = pin;
    cmd.Reason = "printer jammed";
    return s_.Checks->CancelUnconfirmedOrder(ctx_, cmd);
  }
  // Everything a refused correction must not leave behind.
  std::int64_t Written() {
    // One sum over all the tables a correction writes. A refund of o-1 adds 5: one operation, one
    // item, one reopened order and two outbox events. Compare with 0 only while nothing has
    // succeeded in the test; afterwards take the value before the call and compare with that. The
    // type filter keeps out events from issuing and paying.
    return db_.Count(
        "SELECT (SELECT COUNT(*) FROM financial_operations) + (SELECT COUNT(*) FROM financial_operation_items) + "
        "(SELECT COUNT(*) FROM orders WHERE reversed_from_order_id IS NOT NULL) + "
        "(SELECT COUNT(*) FROM manager_override_audit) + (SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type IN "
        "('OrderCreated','RefundRecorded','CancellationRecorded','CheckPrintUnconfirmedRefunded','TicketVoided',"
        "'OrderCancelled'))");
  }
  // Moves the clock on by 24 hours. The check keeps its business date of 2024-05-01 while the
  // current one becomes 2024-05-02.
  void NextDay() { clock_->Set(ParseRFC3339("2024-05-02T10:00:00Z").value()); }
  // A second open shift sh-2 (of emp-mgr) that the cash session moves to.
  void SessionOnAnotherShift() {
    // sh-1 is not touched and stays open, so after this call the session's shift is the single
    // thing that differs. A test that needs the original shift closed has to do that itself.
    db_.Exec("INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
             "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-2', 'rest-1', 'node-1', 'emp-mgr', "
             "'open', '2024-05-01', 't', 0, 't', 't');"
             "UPDATE cash_sessions SET shift_id = 'sh-2' WHERE id = 'cs-1'");
  }
  // The outbox event types of these commands, in producer order.
  std::string Events() {
    // The inner query sorts first so that the concatenation follows producer_sequence. The type
    // list matches the one in Written; a new event type has to go into both, or it goes unseen
    // here and uncounted there.
    return db_.Text(
        "SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE command_type IN "
        "('OrderCreated','RefundRecorded','CancellationRecorded','CheckPrintUnconfirmedRefunded','TicketVoided',"
        "'OrderCancelled') ORDER BY producer_sequence)");
  }

  // Must stay the first member. Members are built in declaration order and the repository,
  // transaction manager and services below all take db_.db() in their initializers; destruction
  // runs in reverse, so the database outlives them.
  MigratedDb db_;
  // The services share this same object, so NextDay moves their time as well. It stands still
  // between calls to Set, which makes the expected dates exact.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), test_site::Slots(db_.db()));
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  // Built on the same repository, clock and transaction manager as the fixture, so rows that a
  // test changes with db_.Exec are what the next service call reads.
  test_site::Services s_ =
      test_site::NewServices(db_.db(), repo_, clock_, tx_, std::make_shared<idgen::SequenceGenerator>());
  Context ctx_ = Context::Background();
};

// Follows one refund through the returned operation, the stored rows, the reopened order, the
// outbox and the repository's read. The original check and order must come out unchanged, because
// the refund is expressed by new rows alone.
TEST_F(FinancialOperationsTest, ARefundRecordsOneOperationAndReopensTheOrder) {
  // The modifier is priced at 0 so that the order still totals 1000 and the payment split holds.
  db_.Exec("INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, "
           "quantity, unit_price, total_price) VALUES ('m-1', 'l-1', 'mg-size', 'mo-big', 'Big', 1, 0, 0)");
  const std::string check_id = PaidCheck();
  auto op = Refund(check_id);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Type, "refund");
  EXPECT_EQ(op->Kind, "full");
  EXPECT_EQ(op->Amount, 1000);
  EXPECT_EQ(op->InventoryDisposition, "no_stock_effect");
  // The command named no approver, so the operator stands in as one.
  EXPECT_EQ(op->ApprovedByEmployeeID, std::optional<std::string>("emp-1"));
  // Both ASSERTs guard what follows: the breakdown is dereferenced and then indexed, which would
  // be undefined for a missing or shorter list.
  ASSERT_TRUE(op->PaymentBreakdown);
  ASSERT_EQ(op->PaymentBreakdown->size(), 2u);
  EXPECT_EQ((*op->PaymentBreakdown)[0].Method, "cash");
  EXPECT_EQ((*op->PaymentBreakdown)[0].Amount, 300);
  EXPECT_EQ((*op->PaymentBreakdown)[1].Method, "card");
  EXPECT_EQ((*op->PaymentBreakdown)[1].Amount, 700);
  // The session has not left sh-1, so both shift columns agree here.
  // RefundADayLaterWithTheShiftClosed covers the case where they differ.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations WHERE id = '" + op->ID +
                      "' AND cash_session_id = 'cs-1' AND shift_id = 'sh-1' AND original_shift_id = 'sh-1' AND "
                      "settlement_scope = 'restaurant' AND business_date_local = '2024-05-01'"),
            1);
  // A full refund is stored as a single item for the whole amount, not as one item for each order
  // line.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operation_items WHERE scope = 'whole_check' AND amount = 1000"),
            1);
  // The reopened order: open on the same table and visit, with the line, its modifier and the guest.
  const std::string reopened = op->ReopenedOrderID;
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE id = '" + reopened +
                      "' AND status = 'open' AND reversed_from_order_id = 'o-1' AND reversal_operation_id = '" +
                      op->ID + "' AND table_id = 'tab-1' AND visit_id = 'o-1' AND guest_count = 2"),
            1);
  // Requiring the guest to belong to the reopened order catches a copied line that still points at
  // the guest of o-1.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines l JOIN order_guests g ON g.id = l.order_guest_id "
                      "WHERE l.order_id = '" + reopened + "' AND g.order_id = '" + reopened + "' AND l.quantity = 5"),
            1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_modifiers m JOIN order_lines l ON l.id = m.order_line_id "
                      "WHERE l.order_id = '" + reopened + "' AND m.modifier_option_id = 'mo-big'"),
            1);
  // Nothing of the check, its payments or its order changed.
  EXPECT_EQ(db_.Text("SELECT status FROM checks WHERE id = '" + check_id + "'"), "paid");
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = 'o-1'"), "closed");
  // The reopened order is announced before the refund that refers to it, and this checks that
  // order as well as the set of events.
  EXPECT_EQ(Events(), "OrderCreated,RefundRecorded");
  const auto created = nlohmann::json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderCreated'"))["payload"]["data"];
  EXPECT_EQ(created["reversed_from_order_id"], "o-1");
  // The event links the new order to o-1 but leaves its lines out, even though the line was copied
  // in the database.
  EXPECT_FALSE(created.contains("lines"));
  // The snapshot carries the totals the store reads back.
  auto listed = repo_->ListFinancialOperations(ctx_, OperationListQuery{.CheckID = check_id});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ReopenedOrderID, reopened);
  EXPECT_EQ((*listed)[0].Items.size(), 1u);
  // The snapshot is kept as JSON text, so it is parsed before the check id inside check_snapshot
  // is compared.
  EXPECT_EQ(nlohmann::json::parse((*listed)[0].Snapshot.Text)["check_snapshot"]["check_id"], check_id);
}

// These refusals depend on the command alone. A single paid check serves all the cases, since none
// of them may record anything, and one count at the end covers the whole loop.
TEST_F(FinancialOperationsTest, RefusedBeforeAnyRead) {
  const std::string check_id = PaidCheck();
  struct Case {
    const char* name;
    std::function<void(FinancialOperationCommand&)> change;
    // A pointer to the error kind lets each row name one of the shared constants; Is then tests
    // the returned error against it.
    const ErrorKind* kind;
    const char* message;
  };
  const Case cases[] = {
      {"blank reason", [](FinancialOperationCommand& c) { c.Reason = "  "; }, &kErrInvalidDomainOperation,
       "check_id and reason are required"},
      {"partial", [](FinancialOperationCommand& c) { c.OperationKind = "partial"; }, &kErrDomainInvariantViolation,
       "partial financial operations are temporarily unavailable"},
      // An item is refused before the check is read: an unknown check gives the same answer.
      {"an item", [](FinancialOperationCommand& c) { c.CheckID = "nope", c.Items.push_back({.Amount = 1}); },
       &kErrDomainInvariantViolation, "partial financial operations are temporarily unavailable"},
      {"unknown kind", [](FinancialOperationCommand& c) { c.OperationKind = "half"; }, &kErrInvalidDomainOperation,
       "unsupported operation kind"},
      {"unknown disposition", [](FinancialOperationCommand& c) { c.InventoryDisposition = "donate"; },
       &kErrInvalidDomainOperation, "unsupported inventory disposition"},
  };
  for (const Case& c : cases) {
    // A new command for each case, so that one case's change cannot carry over into the next.
    FinancialOperationCommand cmd = Command(check_id);
    c.change(cmd);
    auto refused = s_.Checks->RecordRefund(ctx_, cmd);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << c.name << ": " << refused.error().message();
    // A substring search, because the full message puts the error kind's text ahead of this one.
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos) << c.name << ": "
                                                                            << refused.error().message();
  }
  EXPECT_EQ(Written(), 0);
}

// One row of the boundary table. arrange is a plain function pointer, so its lambda cannot capture
// and gets the fixture as an argument. It runs after the check is paid and before the correction.
// message is the text after the domain invariant prefix.
struct BoundaryCase {
  const char* name;
  const char* type;
  void (*arrange)(FinancialOperationsTest&);
  const char* message;  // empty: recorded
};

// WithParamInterface adds the parameter alone. The fixture already derives from ::testing::Test,
// and TestWithParam would bring in a second copy of that base.
class FinancialBoundaryTest : public FinancialOperationsTest, public ::testing::WithParamInterface<BoundaryCase> {};

// One message answers all three breaches of the cancellation boundary, so the text cannot tell
// which condition failed.
constexpr char kBoundary[] = "cancellation requires original open shift and same business day";
// Each refused cancellation breaks one condition and keeps the other two, which is what shows that
// every condition is checked. The names become gtest test names, so they must be unique and made
// of letters and digits.
const BoundaryCase kBoundaryCases[] = {
    {"RefundADayLaterWithTheShiftClosed", "refund",
     [](FinancialOperationsTest& t) {
       // Breaks all three cancellation conditions at once: shift closed, session moved to sh-2,
       // and the next day. The refund must still pass.
       t.db_.Exec("UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'");
       t.SessionOnAnotherShift();
       t.NextDay();
     },
     ""},
    {"CancellationTheSameDay", "cancellation", [](FinancialOperationsTest&) {}, ""},
    {"CancellationADayLater", "cancellation", [](FinancialOperationsTest& t) { t.NextDay(); }, kBoundary},
    {"CancellationWithTheShiftClosed", "cancellation",
     [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'"); },
     kBoundary},
    {"CancellationWithTheSessionOnAnotherShift", "cancellation",
     [](FinancialOperationsTest& t) { t.SessionOnAnotherShift(); }, kBoundary},
    {"ARefundFromAnotherDevice", "refund",
     [](FinancialOperationsTest& t) {
       // The device row goes in first so that the order refers to one that exists. Changing the
       // order's device is enough to get the refusal that speaks of the check's device.
       t.db_.Exec(kOtherNodeSQL);
       t.db_.Exec("UPDATE orders SET device_id = 'node-2' WHERE id = 'o-1'");
     },
     "check device does not match command device"},
    {"ACashSessionOfAnotherRestaurant", "refund",
     [](FinancialOperationsTest& t) {
       t.db_.Exec(kOtherRestaurantSQL);
       // The session stays open and on sh-1. Only its restaurant is changed, so the refusal cannot
       // come from a missing session.
       t.db_.Exec("UPDATE cash_sessions SET restaurant_id = 'rest-2' WHERE id = 'cs-1'");
     },
     "cash session restaurant does not match check restaurant"},
    // A failed attempt beside the captures is no part of what the refund gives back.
    {"AFailedPaymentBesideTheCaptures", "refund",
     [](FinancialOperationsTest& t) {
       // The precheck id is generated, so the row is built by selecting it from prechecks.
       // Captures still sum to 300 + 700 = 1000; counting this failed 50 would give 1050 and no
       // longer match the check.
       t.db_.Exec("INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, "
                  "precheck_id, method, amount, currency, status, business_date_local, created_at, updated_at) "
                  "SELECT 'pay-failed', 'edge-pay-failed', 'rest-1', 'node-1', 'cs-1', 'sh-1', id, 'card', 50, "
                  "'RUB', 'failed', '2024-05-01', 't', 't' FROM prechecks WHERE order_id = 'o-1'");
     },
     ""},
    {"NoCashSession", "refund",
     [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE cash_sessions SET status = 'closed'"); },
     "financial operation requires open cash session"},
    {"AnOrderWithoutShift", "refund",
     [](FinancialOperationsTest& t) {
       // The order loses its shift and table after it was paid and turns into a pickup order. The
       // case is a refund, so the refusal does not come from the cancellation boundary.
       t.db_.Exec("UPDATE orders SET shift_id = NULL, table_id = NULL, fulfillment_mode = 'pickup' WHERE id = 'o-1'");
     },
     "financial operation for fulfillment order without shift is not supported"},
};

// Runs every row of the table. A recorded correction is checked for the shifts, date and breakdown
// it carries; a refused one for its exact message and for having written nothing.
TEST_P(FinancialBoundaryTest, RefundsHaveNoBoundaryCancellationsTheOriginalShiftAndDay) {
  const BoundaryCase& c = GetParam();
  const std::string check_id = PaidCheck();
  // Has to follow PaidCheck: the payments need the seeded shift, session and day, and the change
  // is meant to meet a check that is already finalized.
  c.arrange(*this);
  auto result = std::string(c.type) == "refund" ? Refund(check_id) : Cancel(check_id);
  if (std::string(c.message).empty()) {
    ASSERT_TRUE(result) << result.error().message();
    // The original shift stays that of the paid order, while the operation and the reopened order
    // take the session's present shift. In the refund a day later these are sh-1 and sh-2.
    EXPECT_EQ(result->OriginalShiftID, "sh-1");
    const std::string session_shift = db_.Text("SELECT shift_id FROM cash_sessions WHERE id = 'cs-1'");
    EXPECT_EQ(result->ShiftID, session_shift);
    // The first ten characters of the timestamp are the date: 2024-05-02T10:00:00Z gives
    // 2024-05-02. The operation is dated by the day it is made, not by the check's day.
    EXPECT_EQ(result->BusinessDateLocal, FormatRFC3339(clock_->Now()).substr(0, 10));
    EXPECT_EQ(db_.Text("SELECT shift_id FROM orders WHERE reversal_operation_id = '" + result->ID + "'"),
              session_shift);
    ASSERT_TRUE(result->PaymentBreakdown);
    std::string breakdown;
    // Joining the entries into one string checks methods, amounts, order and the absence of extras
    // together. A failed payment let in would show up as card:50.
    for (const PaymentBreakdownEntry& e : *result->PaymentBreakdown) {
      breakdown += e.Method + ":" + std::to_string(e.Amount) + ",";
    }
    EXPECT_EQ(breakdown, "cash:300,card:700,");
  } else {
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kErrDomainInvariantViolation)) << result.error().message();
    EXPECT_EQ(result.error().message(), std::string("domain invariant violation: ") + c.message);
    EXPECT_EQ(Written(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FinancialBoundaryTest, ::testing::ValuesIn(kBoundaryCases),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

// A full operation of either type closes the check to both types, whichever came first. The last
// part covers payments that no longer add up to the check.
TEST_F(FinancialOperationsTest, OneOperationPerCheckAndItsPaymentsMustMatch) {
  const std::string check_id = PaidCheck();
  ASSERT_TRUE(Refund(check_id));
  // Nothing is reset after the first refund, so later attempts are measured against this count and
  // not against zero.
  const std::int64_t after_first = Written();
  // Both calls run, refund first, before the loop body starts. The body then sees two finished
  // results.
  for (auto second : {Refund(check_id), Cancel(check_id)}) {
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "domain invariant violation: check already has full compensating operations");
  }
  EXPECT_EQ(Written(), after_first);
  // A check cancelled first is refunded no more either.
  db_.Exec(test_site::OrderSQL("o-3"));
  db_.Exec(test_site::TeaLineSQL("o-3", "l-3", 5));
  const std::string cancelled = PaidCheck("o-3");
  ASSERT_TRUE(Cancel(cancelled));
  // Taken anew, because the cancellation of the second check has added rows of its own.
  const std::int64_t after_cancel = Written();
  auto refund_after_cancel = Refund(cancelled);
  ASSERT_FALSE(refund_after_cancel);
  EXPECT_EQ(refund_after_cancel.error().message(),
            "domain invariant violation: check already has full compensating operations");
  EXPECT_EQ(Written(), after_cancel);
  // The table refuses any change of an operation.
  auto update = db_.db()->ExecContext(ctx_, "UPDATE financial_operations SET reason = 'x'");
  ASSERT_FALSE(update);
  // The database itself rejects the update, whoever sends it. Code that needs to alter a recorded
  // operation cannot do so in place.
  EXPECT_NE(update.error().message().find("financial_operations are append-only"), std::string::npos);

  db_.Exec(test_site::OrderSQL("o-2"));
  db_.Exec(test_site::TeaLineSQL("o-2", "l-2", 5));
  const std::string other = PaidCheck("o-2");
  // Makes the captures 299 + 700 = 999 against a check of 1000, so a single unit of difference
  // must be enough to refuse.
  db_.Exec("UPDATE payments SET amount = 299 WHERE method = 'cash' AND precheck_id = (SELECT id FROM prechecks "
           "WHERE order_id = 'o-2')");
  auto mismatch = Refund(other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "domain invariant violation: captured payments do not match finalized check");
}

// Four threads race on one check. The rule of one operation per check has to hold between
// concurrent calls, not just for calls made in turn.
TEST_F(FinancialOperationsTest, TwoRefundsOfOneCheckAtOnceRecordOne) {
  const std::string check_id = PaidCheck();
  // Atomic because the threads increment them at the same time.
  std::atomic<int> recorded{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = Refund(check_id);
      if (r) {
        // An error with another text, such as a database lock failure, adds to neither counter, so
        // the total of three refusals below would fail and expose it.
        ++recorded;
      } else if (r.error().message() == "domain invariant violation: check already has full compensating operations") {
        ++refused;
      }
    });
  }
  // The threads use locals of this function by reference and the counters are final only once they
  // end, so the join must come before the checks.
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE reversed_from_order_id = 'o-1'"), 1);
}

TEST_F(FinancialOperationsTest, TheReopenedOrderCopiesOnlyActiveLinesAndRemapsGuests) {
  // o-1: guest 1 (g-1) and guest 2 (g-2); l-1 of guest 1 (1000), l-2 of guest 2, a voided line l-3.
  db_.Exec("INSERT INTO order_guests (id, order_id, sequence_no, guest_profile_id, display_label, created_at, "
           "updated_at) VALUES ('g-2', 'o-1', 2, NULL, 'Window', 't', 't');"
           "UPDATE order_lines SET order_guest_id = 'g-1', quantity = 3, total_price = 600 WHERE id = 'l-1';");
  // Two teas make 400, which with the 600 of l-1 keeps the total at 1000, so PaidCheck still
  // splits it into 300 and 700.
  db_.Exec(test_site::TeaLineSQL("o-1", "l-2", 2));
  // Voided before the precheck is issued. Its quantity of 4 differs from the other lines, so a
  // copy of it would be visible in the quantities below.
  db_.Exec(test_site::TeaLineSQL("o-1", "l-3", 4, "voided"));
  db_.Exec("UPDATE order_lines SET order_guest_id = 'g-2' WHERE id = 'l-2'");
  auto op = Refund(PaidCheck());
  ASSERT_TRUE(op) << op.error().message();
  const std::string r = op->ReopenedOrderID;
  // Copied guests are compared by number and label. The bare "1:" means an empty label, not NULL:
  // in SQLite a NULL operand makes the whole concatenation NULL, and group_concat would skip that
  // guest.
  EXPECT_EQ(db_.Text("SELECT group_concat(sequence_no || ':' || display_label, ',') FROM (SELECT * FROM order_guests "
                     "WHERE order_id = '" + r + "' ORDER BY sequence_no)"),
            "1:,2:Window");
  // Reads as quantity@guest number. Three teas stay with guest 1 and two with guest 2, so each
  // line follows the copy of its own guest.
  EXPECT_EQ(db_.Text("SELECT group_concat(l.quantity || '@' || g.sequence_no, ',') FROM (SELECT * FROM order_lines "
                     "WHERE order_id = '" + r + "' ORDER BY quantity DESC) l JOIN order_guests g ON g.id = "
                     "l.order_guest_id"),
            "3@1,2@2");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines WHERE order_id = '" + r + "' AND status <> 'active'"), 0);

  // An order without guests gets one default guest, and its lines go to it.
  db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
           "guest_count, visit_id, opened_at, created_at, updated_at, currency_code) VALUES ('o-3', 'edge-o-3', "
           "'rest-1', 'node-1', 'sh-1', 'open', 'tab-1', 'T1', 1, 'visit-7', 't', 't', 't', 'RUB')");
  // The order above was inserted without any order_guests row, although its guest_count is 1. The
  // count alone does not provide a guest for this line.
  db_.Exec(test_site::TeaLineSQL("o-3", "l-31", 5));
  auto bare = Refund(PaidCheck("o-3"));
  ASSERT_TRUE(bare) << bare.error().message();
  const std::string b = bare->ReopenedOrderID;
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_guests WHERE order_id = '" + b + "' AND sequence_no = 1"), 1);
  // Both sides are tied to the reopened order, so the line must hang on the default guest made for
  // that order.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines l JOIN order_guests g ON g.id = l.order_guest_id WHERE "
                      "l.order_id = '" + b + "' AND g.order_id = '" + b + "'"),
            1);
  // An order that belongs to a visit hands the same visit on to the order reopened from it.
  EXPECT_EQ(db_.Text("SELECT visit_id FROM orders WHERE id = '" + b + "'"), "visit-7");
}

TEST_F(FinancialOperationsTest, TheApproverIsTheOperatorOrAnActiveEmployeeOfTheRestaurant) {
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES "
           "('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
           "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
           "('emp-far', 'rest-2', 'role-1', 'Far', '', 1, 't', 't'),"
           "('emp-gone', 'rest-1', 'role-1', 'Gone', '', 0, 't', 't')");
  const std::string check_id = PaidCheck();
  // Each approver fails one condition: emp-far is active but in rest-2, emp-gone is in rest-1 but
  // inactive.
  for (const char* approver : {"emp-far", "emp-gone"}) {
    FinancialOperationCommand cmd = Command(check_id);
    cmd.ApprovedByEmployeeID = approver;
    auto refused = s_.Checks->RecordRefund(ctx_, cmd);
    ASSERT_FALSE(refused) << approver;
    EXPECT_EQ(refused.error().message(), "forbidden: approved_by employee is not active for restaurant");
  }
  EXPECT_EQ(Written(), 0);
  // The same check is used again, which also shows that the two refusals did not use up its one
  // operation.
  FinancialOperationCommand cmd = Command(check_id);
  cmd.ApprovedByEmployeeID = "emp-mgr";
  auto approved = s_.Checks->RecordRefund(ctx_, cmd);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->ApprovedByEmployeeID, std::optional<std::string>("emp-mgr"));
  // Naming an approver does not change who made the operation: it is still the operator.
  EXPECT_EQ(approved->CreatedByEmployeeID, "emp-1");
}

// A payment is just the way to reach its check: refunding 300 of cash gives back the full 1000.
// The remaining parts cover payments that cannot lead to a refund.
TEST_F(FinancialOperationsTest, RefundingAPaymentRefundsTheWholeCheckAndLogsThePaymentsAmount) {
  const std::string check_id = PaidCheck();
  // o-1 is the only paid order so far, so a single cash payment matches. Once o-2 and o-4 are paid
  // this query would be ambiguous.
  const std::string cash = db_.Text("SELECT id FROM payments WHERE method = 'cash'");
  LogCapture logs;
  RefundPaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = Meta();
  cmd.PaymentID = cash;
  cmd.Reason = "wrong table";
  auto op = s_.Checks->RefundPayment(ctx_, cmd);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Amount, 1000);
  EXPECT_EQ(op->CheckID, check_id);
  const auto outcome = logs.One("payment refund completed");
  // The log keeps the payment's own 300 under a separate name. Under amount_minor it could be read
  // as the refunded sum, which is 1000.
  EXPECT_EQ(outcome["payment_amount_minor"], 300);
  EXPECT_FALSE(outcome.contains("amount_minor"));

  db_.Exec(test_site::OrderSQL("o-2"));
  db_.Exec(test_site::TeaLineSQL("o-2", "l-2", 5));
  precheck::IssuePrecheckCommand issue;
  static_cast<shared::CommandMeta&>(issue) = Meta();
  issue.OrderID = "o-2";
  auto issued = s_.Prechecks->IssuePrecheck(ctx_, issue);
  ASSERT_TRUE(issued);
  CapturePaymentCommand pay;
  static_cast<shared::CommandMeta&>(pay) = Meta();
  pay.PrecheckID = issued->ID;
  pay.Method = "cash";
  // Covers 100 of 1000. The payment is captured, but the precheck is not paid in full, so there is
  // no check to refund.
  pay.Amount = 100;
  pay.Currency = "RUB";
  auto partial = s_.Checks->CapturePayment(ctx_, pay);
  ASSERT_TRUE(partial);
  // The command is reused with its reason and meta unchanged, so the payment is all that differs
  // from the refund that succeeded.
  cmd.PaymentID = partial->ID;
  auto no_check = s_.Checks->RefundPayment(ctx_, cmd);
  ASSERT_FALSE(no_check);
  EXPECT_EQ(no_check.error().message(), "domain invariant violation: refund requires finalized check");

  // A payment that was never captured refunds nothing, even one of a finalized check.
  db_.Exec(test_site::OrderSQL("o-4"));
  db_.Exec(test_site::TeaLineSQL("o-4", "l-4", 5));
  PaidCheck("o-4");
  // The failed payment sits on a fully paid precheck with a finalized check, which leaves its
  // status as the sole ground for refusal.
  db_.Exec("INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, "
           "precheck_id, method, amount, currency, status, business_date_local, created_at, updated_at) "
           "SELECT 'pay-failed', 'edge-pay-failed', 'rest-1', 'node-1', 'cs-1', 'sh-1', id, 'card', 50, "
           "'RUB', 'failed', '2024-05-01', 't', 't' FROM prechecks WHERE order_id = 'o-4'");
  // The refund of o-1 has already written rows, so the baseline is not zero here.
  const std::int64_t before = Written();
  cmd.PaymentID = "pay-failed";
  auto failed = s_.Checks->RefundPayment(ctx_, cmd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "domain invariant violation: payment is not captured");
  EXPECT_EQ(Written(), before);
}

// ---------------------------------------------------------------------------------------------
// cancel unconfirmed

TEST_F(FinancialOperationsTest, CancelUnconfirmedCancelsTheOrderVoidsItsTicketsAndAuditsTheManager) {
  const std::string check_id = PaidCheck();
  const std::string ticket =
      "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, check_id, "
      "order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, validity_mode, "
      "cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, updated_at) VALUES ";
  // Lines l-t2 and l-t3 give two of the tickets an order line of their own. They are voided and
  // added after payment, so the compensated amount stays 1000.
  db_.Exec(test_site::TeaLineSQL("o-1", "l-t2", 1, "voided"));
  db_.Exec(test_site::TeaLineSQL("o-1", "l-t3", 1, "voided"));
  // Two tickets are active and t-2 is already used. The active ones are voided, giving two
  // TicketVoided events, and the used one keeps its status.
  db_.Exec(ticket +
           "('t-1','t-1','rest-1','node-1','cs-1','sh-1','" + check_id +
           "','o-1','l-1','ci-tea','mi-tea','Tea','2024-05-01','UTC','cash_session',1,'NVT1:t-1','pending','active',"
           "'{}','t','t'),('t-2','t-2','rest-1','node-1','cs-1','sh-1','" + check_id +
           "','o-1','l-t2','ci-tea','mi-tea','Tea','2024-05-01','UTC','cash_session',2,'NVT1:t-2','pending','used',"
           "'{}','t','t'),('t-3','t-3','rest-1','node-1','cs-1','sh-1','" + check_id +
           "','o-1','l-t3','ci-tea','mi-tea','Tea','2024-05-01','UTC','cash_session',3,'NVT1:t-3','pending',"
           "'active','{}','t','t')");
  LogCapture logs;
  auto cancelled = CancelUnconfirmed("7777");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->Status, "cancelled");
  // The refund event comes first, then one event for each voided ticket, and the order's
  // cancellation last.
  EXPECT_EQ(Events(), "CheckPrintUnconfirmedRefunded,TicketVoided,TicketVoided,OrderCancelled");
  EXPECT_EQ(db_.Text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM ticket_units ORDER BY id)"),
            "t-1:voided,t-2:used,t-3:voided");
  // With no reopened order the column holds an empty string, not NULL, so queries on it have to
  // compare with ''.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations WHERE operation_type = 'cancellation' AND amount = "
                      "1000 AND approved_by_employee_id = 'emp-cu' AND created_by_employee_id = 'emp-1' AND "
                      "reopened_order_id = '' AND shift_id = 'sh-1' AND original_shift_id = 'sh-1'"),
            1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM manager_override_audit WHERE action = 'cancel_unconfirmed_order' AND "
                      "manager_employee_id = 'emp-cu' AND order_id = 'o-1' AND reason = 'printer jammed'"),
            1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE reversed_from_order_id IS NOT NULL"), 0);
  EXPECT_EQ(db_.Text("SELECT status FROM checks"), "paid");
  const auto payload = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'CheckPrintUnconfirmedRefunded'"))["payload"]["data"];
  // The scope is left out of this event's payload, though the stored row of a refund does hold
  // one.
  EXPECT_FALSE(payload.contains("settlement_scope"));
  const auto outcome = logs.One("cancel unconfirmed order completed");
  EXPECT_EQ(outcome["voided_ticket_count"], 2);
  EXPECT_EQ(outcome["compensated_amount_minor"], 1000);
  // A second cancellation finds the order cancelled.
  auto again = CancelUnconfirmed("7777");
  ASSERT_FALSE(again);
  // The order's own status answers here, ahead of the rule that a check takes one full operation;
  // the message tells the two apart.
  EXPECT_EQ(again.error().message(), "domain invariant violation: order is already cancelled");
}

// All cases share one paid check. That works because each is refused, so the state is put right by
// the reset at the head of the loop; a case that succeeded would cancel the order and spoil those
// after it.
TEST_F(FinancialOperationsTest, CancelUnconfirmedRefusals) {
  struct Case {
    const char* name;
    const char* pin;
    std::function<void(FinancialOperationsTest&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"blank PIN", " ", [](FinancialOperationsTest&) {},
       "invalid domain operation: order_id, manager_pin and reason are required"},
      {"PIN without the permission", "9999", [](FinancialOperationsTest&) {},
       "forbidden: manager override permission is required"},
      {"inactive manager", "7777",
       [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE employees SET active = 0 WHERE id = 'emp-cu'"); },
       "forbidden: manager override permission is required"},
      {"print confirmed", "7777",
       [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE checks SET print_confirmed_at = '2024-05-01T10:00:01Z'"); },
       "domain invariant violation: check print is already confirmed, cancel-unconfirmed is not applicable"},
      {"yesterday's check", "7777", [](FinancialOperationsTest& t) { t.NextDay(); },
       "domain invariant violation: cancellation requires original open shift and same business day"},
      {"the session's shift closed", "7777",
       [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'"); },
       "domain invariant violation: cancellation requires original open shift and same business day"},
      {"no cash session", "7777",
       [](FinancialOperationsTest& t) { t.db_.Exec("UPDATE cash_sessions SET status = 'closed'"); },
       "domain invariant violation: cancel-unconfirmed requires an open cash session"},
      {"another restaurant's order", "7777",
       [](FinancialOperationsTest& t) {
         t.db_.Exec(kOtherRestaurantSQL);
         t.db_.Exec("UPDATE orders SET restaurant_id = 'rest-2' WHERE id = 'o-1'");
       },
       "forbidden: order is outside operator restaurant"},
  };
  const std::string check_id = PaidCheck();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes whatever the previous case arranged, before the next one changes a single thing. A
    // new case that touches another column needs its reset added here.
    db_.Exec("UPDATE employees SET active = 1; UPDATE checks SET print_confirmed_at = NULL; UPDATE shifts SET status "
             "= 'open'; UPDATE cash_sessions SET status = 'open'; UPDATE orders SET restaurant_id = 'rest-1'");
    // The clock is not in the database, so the day moved by NextDay has to be put back separately.
    clock_->Set(ParseRFC3339("2024-05-01T10:00:00Z").value());
    c.arrange(*this);
    auto refused = CancelUnconfirmed(c.pin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // One count after the loop covers every case, and a wrong PIN must not leave an audit row
  // either.
  EXPECT_EQ(Written(), 0);
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = 'o-1'"), "closed");
}

// The boundary is the cash session's own shift: a session opened on another open shift (a cashier's,
// not the waiter's) passes on the same day.
TEST_F(FinancialOperationsTest, CancelUnconfirmedKeepsTheSessionsShiftAsItsBoundary) {
  // The returned id is not needed, as CancelUnconfirmed goes by the order. With the session on
  // sh-2 and sh-1 closed, RecordCancellation would refuse; this path passes because sh-2 is open.
  PaidCheck();
  SessionOnAnotherShift();
  db_.Exec("UPDATE shifts SET status = 'closed' WHERE id = 'sh-1'");
  auto cancelled = CancelUnconfirmed("7777");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // The row keeps both shifts: sh-2, where the money is given back, and sh-1, where the order was
  // made.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM financial_operations WHERE shift_id = 'sh-2' AND original_shift_id = "
                      "'sh-1'"),
            1);
}

TEST_F(FinancialOperationsTest, WithoutAnOperatorContextTheReadsAndCancelUnconfirmedAreForbidden) {
  const std::string check_id = PaidCheck();
  shared::CommandMeta system = Meta();
  // The origin is the one field changed. The rest of the meta is still the operator's, so the
  // origin alone is enough to be refused.
  system.Origin = "cloud_sync";
  // The message must be the bare word. Other refusals of this kind add a detail after a colon,
  // such as the one for an order outside the operator's restaurant.
  auto expect_bare = [](const Error& e) { EXPECT_EQ(e.message(), "forbidden"); };
  auto check = s_.Checks->GetCheckAsOperator(ctx_, check_id, system);
  ASSERT_FALSE(check);
  expect_bare(check.error());
  auto confirmation = s_.Checks->GetPrintConfirmationAsOperator(ctx_, check_id, system);
  ASSERT_FALSE(confirmation);
  expect_bare(confirmation.error());
  ListClosedOrdersCommand closed;
  static_cast<shared::CommandMeta&>(closed) = system;
  auto closed_list = s_.Checks->ListClosedOrders(ctx_, closed);
  ASSERT_FALSE(closed_list);
  expect_bare(closed_list.error());
  auto ops = s_.Checks->ListFinancialOperationsByCheckAsOperator(ctx_, check_id, 0, 0, system);
  ASSERT_FALSE(ops);
  expect_bare(ops.error());
  CancelUnconfirmedOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = system;
  cmd.OrderID = "o-1";
  // A PIN that would approve the cancellation does not make up for the lack of an operator.
  cmd.ManagerPIN = "7777";
  cmd.Reason = "x";
  auto cancelled = s_.Checks->CancelUnconfirmedOrder(ctx_, cmd);
  ASSERT_FALSE(cancelled);
  expect_bare(cancelled.error());
  EXPECT_EQ(Written(), 0);
}

}  // namespace norva::checkout::app::financial_operations_test
