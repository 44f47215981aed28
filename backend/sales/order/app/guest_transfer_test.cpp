// The guest transfer on a migrated database: the preview, the execution that moves guest g-1 with
// every line, line discount and kitchen ticket into a settlement order, the replay, and the
// refusals for a stale preview, a payment under way and a write that no longer prices as previewed.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::app::guest_transfer_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace order::guest_test_site;
using namespace domainerror;

// Drives the service against a migrated database with a fixed clock, from preview to stored
// transfer. A test first takes a preview, then builds the command from the version and hash in it,
// and the service has to find both still valid before it moves anything. The results are read back
// with plain SQL: lines, discounts, tickets, outbox events and the transfer record. Changes to the
// database therefore have to be made before the preview, unless the test wants the preview to be
// stale.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// The composite with one fault: when armed, every discount the transfer rewrites is stored 1 lower.
class CorruptingRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  // Changes a copy, as the caller's discount is const, and passes it on to the real repository.
  // Only fixed discounts above 0 are altered: a fixed 22 is stored as 21, while a percentage or a
  // 0 goes through as it is.
  Status UpdateOrderDiscountTransferState(const Context& ctx, const pricing::OrderDiscount& discount) override {
    pricing::OrderDiscount stored = discount;
    if (corrupt && stored.AmountKind == pricing::kAmountKindFixed && stored.AmountMinor > 0) {
      stored.AmountMinor -= 1;
      // The pins add up to the old amount and would contradict the lowered one, so they are
      // dropped with it.
      stored.PinnedAllocations.clear();
    }
    return posstore::Repository::UpdateOrderDiscountTransferState(ctx, stored);
  }
  // Off by default, so the other tests use the repository as it is. The case that arms it relies
  // on the loop to switch it off again.
  bool corrupt = false;
};


// A new database, clock, repository and service for each test, since gtest builds the fixture anew
// every time. The service works on the same database that the tests change and read with SQL.
class GuestTransferTest : public ::testing::Test {
 protected:
  // The operator gets both permissions here. The access test at the end replaces them to see the
  // transfer closed.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kLinesSeedSQL + kSyncProducerSQL +
             kGuestTransferSeedSQL);
    db_.Grant({"pos.guests.transfer", "pos.order.view"});
  }

  PreviewGuestTransferCommand PreviewOf(std::string guest = "g-1") {
    PreviewGuestTransferCommand cmd;
    // Assigns only the CommandMeta part of the command and overwrites all of it, so members that a
    // test sets itself have to follow this line.
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.SourceOrderID = "o-1";
    cmd.GuestID = std::move(guest);
    return cmd;
  }
  // Repeats what the preview said, as a client would. Two calls with the same preview and the
  // default command id give the same request, which the replay test relies on; pass another id for
  // a separate request.
  TransferGuestForPaymentCommand Execute(const GuestTransferPreview& preview, std::string command_id = "cmd-t") {
    TransferGuestForPaymentCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.SourceOrderID = preview.SourceOrderID;
    cmd.GuestID = preview.GuestID;
    cmd.ExpectedVersion = preview.SourceVersion;
    cmd.PreviewHash = preview.PreviewHash;
    return cmd;
  }
  GuestTransferPreview Preview(std::string guest = "g-1") {
    auto preview = service_->PreviewGuestTransfer(ctx_, PreviewOf(std::move(guest)));
    EXPECT_TRUE(preview) << preview.error().message();
    // A failed preview has already been reported by the EXPECT, so an empty one is returned
    // instead of reading a missing value.
    return preview ? *preview : GuestTransferPreview{};
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    // Reads one row per query in the order of insertion: with two rows, i runs from 1 to 2 and the
    // offsets are 0 and 1.
    for (int i = 1, n = static_cast<int>(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox")); i <= n; ++i) {
      types.push_back(db_.Text("SELECT command_type FROM pos_sync_outbox ORDER BY rowid LIMIT 1 OFFSET ?",
                               {std::int64_t{i - 1}}));
    }
    return types;
  }
  // A small fingerprint of what a transfer writes, compared before and after a call that must
  // write nothing. The sum of the discount amounts catches a changed amount that the row counts
  // would miss.
  std::vector<std::int64_t> Rows() {
    return {db_.Count("SELECT COUNT(*) FROM orders"), db_.Count("SELECT COUNT(*) FROM order_guest_transfers"),
            db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"),
            db_.Count("SELECT COUNT(*) FROM order_lines WHERE order_id = 'o-1'"),
            db_.Count("SELECT SUM(amount_minor) FROM order_line_discounts")};
  }

  // Members are initialised in the order they are declared, so the database and the clock must
  // stand before the repository and the service that are built from them. SetUp seeds the rows
  // only afterwards.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<CorruptingRepository> repo_ = [this] {
    std::vector<posstore::Option> stores = OrderSiteStores(db_.db());
    return std::make_shared<CorruptingRepository>(db_.db(), std::move(stores));
  }();
  std::shared_ptr<Service> service_ = NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock_},
      SiteTestSessions(clock_));
  Context ctx_ = Context::Background();
};

