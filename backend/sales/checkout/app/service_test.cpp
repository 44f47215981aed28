// Checkout on a migrated database: issuing prechecks, captures and the closing check, payment drafts,
// the manager-PIN cancellation and the check's print confirmation.

#include "backend/sales/checkout/app/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "backend/sales/checkout/precheck/snapshot_payload.h"

namespace norva::checkout::app::service_test {

using namespace ::norva::testkit;
using namespace domainerror;

// A refusal's message, or a text no message has when the call succeeded: a refusal taken away fails
// the comparison instead of reading the error of a success.
template <class R>
std::string MessageOf(const R& r) {
  return r ? std::string("<succeeded>") : r.error().message();
}
// Compares the error kind and leaves the wording open. The `!r` test comes first so that `error()`
// is never read from a success.
template <class R>
bool RefusedAs(const R& r, const ErrorKind& kind) {
  return !r && Is(r.error(), kind);
}

class CheckoutServiceTest : public ::testing::Test {
 protected:
  // The order counts: the later statements refer to rows the earlier ones create. The last one
  // gives order o-1 a single tea line of quantity 5, which comes to a total of 1000, and the
  // amounts in the tests below are chosen against that number.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Exec(kSyncProducerSQL);
    db_.Exec(test_site::SiteSeedSQL());
    db_.Exec(test_site::TeaLineSQL("o-1", "l-1", 5));
  }

  // A blank command id is not treated as a repeat: tests issue and cancel several times with it.
  // Pass an id only where the duplicate check itself is under test.
  shared::CommandMeta Meta(const std::string& command_id = "") {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = command_id;
    return meta;
  }
  Result<Precheck> Issue(const std::string& order_id = "o-1", const std::string& command_id = "") {
    precheck::IssuePrecheckCommand cmd;
    // The cast to a base reference assigns only the CommandMeta part of the command, so the fields
    // of the command proper must be set after it or separately, as below.
    static_cast<shared::CommandMeta&>(cmd) = Meta(command_id);
    cmd.OrderID = order_id;
    return s_.Prechecks->IssuePrecheck(ctx_, cmd);
  }
  // An empty draft_id means the payment is not tied to a saved draft; the amount is then bounded
  // only by what the precheck still owes.
  Result<payment::Payment> Pay(const std::string& precheck_id, const std::string& method, std::int64_t amount,
                               const std::string& currency = "RUB", const std::string& draft_id = "") {
    CapturePaymentCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.PrecheckID = precheck_id;
    cmd.Method = method;
    cmd.Amount = amount;
    cmd.Currency = currency;
    cmd.DraftID = draft_id;
    return s_.Checks->CapturePayment(ctx_, cmd);
  }
  // Saves the complete list for the order. A later call replaces the earlier list and does not add
  // to it, which the draft test relies on when it saves several times in a row.
  Result<OrderPaymentDraftState> SaveDrafts(std::vector<OrderPaymentDraft> drafts, const std::string& order = "o-1") {
    SaveOrderPaymentDraftsCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.OrderID = order;
    cmd.Drafts = std::move(drafts);
    return s_.Checks->SaveOrderPaymentDrafts(ctx_, cmd);
  }
  Result<Precheck> Cancel(const std::string& precheck_id, const std::string& pin, const std::string& reason = "guest left") {
    precheck::CancelPrecheckCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = Meta();
    cmd.PrecheckID = precheck_id;
    cmd.ManagerPIN = pin;
    cmd.CancellationReason = reason;
    return s_.Prechecks->CancelPrecheck(ctx_, cmd);
  }
  std::int64_t Count(const std::string& sql) { return db_.Count(sql); }
  std::string Text(const std::string& sql) { return db_.Text(sql); }
  // What a refused capture must not leave behind.
  std::int64_t Written() {
    // One sum over payments, attempts, checks and the outbox rows of a capture, so a single
    // comparison before and after covers them all. PrecheckIssued is left out of the list on
    // purpose: the sum is still 0 after a precheck was issued.
    return Count("SELECT (SELECT COUNT(*) FROM payments) + (SELECT COUNT(*) FROM payment_attempts) + "
                 "(SELECT COUNT(*) FROM checks) + (SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type IN "
                 "('PaymentCaptured','CheckCreated','CheckClosed','OrderClosed'))");
  }

  // Members are initialised in declaration order, and repo_ and s_ are built from db_ and clock_.
  // Moving db_ or clock_ below them would hand the services members that do not exist yet.
  MigratedDb db_;
  // Time stands still unless a test calls Set, so stored times can be compared exactly.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  // The services use this same repository, so tests can read back what a service stored or go past
  // the service's own checks by calling it directly.
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db(), test_site::Slots(db_.db()));
  test_site::Services s_ = test_site::NewServices(db_.db(), repo_, clock_, std::make_shared<sqlite::TxManager>(db_.db()),
                                                  std::make_shared<idgen::SequenceGenerator>());
  Context ctx_ = Context::Background();
};

