// A closed check read back, its print confirmation and the retry of its prints, its copy, the payment
// of a lost capture answer, and the closed-order and financial-operation lists with their filters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "common/platform/json/codec.h"

namespace norva::checkout::app::check_reads_test {

using namespace ::norva::testkit;
using namespace domainerror;

using FakePrints = test_site::RecordingPrints;

// The composite, remembering the list queries it was asked.
class RecordingRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  // Exercises the checkout service on a migrated database, with printing replaced by a recorder.
  // Every test starts from one order that SetUp has taken through precheck and cash capture, so a
  // closed check already exists. Tests then change rows directly in SQL, call the service and
  // compare its answer or its full error message. The repository notes each list query before
  // passing it on, which lets a test see the limits and filters the service settled on.
  Result<std::vector<Operation>> ListFinancialOperations(const Context& ctx, const OperationListQuery& q) override {
    operations = q;
    return posstore::Repository::ListFinancialOperations(ctx, q);
  }
  // The query is copied before the real list runs, so it can be inspected even if the list fails.
  Result<std::vector<ClosedOrderSummary>> ListClosedOrders(const Context& ctx,
                                                           const order::ClosedOrderListQuery& q) override {
    closed = q;
    return posstore::Repository::ListClosedOrders(ctx, q);
  }
  // Holds the latest query alone and is empty until the first list call, so a test must call the
  // service before dereferencing it. The same goes for closed.
  std::optional<OperationListQuery> operations;
  std::optional<order::ClosedOrderListQuery> closed;
};