TEST_F(GuestTransferTest, ThePreviewExecutesIntoASettlementChildAndReplays) {
  const GuestTransferPreview preview = Preview();
  // The preview names two lines, while the transfer below moves three: l-9 and its discount d-void
  // go along as well.
  EXPECT_EQ(preview.LineIDs, (std::vector<std::string>{"l-1", "l-2"}));
  EXPECT_EQ(preview.SplitMode, "proportional");
  EXPECT_EQ(preview.SettingsRevision, 3);
  EXPECT_EQ(preview.TaxDeltaMinor, 0);
  EXPECT_FALSE(preview.SourceWillClose);

  auto result = service_->TransferGuestForPayment(ctx_, Execute(preview));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->Replayed);
  const std::string child = result->ChildOrder.ID;
  EXPECT_EQ(result->ChildOrder.Purpose, "guest_settlement");
  EXPECT_EQ(result->ChildOrder.SourceOrderID, "o-1");
  ASSERT_EQ(result->ChildOrder.Guests.size(), 1u);
  EXPECT_EQ(result->ChildOrder.Guests[0].ID, "g-1");
  // The inner select sorts the ids before they are joined, so the text can be compared as a whole.
  EXPECT_EQ(db_.Text("SELECT group_concat(id) FROM (SELECT id FROM order_lines WHERE order_id = ? ORDER BY id)",
                     {child}),
            "l-1,l-2,l-9");
  EXPECT_EQ(db_.Text("SELECT group_concat(id) FROM (SELECT id FROM order_line_discounts WHERE order_id = ? AND "
                     "scope = 'line' ORDER BY id)",
                     {child}),
            "d-soup,d-void");
  EXPECT_EQ(db_.Text("SELECT order_id FROM kitchen_tickets WHERE id = 'kt-1'"), child);
  // 400 of g-1's active lines less 40 and 360 + 100 after the line discount: the order discount of 100
  // falls 78 on the child, 22 on the source, which keeps its row re-pinned to l-3.
  EXPECT_EQ(db_.Count("SELECT amount_minor FROM order_line_discounts WHERE id = 'd-order'") +
                db_.Count("SELECT amount_minor FROM order_line_discounts WHERE order_id = ? AND scope = 'order'", {child}),
            100);
  // Looks only for the line id in the stored JSON, so the test does not depend on how the pins are
  // laid out.
  EXPECT_NE(db_.Text("SELECT pinned_allocations_json FROM order_line_discounts WHERE id = 'd-order'").find("l-3"),
            std::string::npos);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_guest_transfers WHERE command_id = 'cmd-t' AND child_order_id = ?",
                      {child}),
            1);
  // The order counts: the creation of an order comes before the transfer that refers to it.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"OrderCreated", "OrderGuestTransferred"}));
  auto transferred = nlohmann::json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderGuestTransferred'"));
  const auto& data = transferred["payload"]["data"];
  EXPECT_EQ(data["line_ids"], (std::vector<std::string>{"l-1", "l-2", "l-9"}));
  EXPECT_EQ(data["kitchen_ticket_ids"], std::vector<std::string>{"kt-1"});
  // The source stays open because g-2 still has l-3, so the event gives no reason for closing.
  EXPECT_FALSE(data.contains("close_reason"));

  // The same command again: the stored record and the orders as they are now, nothing written.
  const auto rows = Rows();
  // The command still carries the version from before the transfer, although the lines have moved
  // since. It can succeed only if the stored record is found before the version is compared.
  auto replay = service_->TransferGuestForPayment(ctx_, Execute(preview));
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(replay->Transfer.ChildOrderID, child);
  EXPECT_EQ(Rows(), rows);
  // The same command id with another hash.
  auto other = Execute(preview);
  // The hash is part of the payload, so this is a different request under a used id. Answering it
  // with the stored result would hide the difference from the caller.
  other.PreviewHash = std::string(64, 'b');
  auto conflict = service_->TransferGuestForPayment(ctx_, other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), kErrIdempotencyKeyReused)) << conflict.error().message();
}