// Follows one order through its whole life: issuing locks it, a part payment of 400 leaves 600 due
// and creates no check, and the payment that brings the remainder to 0 creates the check and
// closes precheck and order together.
TEST_F(CheckoutServiceTest, CardThenCashClosesTheOrderWithItsCheck) {
  auto issued = Issue();
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->Total, 1000);
  EXPECT_EQ(issued->Version, 1);
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "locked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM precheck_lines"), 1);

  auto card = Pay(issued->ID, "card", 400);
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_FALSE(card->PrintConfirmation.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checks"), 0);

  // One unit beyond the remainder changes nothing; the exact remainder closes.
  auto over = Pay(issued->ID, "cash", 601);
  ASSERT_FALSE(over);
  EXPECT_EQ(MessageOf(over), "domain invariant violation: precheck overpayment is not allowed");
  auto cash = Pay(issued->ID, "cash", 600);
  ASSERT_TRUE(cash) << cash.error().message();
  ASSERT_TRUE(cash->PrintConfirmation.has_value());
  EXPECT_FALSE(cash->PrintConfirmation->Confirmed);
  // The check is the first in cash session cs-1, hence sequence 1. Its paid_total is the sum of
  // both payments, 400 + 600, and not the amount of the last one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checks WHERE order_id = 'o-1' AND cash_shift_sequence = 1 AND paid_total = "
                  "1000 AND remaining_total = 0 AND cash_session_id = 'cs-1' AND restaurant_id = 'rest-1'"),
            1);
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "closed");
  EXPECT_EQ(Text("SELECT status FROM prechecks"), "closed");
  // Consumers see events in producer_sequence order, so the order is part of the contract: the
  // check is created before it is closed, and the order closes last. The refused 601 shows up here
  // as the absence of a third PaymentCaptured.
  EXPECT_EQ(Text("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                 "ORDER BY producer_sequence)"),
            "PrecheckIssued,PaymentCaptured,PaymentCaptured,CheckCreated,CheckClosed,OrderClosed");
  const auto closed = nlohmann::json::parse(
      Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'CheckClosed'"))["payload"]["data"];
  ASSERT_EQ(closed["items"].size(), 1u);
  // Quantities travel as text with three decimals, so the line's 5 reads "5.000". A JSON number
  // here would fail the comparison.
  EXPECT_EQ(closed["items"][0]["quantity"], "5.000");
  EXPECT_EQ(closed["items"][0]["unit_code"], "pcs");
  EXPECT_EQ(closed["items"][0]["required_for_inventory"], true);
}

// Stored times drop trailing zeros (".5Z" sorts after ".50001Z" as text); captures keep their order.
// The data member of an outbox row's envelope, as its text stands (the envelope's last member).
std::string PayloadData(const std::string& envelope) {
  // Works on the raw text because the tests compare bytes; parsing and dumping again would hide
  // differences in escaping or member order. The key spells the envelope's exact member order, so
  // a change there makes this return an empty string and the comparisons fail.
  const std::string key = "\"payload\":{\"origin\":\"edge_device\",\"data\":";
  const auto at = envelope.rfind(key);
  if (at == std::string::npos || envelope.size() < at + key.size() + 2) return "";
  // The 2 drops the closing braces of the payload and of the envelope. For a tail of
  // `"data":{"a":1}}}` the result is `{"a":1}`, with the data's own brace kept.
  return envelope.substr(at + key.size(), envelope.size() - at - key.size() - 2);
}