// The operator works in rest-1 throughout; tests reach the refusals by moving the order, not by
// changing the operator.
class CheckReadsTest : public ::testing::Test {
 protected:
  // The order of steps matters: site rows and grants first, then the order line, then the service,
  // and last the payment, which needs all of them.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(test_site::SiteSeedSQL());
    // Covers the steps that build the check as well as the calls under test, so a refusal seen in
    // a test comes from the restaurant or device and not from a missing permission.
    db_.Exec(GrantSQL({"pos.precheck.view", "pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                       "pos.payment.refund", "pos.check.view", "pos.check.reprint", "pos.print.retry"}));
    db_.Exec(test_site::TeaLineSQL("o-1", "l-1", 5));
    const shared::ServiceDeps<posstore::Repository> usual{repo_, tx_, ids_, clock_};
    // The same recorder is both print queue and retrier, so copies and retries can be read from
    // one object.
    checks_ = app::NewService(usual, app::ServiceSettings{.Sessions = SiteTestSessions(clock_),
                                                          .Payments = std::make_shared<app::PaymentServicePort>(s_.Payments),
                                                          .Prints = prints_,
                                                          .PrintRetrier = prints_});
    check_id_ = PaidCheck();
  }
  // Without an argument the command id stays empty, and ReprintCheck then makes one of its own.
  shared::CommandMeta Meta(const std::string& command_id = "") {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = command_id;
    return meta;
  }
  // Issues a precheck for o-1 and captures it in cash. The check's id is read from the table,
  // since the capture answers with a payment.
  std::string PaidCheck() {
    precheck::IssuePrecheckCommand issue;
    // Assigns only the CommandMeta base of the command; the command's own fields are set
    // afterwards.
    static_cast<shared::CommandMeta&>(issue) = Meta();
    issue.OrderID = "o-1";
    auto issued = s_.Prechecks->IssuePrecheck(ctx_, issue);
    EXPECT_TRUE(issued) << issued.error().message();
    CapturePaymentCommand pay;
    // The id is fixed because a later test resolves the payment by it.
    static_cast<shared::CommandMeta&>(pay) = Meta("capture-1");
    pay.PrecheckID = issued->ID;
    pay.Method = "cash";
    // Tests below expect this 1000 again as the check's total and as the payment's amount.
    pay.Amount = 1000;
    pay.Currency = "RUB";
    auto paid = checks_->CapturePayment(ctx_, pay);
    EXPECT_TRUE(paid) << paid.error().message();
    return db_.Text("SELECT id FROM checks WHERE order_id = 'o-1'");
  }
  // A print job of the check (or of one of its tickets) with targets in the given states.
  void Job(const std::string& id, const std::string& document, const std::string& source_kind,
           const std::string& source_id, std::initializer_list<const char*> target_states, const char* at) {
    // The job row stays pending whatever its targets say, which is enough here: the retry decides
    // by the status of the targets.
    db_.Exec("INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, "
             "updated_at) VALUES (?, 'rest-1', ?, ?, ?, 'pending', ?, ?)",
             {id, document, source_kind, source_id, at, at});
    // Numbers targets and printers from 0: job-check with two states gets job-check-t0 on pr-0 and
    // job-check-t1 on pr-1. Callers insert those printers first.
    int n = 0;
    for (const char* state : target_states) {
      db_.Exec("INSERT INTO print_job_targets (id, print_job_id, restaurant_id, printer_id, scope_type, status, "
               "created_at, updated_at) VALUES (?, ?, 'rest-1', ?, 'restaurant', ?, ?, ?)",
               {id + "-t" + std::to_string(n), id, "pr-" + std::to_string(n), state, at, at});
      ++n;
    }
  }
  // Moves every order, as the UPDATE has no condition, to a new restaurant rest-2. The operator
  // stays in rest-1, so the check becomes foreign to them.
  void ForeignRestaurant() {
    db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES "
             "('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE orders SET restaurant_id = 'rest-2'");
  }

  // Members are initialized in the order declared. The database must come first, and the
  // repository, clock, transaction manager and id generator must precede s_, which is built from
  // them.
  MigratedDb db_;
  // Time stands still at 10:00 on 2024-05-01, the day the business date filters below ask for.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  // Shared by s_ and checks_, and kept under its concrete type so that tests can reach the
  // recorded queries.
  std::shared_ptr<RecordingRepository> repo_ =
      std::make_shared<RecordingRepository>(db_.db(), test_site::Slots(db_.db()));
  std::shared_ptr<tx::Manager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<idgen::Generator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  test_site::Services s_ = test_site::NewServices(db_.db(), repo_, clock_, tx_, ids_);
  std::shared_ptr<FakePrints> prints_ = std::make_shared<FakePrints>();
  // Left empty until SetUp, because the service is built after the seed rows are in place.
  std::shared_ptr<app::Service> checks_;
  std::string check_id_;
  Context ctx_ = Context::Background();
};

// Reads the check successfully before moving the order, which shows that the later refusals come
// from the move alone.
TEST_F(CheckReadsTest, AnotherRestaurantsCheckIsRefusedByEveryRead) {
  auto check = checks_->GetCheckAsOperator(ctx_, check_id_, Meta());
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Total, 1000);
  ForeignRestaurant();
  auto read = checks_->GetCheckAsOperator(ctx_, check_id_, Meta());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "forbidden: check is outside operator restaurant");
  auto confirmation = checks_->GetPrintConfirmationAsOperator(ctx_, check_id_, Meta());
  ASSERT_FALSE(confirmation);
  EXPECT_EQ(confirmation.error().message(), "forbidden: check is outside operator restaurant");
  auto retry = checks_->RetryPrintConfirmationAsOperator(ctx_, check_id_, Meta());
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message(), "forbidden: check is outside operator restaurant");
  auto ops = checks_->ListFinancialOperationsByCheckAsOperator(ctx_, check_id_, 0, 0, Meta());
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().message(), "forbidden: check is outside operator restaurant");
  // The same id in the closed-order list simply matches no row.
  ListClosedOrdersCommand closed;
  // A list filters instead of refusing: the call succeeds with no rows, where the reads by id
  // return an error.
  static_cast<shared::CommandMeta&>(closed) = Meta();
  closed.CheckID = check_id_;
  auto rows = checks_->ListClosedOrders(ctx_, closed);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST_F(CheckReadsTest, RetryCallsEachUnprintedJobOnceAndLeavesPrintedOnesAlone) {
  // With no print jobs the retry still succeeds: it answers with an empty target list and does not
  // call the retrier.
  auto none = checks_->RetryPrintConfirmationAsOperator(ctx_, check_id_, Meta());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Targets.empty());
  EXPECT_TRUE(prints_->retried.empty());

  // The two printers that Job's targets refer to by number.
  db_.Exec("INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, synced_at) VALUES "
           "('pr-0', 'rest-1', 'A', 'tcp', '10.0.0.1', 9100, 42, 'edge', 't'), "
           "('pr-1', 'rest-1', 'B', 'tcp', '10.0.0.2', 9100, 42, 'edge', 't')");
  // Gives the second ticket an order line of its own to point at.
  db_.Exec(test_site::TeaLineSQL("o-1", "l-2", 1, "voided"));
  for (auto [unit, line] : {std::pair<const char*, const char*>{"t-1", "l-1"}, {"t-2", "l-2"}}) {
    // The ticket's sequence is the digit in its id: in t-1 the character at index 2 is '1', and
    // minus '0' that gives 1; t-2 gives 2.
    db_.Exec("INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, "
             "check_id, order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, "
             "validity_mode, cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, "
             "updated_at) VALUES (?, ?, 'rest-1', 'node-1', 'cs-1', 'sh-1', ?, 'o-1', ?, 'ci-tea', 'mi-tea', 'Tea', "
             "'2024-05-01', 'UTC', 'cash_session', ?, 'NVT1:x', 'pending', 'active', '{}', 't', 't')",
             {unit, unit, check_id_, line, std::int64_t(unit[2] - '0')});
  }
  // Two unprinted targets of one job must lead to a single retry.
  Job("job-check", "check_nonfiscal", "check", check_id_, {"failed", "pending"}, "2024-05-01T10:00:01Z");
  // One printed target does not spare the job: the failed one beside it is enough for a retry.
  Job("job-ticket", "ticket", "ticket", "t-1", {"succeeded", "failed"}, "2024-05-01T10:00:02Z");
  // A job whose targets all succeeded would print a second original: it is not retried.
  Job("job-done", "ticket", "ticket", "t-2", {"succeeded", "succeeded"}, "2024-05-01T10:00:03Z");
  auto refreshed = checks_->RetryPrintConfirmationAsOperator(ctx_, check_id_, Meta());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  // job-check appears once despite its two targets, and job-done is absent because both of its
  // targets succeeded.
  EXPECT_EQ(prints_->retried, (std::vector<std::string>{"job-check", "job-ticket"}));
  // The confirmation lists printed targets too: 3 jobs with 2 targets each make 6.
  EXPECT_EQ(refreshed->Targets.size(), 6u);
}