TEST_F(GuestTransferTest, TheLastGuestLeavingClosesTheSource) {
  // The lines are given to g-1 before g-2 is deleted, so no line refers to a missing guest.
  // Nothing is then left on the source after the transfer.
  db_.Exec("UPDATE order_lines SET order_guest_id = 'g-1'; DELETE FROM order_guests WHERE id = 'g-2'");
  const GuestTransferPreview preview = Preview();
  EXPECT_TRUE(preview.SourceWillClose);
  auto result = service_->TransferGuestForPayment(ctx_, Execute(preview));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->SourceOrder.Status, "closed");
  EXPECT_EQ(result->SourceOrder.CloseReason, "all_guests_transferred");
  EXPECT_TRUE(result->Transfer.SourceClosed);
  // The source closes after the transfer is recorded, so OrderClosed comes last.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"OrderCreated", "OrderGuestTransferred", "OrderClosed"}));
  EXPECT_EQ(db_.Text("SELECT close_business_date_local FROM orders WHERE id = 'o-1'"), "2024-05-01");
}

TEST_F(GuestTransferTest, AnUnpaidPrecheckIsSupersededAndTheSourceReopens) {
  const GuestTransferPreview before = Preview();
  // An issued precheck of 500 + 50 tax = 550 with nothing paid, and the order locked with it. The
  // change raises the order version, so the first preview can no longer be used and a second one
  // is taken.
  db_.Exec("INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
           "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 500, 0, 50, 550, '{}', 't', 't');"
           "UPDATE orders SET status = 'locked' WHERE id = 'o-1'");
  const GuestTransferPreview preview = Preview();
  EXPECT_GT(preview.SourceVersion, before.SourceVersion);
  auto result = service_->TransferGuestForPayment(ctx_, Execute(preview));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Transfer.SupersededPrecheckID, "pc-1");
  EXPECT_EQ(db_.Text("SELECT status FROM prechecks WHERE id = 'pc-1'"), "superseded");
  // g-2 still has a line to order and pay for, so the source goes back from locked to open.
  EXPECT_EQ(result->SourceOrder.Status, "open");
}