TEST_F(CheckoutServiceTest, SnapshotEventsCarryTheStoredRecordsWithTheirDocuments) {
  // Texts the payload writer escapes ('<', '>', '&') and one it does not (a quote) in both documents.
  db_.Exec("UPDATE order_lines SET name = 'Tea <b> & \"co\"' WHERE id = 'l-1';"
           "UPDATE orders SET table_name = 'T<1>&' WHERE id = 'o-1';");
  auto issued = Issue();
  ASSERT_TRUE(issued) << issued.error().message();
  // Makes sure the document holds the characters unescaped. Otherwise the comparison below would
  // pass without the payload writer having had anything to escape.
  ASSERT_NE(issued->Snapshot.Text.find("<b> &"), std::string::npos);
  // Reads the record back instead of using the returned one, so the event is held against what the
  // database really stores.
  auto stored = repo_->GetPrecheck(ctx_, issued->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(PayloadData(Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'PrecheckIssued'")),
            shared::EncodePayload(*stored).Text);

  // Two payments put two entries into the check's document before it is compared; the check exists
  // only after the second.
  ASSERT_TRUE(Pay(issued->ID, "card", 400));
  ASSERT_TRUE(Pay(issued->ID, "cash", 600));
  auto check = repo_->GetCheckByOrder(ctx_, "o-1");
  ASSERT_TRUE(check);
  EXPECT_EQ(PayloadData(Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'CheckCreated'")),
            shared::EncodePayload(*check).Text);
  // The check's document holds the precheck's, decoded, as its last member.
  const auto doc = nlohmann::ordered_json::parse(check->Snapshot.Text);
  // ordered_json keeps members in text order, which is what makes `back()` the last one written.
  // The precheck's document is first parsed as plain json, which sorts its keys, and ordered
  // objects compare in order: the nested copy is therefore expected with sorted keys.
  EXPECT_EQ(doc.back(), nlohmann::ordered_json(nlohmann::json::parse(stored->Snapshot.Text)));
  EXPECT_EQ(doc["table_name"], "T<1>&");
}

// EncodePayloadWithSnapshot takes the document's text separately and must still give byte for byte
// what the general encoder gives. Two documents and two ids make four combinations, each tried on
// a precheck and on a check.
TEST(SnapshotPayloadTest, IsTheRecordsOwnEncodingWithItsDocument) {
  // Documents in the writer's dump form (as json::Dump(document, false) writes them), with the texts
  // the payload writer escapes, and record texts that spell the member's name.
  const std::string documents[] = {"{}", R"({"name":"Tea <b> & \"co\"","lines":[{"q":2}],"snapshot":null})"};
  // The second id spells the snapshot member inside a string value, and the second document has a
  // real member of that name. An encoder that put the document in at the wrong match would change
  // the text and fail.
  const std::string ids[] = {"p-1", R"("snapshot":null)"};
  for (const std::string& doc : documents) {
    for (const std::string& id : ids) {
      Precheck p{.ID = id, .OrderID = "o-1", .Status = kPrecheckIssued, .Version = 1, .CurrencyCode = "RUB"};
      p.Snapshot = RawJSON{doc};
      Check c{.ID = id, .OrderID = "o-1", .Status = kCheckPaid, .CurrencyCode = "RUB"};
      c.Snapshot = RawJSON{doc};
      EXPECT_EQ(EncodePayloadWithSnapshot(p, doc).Text, shared::EncodePayload(p).Text) << doc << " " << id;
      EXPECT_EQ(EncodePayloadWithSnapshot(c, doc).Text, shared::EncodePayload(c).Text) << doc << " " << id;
    }
  }
}

TEST_F(CheckoutServiceTest, PaymentsWithinOneSecondKeepTheirOrder) {
  auto issued = Issue();
  ASSERT_TRUE(issued);
  clock_->Set(ParseRFC3339("2024-05-01T10:00:00.5Z").value());
  ASSERT_TRUE(Pay(issued->ID, "card", 400));
  // Only ten microseconds after the card payment. Compared as text, the two times agree up to
  // ".5", and then 'Z' is greater than '0', so a plain text sort would put this later cash payment
  // first.
  clock_->Set(ParseRFC3339("2024-05-01T10:00:00.50001Z").value());
  ASSERT_TRUE(Pay(issued->ID, "cash", 600));
  auto payments = repo_->ListPaymentsByPrecheck(ctx_, issued->ID);
  ASSERT_TRUE(payments);
  ASSERT_EQ(payments->size(), 2u);
  EXPECT_EQ((*payments)[0].Method, "card");
  // The check's document lists payments too, so the order is checked there as well as in the
  // repository's list.
  const auto snapshot = nlohmann::json::parse(Text("SELECT snapshot FROM checks"));
  EXPECT_EQ(snapshot["payments"][0]["method"], "card");
  EXPECT_EQ(snapshot["payments"][1]["method"], "cash");
}

// All cases run against one precheck that stays unpaid. Each one prepares its obstacle, counts the
// rows, tries to pay, compares, and takes the obstacle away again, so a new case must also extend
// the restore statement if it changes anything else.
TEST_F(CheckoutServiceTest, RefusedCapturesLeaveNothing) {
  auto issued = Issue();
  ASSERT_TRUE(issued) << issued.error().message();
  struct Case {
    std::string name, setup, method, currency, draft;
    std::int64_t amount;
    std::string message;
  };
  // Amounts are picked so that only the intended rule can refuse. 1001 is one unit over the total
  // of 1000, and most others pay 100, far below it. The second final check needs the full 1000,
  // because only a payment that settles the precheck goes on to create a check.
  const Case cases[] = {
      {"overpayment", "", "cash", "RUB", "", 1001, "domain invariant violation: precheck overpayment is not allowed"},
      {"currency", "", "cash", "USD", "", 100, "domain invariant violation: payment currency does not match precheck currency"},
      {"no cash session", "UPDATE cash_sessions SET status = 'closed'", "cash", "RUB", "", 100,
       "domain invariant violation: оплата требует открытую кассовую смену"},
      {"card without its permission", GrantSQL({"pos.payment.cash"}), "card", "RUB", "", 100,
       "forbidden: permission pos.payment.card.manual is required"},
      {"compensation",
       "DROP TRIGGER financial_compensations_binding; DROP TRIGGER financial_compensations_no_delete; INSERT INTO financial_compensations (id, restaurant_id, "
       "order_id, precheck_id, operation_type, amount_minor, currency, payments_snapshot, reason, created_at) VALUES "
       "('c-1', 'rest-1', 'o-1', '" + issued->ID + "', 'refund', 1, 'RUB', '[]', 'r', 't')",
       "cash", "RUB", "", 100, "domain invariant violation"},
      {"draft mismatch",
       "INSERT INTO order_payment_draft_states VALUES ('o-1', "
       "'[{\"id\":\"d-1\",\"method\":\"card\",\"amount\":700}]', 't', 't')",
       "card", "RUB", "d-1", 500, "domain invariant violation: payment capture does not match saved draft"},
      // A check the order already has (no service writes one before the last payment): the payment that
      // would close the order again is refused.
      {"a second final check",
       "INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
       "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
       "VALUES ('chk-first', 'o-1', 'paid', 1000, 0, 0, 1000, 1000, '2024-05-01', 't', 'cs-1', 99, '{}', 't', 't')",
       "cash", "RUB", "", 1000, "domain invariant violation: order already has final check"},
      {"another device's order",
       "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
       "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Other', 'edge-node', 1, 't', 't', 't');"
       "UPDATE orders SET device_id = 'node-2' WHERE id = 'o-1'",
       "cash", "RUB", "", 100, "domain invariant violation: payment device does not match order device"},
      {"a cash session of another restaurant",
       "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES ('rest-2', "
       "'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE cash_sessions SET restaurant_id = 'rest-2'",
       "cash", "RUB", "", 100, "domain invariant violation: кассовая смена оплаты не совпадает с рестораном заказа"},
  };
  // Undoes the setups of the whole table at once, the cashier's permissions included, so the cases
  // do not depend on which one ran before.
  const std::string restore = "UPDATE cash_sessions SET status = 'open', restaurant_id = 'rest-1'; "
                              "DELETE FROM financial_compensations; DELETE FROM order_payment_draft_states; "
                              "UPDATE orders SET device_id = 'node-1'; DELETE FROM checks; " +
                              test_site::kCashierPermissions;
  for (const Case& c : cases) {
    if (!c.setup.empty()) db_.Exec(c.setup);
    // Taken after the setup and compared as a difference, since a setup may itself add counted
    // rows: the case with an existing check starts from 1, not 0.
    const std::int64_t written = Written();
    auto paid = Pay(issued->ID, c.method, c.amount, c.currency, c.draft);
    // EXPECT instead of ASSERT, so one wrongly accepted case is reported by name and the remaining
    // ones still run.
    EXPECT_FALSE(paid) << c.name << ": accepted";
    if (!paid) {
      EXPECT_EQ(MessageOf(paid), c.message) << c.name;
      EXPECT_EQ(Written(), written) << c.name;
      // The test issues a single precheck, so the query without a condition reads that one's
      // running total.
      EXPECT_EQ(Count("SELECT paid_total FROM prechecks"), 0) << c.name;
    }
    // This setup changes no other row, so removing its own is enough. The triggers it drops are
    // not created again and stay gone for the cases after it.
    if (c.name == "compensation") {
      db_.Exec("DELETE FROM financial_compensations");
    } else {
      db_.Exec(restore);
    }
  }
  // The draft survived its refused capture; a lower-case currency is the precheck's.
  auto lower = Pay(issued->ID, "cash", 100, "rub");
  // The same precheck takes a payment after all the refusals, which shows that none of them closed
  // or blocked it.
  ASSERT_TRUE(lower) << lower.error().message();
  EXPECT_EQ(lower->Currency, "RUB");
}

// Numbers run per cash session: o-1 and o-2 get 1 and 2 in cs-1, and the first check of cs-2
// starts at 1 again.
TEST_F(CheckoutServiceTest, ChecksAreNumberedWithinTheirCashSession) {
  db_.Exec(test_site::OrderSQL("o-2") + test_site::TeaLineSQL("o-2", "l-2", 1) + test_site::OrderSQL("o-3") +
           test_site::TeaLineSQL("o-3", "l-3", 1));
  for (const std::string order : {"o-1", "o-2"}) {
    auto p = Issue(order);
    ASSERT_TRUE(p) << p.error().message();
    // Pays the full total at once, because a check, and with it a number, comes into being only
    // when nothing is left to pay.
    ASSERT_TRUE(Pay(p->ID, "cash", p->Total));
  }
  // Closes the first session before opening the next. Order o-3 was created earlier, while cs-1
  // was open, yet its check belongs to cs-2: what counts is the session open at payment.
  db_.Exec("UPDATE cash_sessions SET status = 'closed';"
           "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
           "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, "
           "updated_at, sales_point_sequence) VALUES ('cs-2', 'e-cs-2', 'rest-1', 'node-1', 'sp-1', 'sh-1', "
           "'emp-1', 'open', '2024-05-01', 0, 't', 't', 't', 2);");
  auto third = Issue("o-3");
  ASSERT_TRUE(third);
  ASSERT_TRUE(Pay(third->ID, "cash", third->Total));
  EXPECT_EQ(Text("SELECT group_concat(order_id || ':' || cash_session_id || ':' || cash_shift_sequence, ',') FROM "
                 "(SELECT * FROM checks ORDER BY order_id)"),
            "o-1:cs-1:1,o-2:cs-1:2,o-3:cs-2:1");
}

// Drafts are walked in list order against the total of 1000. Card 600 fits, and cash 500 may then
// exceed the remaining 400, since cash can be handed over in excess. Reversed, cash 500 leaves 500
// and card 600 no longer fits.
TEST_F(CheckoutServiceTest, DraftsBoundNonCashByWhatIsStillDue) {
  auto saved = SaveDrafts({{.Method = "card", .Amount = 600}, {.Method = "cash", .Amount = 500}});
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Drafts.size(), 2u);
  auto reversed = SaveDrafts({{.Method = "cash", .Amount = 500}, {.Method = "card", .Amount = 600}});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(MessageOf(reversed), "domain invariant violation: non-cash payment draft exceeds remaining total");

  // The version is the first digit of the third group: 4 in this id, 7 in the accepted cash_id
  // further down.
  auto v4 = SaveDrafts({{.ID = "3f1c2b8e-1d2c-4b7a-9e3f-0a1b2c3d4e5f", .Method = "cash", .Amount = 1}});
  ASSERT_FALSE(v4);
  EXPECT_EQ(MessageOf(v4), "invalid domain operation: payment draft id must be UUIDv7");
  // At one unit each the amounts stay far below the total, so the refusal can only come from the
  // number of drafts: 16 is the most an order may hold.
  std::vector<OrderPaymentDraft> seventeen(17, OrderPaymentDraft{.Method = "cash", .Amount = 1});
  EXPECT_TRUE(RefusedAs(SaveDrafts(seventeen), kErrInvalidDomainOperation));
  EXPECT_TRUE(SaveDrafts(std::vector<OrderPaymentDraft>(16, OrderPaymentDraft{.Method = "cash", .Amount = 1})));

  // A cash draft of 700 is paid with 500 and consumed; the other draft stays.
  const std::string cash_id = "01900000-0000-7000-8000-000000000701";
  ASSERT_TRUE(SaveDrafts({{.ID = cash_id, .Method = "cash", .Amount = 700}, {.Method = "card", .Amount = 300}}));
  auto issued = Issue();
  ASSERT_TRUE(issued);
  // Paying less than the draft says is accepted for cash. The same figures with a card, a draft of
  // 700 captured with 500, are refused as a mismatch in the table of refused captures.
  auto paid = Pay(issued->ID, "cash", 500, "RUB", cash_id);
  ASSERT_TRUE(paid) << paid.error().message();
  auto left = repo_->GetOrderPaymentDraftState(ctx_, "o-1");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Drafts.size(), 1u);
  EXPECT_EQ(left->Drafts[0].Method, "card");
  // With 500 still due, an amount of 1 would be fine; it is the used-up draft id that refuses.
  // Sending the same draft twice therefore cannot pay twice.
  EXPECT_EQ(MessageOf(Pay(issued->ID, "cash", 1, "RUB", cash_id)),
            "domain invariant violation: payment draft no longer exists");
}