// A target whose last attempt failed on the lookup of the printer's host name says so beside its
// connect's code, in the confirmation a check answers with; a target without a failed attempt names no
// reason.
TEST_F(CheckReadsTest, TheConfirmationNamesATargetsReasonWhereOneIsKnown) {
  db_.Exec("INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, synced_at) VALUES "
           "('pr-0', 'rest-1', 'A', 'tcp', 'printer.lan', 9100, 42, 'edge', 't'), "
           "('pr-1', 'rest-1', 'B', 'tcp', '10.0.0.2', 9100, 42, 'edge', 't')");
  Job("job-check", "check_nonfiscal", "check", check_id_, {"failed", "pending"}, "2024-05-01T10:00:01Z");
  // Only the first target gets a failed attempt's details, which leaves the second as the case
  // without a reason.
  db_.Exec("UPDATE print_job_targets SET attempts = 3, last_error = 'PRINT_TCP_TIMEOUT', "
           "reason_code = 'HOST_LOOKUP_FAILED' WHERE id = 'job-check-t0'");
  auto confirmation = checks_->GetPrintConfirmationAsOperator(ctx_, check_id_, Meta());
  ASSERT_TRUE(confirmation) << confirmation.error().message();
  // The encoded JSON is examined, not the struct, because a field left out can only be told from
  // an empty one there.
  const auto answer = nlohmann::json::parse(json::EncodeText(*confirmation));
  ASSERT_EQ(answer["targets"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["confirmed"], false);
  EXPECT_EQ(answer["targets"][0]["last_error"], "PRINT_TCP_TIMEOUT");
  EXPECT_EQ(answer["targets"][0]["reason_code"], "HOST_LOOKUP_FAILED");
  // The key must be missing altogether, not present with an empty value.
  EXPECT_FALSE(answer["targets"][1].contains("reason_code")) << answer.dump();
}

// Follows one command id through its copy and its refusal, then checks the queue, the outbox and
// the device rule.
TEST_F(CheckReadsTest, AReprintQueuesACopyOncePerCommandID) {
  auto copy = checks_->ReprintCheck(ctx_, Meta("reprint-1"), check_id_);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->DocumentType, "check");
  EXPECT_EQ(copy->CopyMarker, "COPY");
  EXPECT_EQ(nlohmann::json::parse(copy->Snapshot.Text)["check_id"], check_id_);
  // The same id again is a duplicate command and must leave no trace, which the counts below
  // confirm.
  auto again = checks_->ReprintCheck(ctx_, Meta("reprint-1"), check_id_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDuplicateCommand)) << again.error().message();
  // Two calls without an id are two separate commands, so both go through.
  ASSERT_TRUE(checks_->ReprintCheck(ctx_, Meta(), check_id_));
  ASSERT_TRUE(checks_->ReprintCheck(ctx_, Meta(), check_id_));
  // One copy for reprint-1 and two without a given id make 3; the refused repeat adds neither a
  // print nor an event.
  EXPECT_EQ(prints_->reprints.size(), 3u);
  // The recorder's entry joins sales point and command id, showing that the sales point of the
  // check's cash session reached the queue.
  EXPECT_EQ(prints_->reprints[0], "sp-1|reprint-1");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'CheckReprinted'"), 3);
  const auto event = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_id = 'reprint-1'"))["payload"]["data"];
  EXPECT_EQ(event["copy_marker"], "COPY");
  EXPECT_EQ(event["actor_employee_id"], "emp-1");

  // Hands the order to a second device of the same restaurant, so the refusal can only come from
  // the device comparison.
  db_.Exec("INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
           "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Edge 2', 'edge-node', 1, 't', 't', 't');"
           "UPDATE orders SET device_id = 'node-2' WHERE id = 'o-1'");
  auto other = checks_->ReprintCheck(ctx_, Meta(), check_id_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "domain invariant violation: check device does not match command device");
}