// Each case takes a valid preview and then changes the command or the database, so one cause leads
// to each refusal. Besides the error, the row counts have to stay as they were.
TEST_F(GuestTransferTest, StalePreviewsPaymentsAndCorruptedWritesAreRefusedAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void(TransferGuestForPaymentCommand&)> change;  // after the preview
    const ErrorKind* kind;
    std::string text;
  };
  // Wraps a statement as a case change that leaves the command alone. The text is captured by copy
  // because the parameter is gone by the time the case runs.
  auto sql = [this](std::string text) {
    return [this, text](TransferGuestForPaymentCommand&) { db_.Exec(text); };
  };
  const std::string precheck =
      "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, snapshot, "
      "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 500, 0, 50, 550, %PAID%, '{}', 't', 't');";
  // Puts the amount in place of the 6 characters of %PAID%; 100 of the 550 makes the precheck
  // partly paid.
  auto with_paid = [&](std::string paid) {
    std::string text = precheck;
    text.replace(text.find("%PAID%"), 6, paid);
    return text;
  };
  const std::vector<Case> cases = {
      {"a version change", sql("UPDATE order_lines SET quantity = 2, total_price = 200 WHERE id = 'l-3'"),
       &kErrTransferPreviewStale, "order version changed"},
      {"a changed split setting", sql("UPDATE restaurant_delivery_settings SET split_discounts_proportionally = 0"),
       &kErrTransferPreviewStale, "preview hash changed"},
      {"63 characters", [](auto& c) { c.PreviewHash.pop_back(); }, &kErrInvalidDomainOperation, "preview_hash"},
      {"version 0", [](auto& c) { c.ExpectedVersion = 0; }, &kErrInvalidDomainOperation, "expected_version"},
      {"a partly paid precheck",
       [&](auto& c) {
         db_.Exec(with_paid("100"));
         // The insert may have made the preview stale, so the version and hash are read again.
         // Otherwise the stale check could answer before the payment check that this case is
         // about.
         c.ExpectedVersion = db_.Count("SELECT version FROM orders WHERE id = 'o-1'");
         c.PreviewHash = service_->PreviewGuestTransfer(ctx_, PreviewOf())->PreviewHash;
       },
       &kErrTransferBlockedByPayment, "active precheck is partially paid"},
      {"a recorded payment",
       [&](auto& c) {
         // The payment is refunded and its precheck cancelled, so no money is held and no precheck
         // is active. The recorded payment alone still has to block the transfer.
         db_.Exec(std::string(kSalesPointSeedSQL) + kCashSessionSeedSQL +
                  "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, "
                  "paid_total, snapshot, created_at, issued_at, closed_at) VALUES ('pc-0', 'o-1', 'cancelled', 500, "
                  "0, 50, 550, 0, '{}', 't', 't', 't');"
                  "INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, "
                  "precheck_id, method, amount, currency, status, business_date_local, created_at, updated_at) VALUES "
                  "('pay-1', 'e-pay-1', 'rest-1', 'node-1', 'cs-1', 'sh-1', 'pc-0', 'cash', 100, 'RUB', 'refunded', "
                  "'2024-05-01', 't', 't')");
         // Taken again for the same reason as in the case above, after the rows are in place.
         c.ExpectedVersion = db_.Count("SELECT version FROM orders WHERE id = 'o-1'");
         c.PreviewHash = service_->PreviewGuestTransfer(ctx_, PreviewOf())->PreviewHash;
       },
       &kErrTransferBlockedByPayment, "order has recorded payments"},
      {"a payment draft",
       sql("INSERT INTO order_payment_draft_states (order_id, drafts_json, created_at, updated_at) VALUES ('o-1', "
           "'[{\"id\":\"dr-1\",\"method\":\"cash\",\"amount\":100}]', 't', 't')"),
       &kErrTransferBlockedByPayment, "payment drafts are pending"},
      {"a corrupted persisted write", [this](auto&) { repo_->corrupt = true; }, &kErrDomainInvariantViolation,
       "persisted guest transfer differs from preview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new preview per case, because earlier cases leave traces such as the new total of l-3 and
    // a higher version. The command id is the case's own, so no case can be taken for a replay of
    // another.
    TransferGuestForPaymentCommand cmd = Execute(Preview(), "cmd-" + c.name);
    c.change(cmd);
    // Counted after the change, since the change itself may insert rows, and before the call whose
    // writes must not remain.
    const auto rows = Rows();
    auto refused = service_->TransferGuestForPayment(ctx_, cmd);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), *c.kind)) << refused.error().message();
    EXPECT_NE(refused.error().message().find(c.text), std::string::npos) << refused.error().message();
    // This matters most for the corrupted write, which is noticed only after the rows have been
    // written: equal counts show that the transaction was rolled back.
    EXPECT_EQ(Rows(), rows);
    repo_->corrupt = false;
    // Payments go first because they refer to prechecks. The split setting is put back so that the
    // next case starts from the proportional split.
    db_.Exec("DELETE FROM payments; DELETE FROM prechecks; DELETE FROM order_payment_draft_states;"
             "UPDATE restaurant_delivery_settings SET split_discounts_proportionally = 1");
  }
  // An upper-case hash with blanks around it is the same hash.
  const GuestTransferPreview preview = Preview();
  TransferGuestForPaymentCommand upper = Execute(preview, "cmd-upper");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values;
  // digits stay as they are.
  for (char& ch : upper.PreviewHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.PreviewHash = "  " + upper.PreviewHash + " ";
  // It also shows that the eight refusals before it left the order fit for a transfer.
  EXPECT_TRUE(service_->TransferGuestForPayment(ctx_, upper));
}

// The order read tells the operator whether the transfer is open to them.
TEST_F(GuestTransferTest, TheAccessFlagFollowsThePermissionAndTheSource) {
  auto read = service_->GetOrderAsOperator(ctx_, "o-1", SiteTestOperator());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->GuestTransferAllowed, true);
  // The permission is still granted here, so the closed source alone turns the flag off.
  db_.Exec("UPDATE orders SET status = 'closed', closed_at = 't' WHERE id = 'o-1'");
  EXPECT_EQ(service_->GetOrderAsOperator(ctx_, "o-1", SiteTestOperator())->GuestTransferAllowed, false);
  // Reopened first, so that the missing permission is the only thing left to turn the flag off.
  db_.Exec("UPDATE orders SET status = 'open', closed_at = NULL WHERE id = 'o-1'");
  // Grant replaces the earlier set instead of adding to it, which takes the transfer permission
  // away while the order can still be read.
  db_.Grant({"pos.order.view"});
  EXPECT_EQ(service_->GetOrderAsOperator(ctx_, "o-1", SiteTestOperator())->GuestTransferAllowed, false);
}

}  // namespace norva::order::app::guest_transfer_test