// One order is carried through the whole test, so the steps build on each other: the counts 0, 2
// and 3 and the version numbers depend on everything issued before them.
TEST_F(CheckoutServiceTest, IssuingRules) {
  // The menu item's state refuses an active line, never a voided one.
  struct Case {
    std::string update;
    bool refused;
  };
  // The accepted case has to stay last. A successful issue locks the order, and any case after it
  // would be refused for its status instead of its menu item.
  const Case cases[] = {{"UPDATE menu_items SET runtime_status = 'hidden' WHERE id = 'mi-soup'", true},
                        {"UPDATE menu_items SET runtime_status = 'unavailable' WHERE id = 'mi-soup'", true},
                        {"UPDATE menu_items SET active = 0 WHERE id = 'mi-soup'", true},
                        {"UPDATE order_lines SET status = 'voided' WHERE id = 'l-soup'", false}};
  db_.Exec(test_site::TeaLineSQL("o-1", "l-soup", 1, "active", "mi-soup"));
  for (const Case& c : cases) {
    // Resets every item and line first, so each case differs from a sellable order by its own
    // update alone.
    db_.Exec("UPDATE menu_items SET runtime_status = 'available', active = 1; UPDATE order_lines SET status = 'active';");
    db_.Exec(c.update);
    auto p = Issue();
    EXPECT_EQ(!p, c.refused) << c.update;
    if (c.refused) {
      EXPECT_EQ(MessageOf(p), "sale unavailable: order line l-soup is excluded from current menu");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks"), 0);
    }
  }
  // This is the precheck issued by the last case, with the voided soup line.
  auto first = repo_->GetActivePrecheckByOrder(ctx_, "o-1");
  ASSERT_TRUE(first);
  // A locked order is refused at its status; the cancelled precheck's successor is version 2.
  EXPECT_EQ(MessageOf(Issue()), "domain invariant violation: cannot issue precheck for closed order");
  // Cancelling opens the order again, without which the next issue would be refused.
  ASSERT_TRUE(Cancel(first->ID, "9999"));
  auto second = Issue("o-1", "cmd-issue-2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Version, 2);
  EXPECT_EQ(second->SupersedesPrecheckID, first->ID);
  // A repeated command id is a duplicate and changes nothing.
  ASSERT_TRUE(Cancel(second->ID, "9999"));
  // The second precheck was cancelled just before, so the order is open and nothing but the
  // repeated command id stands in the way.
  EXPECT_TRUE(RefusedAs(Issue("o-1", "cmd-issue-2"), kErrDuplicateCommand));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks"), 2);

  // Another device's order; a second issued precheck fails on the index even past the service.
  db_.Exec("INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
           "updated_at) VALUES ('node-2', 'rest-1', 'EDGE-2', 'Other', 'edge-node', 1, 't', 't', 't')");
  // The order belongs to node-2 while the command comes from the site's own device.
  db_.Exec(test_site::OrderSQL("o-far", "node-2"));
  EXPECT_EQ(MessageOf(Issue("o-far")), "domain invariant violation: precheck device does not match order device");
  auto third = Issue();
  ASSERT_TRUE(third);
  // A new id and an unused version rule out a clash on those. What is left is that the order
  // already has an issued precheck, and the database refuses that even when the service's check is
  // bypassed.
  Precheck copy = *third;
  copy.ID = "p-copy";
  copy.Version = 9;
  EXPECT_TRUE(RefusedAs(repo_->CreatePrecheck(ctx_, copy), kErrDuplicateResource));
  // An order open again while its precheck is still issued gets no second one.
  db_.Exec("UPDATE orders SET status = 'open' WHERE id = 'o-1'");
  // Setting the status by hand gets past the status check that refused the locked order earlier,
  // so this reaches the separate check for an active precheck.
  EXPECT_EQ(MessageOf(Issue()), "domain invariant violation: order already has active precheck");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks"), 3);
}

// Voided lines do not stop issuing, as the soup line shows above, but they add nothing to the
// total. With every line voided the total is 0, which is refused before the order is locked or an
// event is written.
TEST_F(CheckoutServiceTest, AZeroTotalIsNeverIssued) {
  db_.Exec("UPDATE order_lines SET status = 'voided'");
  auto p = Issue();
  ASSERT_FALSE(p);
  EXPECT_EQ(MessageOf(p), "domain invariant violation: precheck total must be positive");
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "open");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks") + Count("SELECT COUNT(*) FROM pos_sync_outbox"), 0);
}