TEST_F(CheckReadsTest, ACapturesCommandIDResolvesItsPayment) {
  // The spaces around the id are deliberate: the service trims it before the lookup.
  auto payment = checks_->ResolveCapturedPaymentAsOperator(ctx_, " capture-1 ", Meta());
  ASSERT_TRUE(payment) << payment.error().message();
  EXPECT_EQ(payment->Amount, 1000);
  // Leaves an outbox row of another command type, so the lookup finds a row and the type test has
  // to reject it.
  ASSERT_TRUE(checks_->ReprintCheck(ctx_, Meta("reprint-9"), check_id_));
  auto reprint = checks_->ResolveCapturedPaymentAsOperator(ctx_, "reprint-9", Meta());
  ASSERT_FALSE(reprint);
  EXPECT_EQ(reprint.error().message(), "not found: command does not resolve a captured payment");
  // A blank id is empty after trimming and is refused before any lookup.
  auto blank = checks_->ResolveCapturedPaymentAsOperator(ctx_, " ", Meta());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: command_id is required");
  ForeignRestaurant();
  auto foreign = checks_->ResolveCapturedPaymentAsOperator(ctx_, "capture-1", Meta());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "forbidden: payment is outside operator restaurant");
}

// Runs both lists through tables of bad filters, then checks the limit that reaches the
// repository.
TEST_F(CheckReadsTest, ListFiltersAreCheckedAndPagesCapped) {
  struct Case {
    const char* name;
    std::function<void(ListFinancialOperationsCommand&)> change;
    const char* message;  // empty: listed
  };
  // Both lists answer a malformed date with the same text, so the two tables share it.
  const char* kDate = "invalid domain operation: business date filters must use YYYY-MM-DD";
  // Dates must exist in the calendar, not just fit the pattern: 2024 is a leap year, so 29
  // February is accepted and 30 February is not.
  const Case cases[] = {
      {"30 February", [](auto& c) { c.BusinessDateFrom = "2024-02-30"; }, kDate},
      {"one-digit month", [](auto& c) { c.BusinessDateTo = "2024-1-05"; }, kDate},
      {"dots", [](auto& c) { c.BusinessDateFrom = "05.01.2024"; }, kDate},
      {"29 February of a leap year", [](auto& c) { c.BusinessDateFrom = "2024-02-29"; }, ""},
      {"backwards", [](auto& c) { c.BusinessDateFrom = "2024-05-02", c.BusinessDateTo = "2024-05-01"; },
       "invalid domain operation: business_date_from must be before business_date_to"},
      {"a type with a space", [](auto& c) { c.OperationType = " refund"; },
       "invalid domain operation: operation_type must be cancellation or refund"},
      {"negative offset", [](auto& c) { c.Offset = -1; },
       "invalid domain operation: financial operations offset must be non-negative"},
  };
  for (const Case& c : cases) {
    // A fresh command per case keeps one case's filter from leaking into the next.
    ListFinancialOperationsCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    c.change(cmd);
    auto listed = checks_->ListFinancialOperationsAsOperator(ctx_, cmd);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(listed) << c.name << ": " << listed.error().message();
    } else {
      ASSERT_FALSE(listed) << c.name;
      EXPECT_EQ(listed.error().message(), c.message) << c.name;
    }
  }
  // Pairs of limit asked and limit used: 0 becomes the default 50, 500 is cut to 200, while 200
  // and 7 pass unchanged.
  const std::pair<std::int64_t, int> limits[] = {{0, 50}, {500, 200}, {200, 200}, {7, 7}};
  for (auto [asked, used] : limits) {
    ListFinancialOperationsCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.Limit = asked;
    // Padded on purpose; the recorded query below must hold the trimmed sh-1.
    cmd.ShiftID = " sh-1 ";
    ASSERT_TRUE(checks_->ListFinancialOperationsAsOperator(ctx_, cmd));
    EXPECT_EQ(repo_->operations->Limit, used) << asked;
    EXPECT_EQ(repo_->operations->RestaurantID, "rest-1");
    EXPECT_EQ(repo_->operations->ShiftID, "sh-1");
  }

  struct ClosedCase {
    const char* name;
    std::function<void(ListClosedOrdersCommand&)> change;
    const char* message;
  };
  // Each of these must fail, so unlike the first table there is no empty message.
  const ClosedCase closed_cases[] = {
      {"a single date with a range bound",
       [](auto& c) { c.BusinessDateLocal = "2024-05-01", c.FromBusinessDateLocal = "2024-05-01"; },
       "invalid domain operation: business_date_local cannot be combined with range filters"},
      {"30 February", [](auto& c) { c.BusinessDateLocal = "2024-02-30"; }, kDate},
      {"backwards", [](auto& c) { c.FromBusinessDateLocal = "2024-05-02", c.ToBusinessDateLocal = "2024-05-01"; },
       "invalid domain operation: from_business_date_local must be before to_business_date_local"},
      {"negative offset", [](auto& c) { c.Offset = -1; },
       "invalid domain operation: closed orders offset must be non-negative"},
  };
  for (const ClosedCase& c : closed_cases) {
    ListClosedOrdersCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    c.change(cmd);
    auto listed = checks_->ListClosedOrders(ctx_, cmd);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().message(), c.message) << c.name;
  }
  // Closed orders share the default of 50 but have a lower ceiling: 500 is cut to 100.
  for (auto [asked, used] : {std::pair<std::int64_t, int>{0, 50}, {500, 100}}) {
    ListClosedOrdersCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.Limit = asked;
    // Equal bounds are a valid range and include the day itself, so the one closed order is found.
    cmd.FromBusinessDateLocal = "2024-05-01";
    cmd.ToBusinessDateLocal = "2024-05-01";
    auto listed = checks_->ListClosedOrders(ctx_, cmd);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(repo_->closed->Limit, used) << asked;
    ASSERT_EQ(listed->size(), 1u);
  }
}