TEST_F(CheckoutServiceTest, GuestGroupsLabelUnlabelledGuestsOfManyGuestOrders) {
  // The guest row carries no name or label, so the group's label is built from its sequence_no: 2
  // gives "Guest 2".
  db_.Exec("INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('g-2', 'o-1', 2, "
           "'t', 't'); UPDATE order_lines SET order_guest_id = 'g-2'");
  auto p = Issue();
  ASSERT_TRUE(p) << p.error().message();
  const auto snapshot = nlohmann::json::parse(p->Snapshot.Text);
  ASSERT_EQ(snapshot["guest_groups"].size(), 1u);
  EXPECT_EQ(snapshot["guest_groups"][0]["display_label"], "Guest 2");
  EXPECT_EQ(snapshot["guest_groups"][0]["line_ids"][0], "l-1");
}

TEST_F(CheckoutServiceTest, CancellationNeedsAManagerPINAndAnUnpaidPrecheck) {
  auto p = Issue();
  ASSERT_TRUE(p);
  // A wrong PIN and a PIN of an employee without the approval read the same.
  db_.Exec("UPDATE employees SET pin_hash = '" + TestPINHash("1111") + "' WHERE id = 'emp-1'");
  // One text for both refusals, so the answer does not tell whether the PIN belongs to somebody.
  const std::string refused = "forbidden: manager override permission is required";
  EXPECT_EQ(MessageOf(Cancel(p->ID, "0000")), refused);
  EXPECT_EQ(MessageOf(Cancel(p->ID, "1111")), refused);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM manager_override_audit"), 0);
  // Of two qualifying employees with the same PIN, the one created first approves.
  db_.Exec("INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
           "('emp-mgr-0', 'rest-1', 'role-mgr', 'Early', '" + TestPINHash("9999") +
           "', 1, '2024-05-01T08:00:00Z', '2024-05-01T08:00:00Z')");
  // Blanks around the PIN are dropped before it is compared: the stored hash is that of "9999"
  // alone.
  auto cancelled = Cancel(p->ID, " 9999 ");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->CancelledByEmployeeID, "emp-mgr-0");
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "open");
  // The audit row keeps two people apart: the manager whose PIN approved and the employee who sent
  // the command.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM manager_override_audit WHERE action = 'cancel_precheck' AND "
                  "manager_employee_id = 'emp-mgr-0' AND actor_employee_id = 'emp-1'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'PrecheckCancelled'"), 1);

  // Once paid, no cancel; also not when the payment lands between the read and the write.
  auto again = Issue();
  ASSERT_TRUE(again);
  // 100 of 1000 is enough: any payment, not just a full one, rules out cancelling.
  ASSERT_TRUE(Pay(again->ID, "cash", 100));
  EXPECT_EQ(MessageOf(Cancel(again->ID, "9999")), "domain invariant violation: cannot cancel paid precheck");
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "locked");
  // A copy from before the payment, still with nothing paid, so its own Cancel succeeds. The
  // refusal has to come from the write, which must look at the row as it is now and not at the
  // copy it was given.
  Precheck stale = *again;
  ASSERT_TRUE(stale.Cancel(clock_->Now(), "emp-mgr", "late"));
  EXPECT_TRUE(RefusedAs(repo_->UpdatePrecheckLifecycle(ctx_, stale), kErrDomainInvariantViolation));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks WHERE status = 'issued' AND paid_total = 100"), 1);
}