TEST_F(CheckReadsTest, TheClosedOrderListCarriesTheCheckPaymentsAndCompensationState) {
  ListClosedOrdersCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = Meta();
  auto listed = checks_->ListClosedOrders(ctx_, cmd);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Refers into the list, so it must not be used once listed is assigned again below.
  const ClosedOrderSummary& row = (*listed)[0];
  EXPECT_EQ(row.Total, 1000);
  EXPECT_EQ(row.CompensationState, "none");
  EXPECT_TRUE(row.CompensationReason.empty());
  ASSERT_TRUE(row.Check);
  EXPECT_EQ(row.Check->ID, check_id_);
  ASSERT_EQ(row.Check->Payments.size(), 1u);
  EXPECT_EQ(row.Check->Payments[0].Amount, 1000);
  // An order closed by a guest transfer is listed by its closing day, without a check.
  db_.Exec(test_site::OrderSQL("o-t"));
  // Closed at 11:00, an hour after the fixed clock's 10:00, and expected ahead of the paid order.
  db_.Exec("UPDATE orders SET status = 'closed', closed_at = '2024-05-01T11:00:00Z', close_reason = "
           "'all_guests_transferred', close_business_date_local = '2024-05-01' WHERE id = 'o-t'");
  // The command is reused with a single date. It must match the paid order and the transferred
  // one, which makes 2 rows.
  cmd.BusinessDateLocal = "2024-05-01";
  listed = checks_->ListClosedOrders(ctx_, cmd);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "o-t");
  EXPECT_EQ((*listed)[0].Total, 0);
  // With no check behind it, the row carries a total of 0 and the close reason explains why it is
  // closed.
  EXPECT_FALSE((*listed)[0].Check);
  EXPECT_EQ((*listed)[0].CloseReason, "all_guests_transferred");
}

// Stored times drop trailing zeros, so ".5Z" sorts after ".50001Z" as text: the list orders instants.
TEST_F(CheckReadsTest, TheOperationListOrdersByInstantNewestFirst) {
  const std::string precheck = db_.Text("SELECT id FROM prechecks");
  // After the shared \".5\" the text compares 'Z' with '0', and 'Z' is greater, so text order
  // would put op-a as newest. As instants op-b is later by 0.00001 seconds.
  for (auto [id, at] : {std::pair<const char*, const char*>{"op-a", "2024-05-01T10:00:00.5Z"},
                        {"op-b", "2024-05-01T10:00:00.50001Z"}}) {
    // Both rows differ only in ids and time, so nothing but the instant can decide their order.
    // The snapshot's tax_total of 3 is what TaxTotal must show.
    db_.Exec("INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, "
             "shift_id, original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, "
             "currency, business_date_local, inventory_disposition, reason, created_by_employee_id, snapshot, "
             "created_at) VALUES (?, ?, 'rest-1', 'node-1', 'cs-1', 'sh-1', 'sh-1', ?, ?, 'refund', 'full', "
             "'recorded', 10, 'RUB', '2024-05-01', 'no_stock_effect', 'r', 'emp-1', '{\"tax_total\":3}', ?)",
             {std::string(id), std::string("e-") + id, check_id_, precheck, std::string(at)});
  }
  auto listed = checks_->ListFinancialOperationsByCheckAsOperator(ctx_, check_id_, 0, 0, Meta());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "op-b");
  EXPECT_EQ((*listed)[1].ID, "op-a");
  EXPECT_EQ((*listed)[0].TaxTotal, 3);
  // The breakdown must be present yet empty; the first operand guards the dereference in the
  // second.
  EXPECT_TRUE((*listed)[0].PaymentBreakdown && (*listed)[0].PaymentBreakdown->empty());
}

}  // namespace norva::checkout::app::check_reads_test