// Wrong PINs sent side by side cannot outrun the limiter's budget, and none approves anything.
TEST_F(CheckoutServiceTest, ParallelWrongPINsAreLimited) {
  auto p = Issue();
  ASSERT_TRUE(p);
  // The threads only count, and the assertions run after the join. A cancellation that succeeds is
  // counted under `other`, so `other` being 0 also proves that no wrong PIN approved anything.
  std::atomic<int> limited{0}, forbidden{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while threads start. The rest is
    // captured by reference and outlives the threads, as they are joined in this function.
    threads.emplace_back([&, i] {
      // Gives sixteen different PINs, 0010 to 0025, none of them the manager's 9999.
      auto r = Cancel(p->ID, "00" + std::to_string(10 + i));
      if (r) {
        ++other;
      } else if (Is(r.error(), kErrTooManyRequests)) {
        ++limited;
      } else if (Is(r.error(), kErrForbidden)) {
        ++forbidden;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // Bounds instead of exact counts, as the split may vary with timing. With 16 attempts and no
  // other outcome, at most 9 forbidden is the same as at least 7 limited.
  EXPECT_LE(forbidden.load(), 9);
  EXPECT_GE(limited.load(), 7);
  // The device stays locked out, even for the right PIN.
  EXPECT_TRUE(RefusedAs(Cancel(p->ID, "9999"), kErrTooManyRequests));
  EXPECT_EQ(Text("SELECT status FROM prechecks"), "issued");
}

TEST_F(CheckoutServiceTest, ClosingNeedsEveryBaseUnitAndLeavesUnlinkedModifiersUnitless) {
  db_.Exec("INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, "
           "quantity, unit_price, total_price) VALUES ('lm-1', 'l-1', 'mg-size', 'mo-big', 'Big', 2, 0, 0)");
  // A missing unit does not hinder issuing; it matters only when the closing check's items are put
  // together, so the refusal comes at the last payment.
  db_.Exec("UPDATE catalog_items SET base_unit = '' WHERE id = 'ci-tea'");
  auto p = Issue();
  ASSERT_TRUE(p) << p.error().message();
  auto refused = Pay(p->ID, "cash", p->Total);
  ASSERT_FALSE(refused);
  EXPECT_EQ(MessageOf(refused), "domain invariant violation: catalog item base unit is unavailable");
  // The payment itself is gone as well, not only the check: capture and closing succeed or fail as
  // one.
  EXPECT_EQ(Written(), 0);
  EXPECT_EQ(Text("SELECT status FROM orders WHERE id = 'o-1'"), "locked");

  db_.Exec("UPDATE catalog_items SET base_unit = 'pcs'");
  ASSERT_TRUE(Pay(p->ID, "cash", p->Total));
  const auto closed = nlohmann::json::parse(
      Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'CheckClosed'"))["payload"]["data"];
  ASSERT_EQ(closed["items"][0]["modifiers"].size(), 1u);
  // The modifier's own quantity of 2, not multiplied by the line's 5. It has no catalog item to
  // take a unit from, so the unit stays empty and does not block closing as a line's missing unit
  // does.
  EXPECT_EQ(closed["items"][0]["modifiers"][0]["quantity"], "2.000");
  EXPECT_EQ(closed["items"][0]["modifiers"][0]["unit_code"], "");
}

// A counter payment issues the precheck and captures in one call. The issue stands even when the
// capture fails, so the second try must find that precheck and pay it instead of issuing another;
// the final count of 1 proves it.
TEST_F(CheckoutServiceTest, ACounterPaymentKeepsItsPrecheckWhenTheCaptureFails) {
  CounterPaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = Meta();
  cmd.OrderID = "o-1";
  cmd.Method = "cash";
  cmd.Amount = 5000;
  cmd.Currency = "RUB";
  auto failed = s_.Checks->CounterPayment(ctx_, cmd, s_.Prechecks.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(MessageOf(failed), "domain invariant violation: precheck overpayment is not allowed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks WHERE status = 'issued'"), 1);
  cmd.Amount = 1000;
  auto paid = s_.Checks->CounterPayment(ctx_, cmd, s_.Prechecks.get());
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prechecks"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checks"), 1);
}

// The mark is set once, and only when the check print and every active ticket's print succeeded.
TEST_F(CheckoutServiceTest, PrintConfirmationWaitsForTheCheckAndItsTickets) {
  auto p = Issue();
  ASSERT_TRUE(p);
  ASSERT_TRUE(Pay(p->ID, "cash", 1000));
  const std::string check_id = Text("SELECT id FROM checks");
  // Adds a finished or pending print job by hand. `source` is the id of the check or ticket that
  // `kind` names, and it is how a job is matched to its document.
  auto job = [&](const std::string& id, const std::string& type, const std::string& kind, const std::string& source,
                 const std::string& status) {
    db_.Exec("INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, "
             "updated_at) VALUES ('" + id + "', 'rest-1', '" + type + "', '" + kind + "', '" + source + "', '" +
             status + "', 't', 't')");
  };
  db_.Exec("INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, "
           "check_id, order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, "
           "validity_mode, cash_shift_sequence, qr_payload, print_status, snapshot, created_at, updated_at) VALUES "
           "('tu-1', 'T-1', 'rest-1', 'node-1', 'cs-1', 'sh-1', '" + check_id + "', 'o-1', 'l-1', 'ci-tea', "
           "'mi-tea', 'Tea', '2024-05-01', 'UTC', 'cash_session', 1, 'qr', 'pending', '{}', 't', 't')");
  const Time first = clock_->Now();
  job("j-check", "check_nonfiscal", "check", check_id, "succeeded");
  // The check's own print is done, but ticket tu-1, tied to the check by its check_id, has no
  // successful job yet.
  EXPECT_EQ(repo_->MarkCheckPrintConfirmedIfReady(ctx_, check_id, first).value(), false);
  job("j-ticket", "ticket", "ticket", "tu-1", "succeeded");
  EXPECT_EQ(repo_->MarkCheckPrintConfirmedIfReady(ctx_, check_id, first).value(), true);
  // False here means that this call set nothing, not that the check is unconfirmed. The time nine
  // seconds later is ignored, and the stored mark stays at `first`.
  EXPECT_EQ(repo_->MarkCheckPrintConfirmedIfReady(ctx_, check_id, first + std::chrono::seconds(9)).value(), false);
  auto check = repo_->GetCheck(ctx_, check_id);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->PrintConfirmedAt, first);
  auto confirmation = s_.Checks->PrintConfirmationOf(ctx_, *check);
  ASSERT_TRUE(confirmation);
  EXPECT_TRUE(confirmation->Confirmed);
}

}  // namespace norva::checkout::app::service_test
