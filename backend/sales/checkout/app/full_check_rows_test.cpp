// Every row one whole check writes, compared with the rows recorded for it in full_check_rows.inc: the
// order opened and its lines added through the order service (a soup with two modifiers whose menu names hold
// non-ASCII text, markup characters, quotes, a backslash, a control character and DEL, and a tea),
// the precheck issued, a card payment of 400 and the closing cash payment of the rest, on a fixed
// clock and sequential ids. The outbox rows and local events (envelope and payload text, hashes), the
// precheck's and the check's snapshots and every other row the check touches must stay byte for byte
// whatever writes them. NORVA_WRITE_FULL_CHECK_ROWS=<file> writes the rows found, in the form of that
// file, to <file>.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "backend/sales/order/app/service.h"
#include "testing/table_rows.h"

namespace norva::checkout::full_check_rows_test {

using namespace testkit;

const Time kNow = ParseRFC3339("2024-05-01T10:00:00.125Z").value();

// The tables a check writes, each dumped whole in rowid order.
constexpr const char* kTables[] = {
    "orders",         "order_guests",      "order_lines",           "order_line_modifiers",  "kitchen_tickets",
    "prechecks",      "precheck_lines",    "precheck_line_modifiers", "precheck_discounts",  "precheck_surcharges",
    "precheck_taxes", "checks",            "payments",              "payment_attempts",      "payment_evidence",
    "order_payment_draft_states", "cash_drawer_events", "print_jobs", "print_job_targets", "pos_sync_outbox",
    "local_event_log", "edge_sync_producer"};

// Menu names the writers must carry through exactly.
constexpr char kAwkwardNamesSQL[] =
    "UPDATE menu_items SET name = 'Суп \"дня\" <b>&amp; \\ ' || char(9) || char(127) || ' 🍲' WHERE id = 'mi-soup';"
    "UPDATE modifier_options SET name = 'Big <XL> & \"wide\"' WHERE id = 'mo-big';"
    "UPDATE modifier_options SET name = 'Хлеб' || char(1) WHERE id = 'mo-bread';";

std::string RowsOfOneCheck() {
  MigratedDb db;
  db.SeedPairedSite();
  db.Exec(kSyncProducerSQL);
  db.Exec(test_site::SiteSeedSQL());
  db.Exec(kAwkwardNamesSQL);
  // The order is opened through the order service, with its menu and tax context frozen.
  db.Exec("DELETE FROM order_guests WHERE order_id = 'o-1'; DELETE FROM orders WHERE id = 'o-1';");
  db.Exec(GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.view", "pos.precheck.view", "pos.precheck.issue",
                    "pos.payment.cash", "pos.payment.card.manual"}));
  auto clock = std::make_shared<clock::FixedClock>(kNow);
  auto ids = std::make_shared<idgen::SequenceGenerator>();
  auto tx = std::make_shared<sqlite::TxManager>(db.db());
  auto repo = posstore::NewRepository(db.db(), test_site::Slots(db.db()));
  auto s = test_site::NewServices(db.db(), repo, clock, tx, ids);
  auto orders = order::app::NewService({repo, tx, ids, clock}, SiteTestSessions(clock));
  const Context ctx = Context::Background();

  order::app::CreateOrderCommand open;
  static_cast<shared::CommandMeta&>(open) = SiteTestOperator();
  open.CommandID = "cmd-open";
  open.TableID = "tab-1";
  open.GuestCount = 2;
  auto opened = orders->CreateOrder(ctx, open);
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().message();
    return "";
  }
  const std::string order_id = opened->ID;

  auto add = [&](std::string command_id, std::string item, std::int64_t quantity,
                 std::vector<order::SelectedModifierCommand> modifiers) {
    order::app::AddOrderLineCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.OrderID = order_id;
    cmd.MenuItemID = std::move(item);
    cmd.Quantity = quantity;
    cmd.SelectedModifiers = std::move(modifiers);
    auto line = orders->AddOrderLine(ctx, cmd);
    if (!line) ADD_FAILURE() << cmd.CommandID << ": " << line.error().message();
  };
  add("cmd-soup", "mi-soup", 2, {{"mg-size", "mo-big", 1}, {"mg-size", "mo-bread", 1}});
  add("cmd-tea", "mi-tea", 3, {});

  precheck::IssuePrecheckCommand issue;
  static_cast<shared::CommandMeta&>(issue) = SiteTestOperator();
  issue.CommandID = "cmd-precheck";
  issue.OrderID = order_id;
  auto p = s.Prechecks->IssuePrecheck(ctx, issue);
  if (!p) {
    ADD_FAILURE() << "precheck: " << p.error().message();
    return "";
  }
  auto pay = [&](std::string command_id, std::string method, std::int64_t amount) {
    app::CapturePaymentCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.PrecheckID = p->ID;
    cmd.Method = std::move(method);
    cmd.Amount = amount;
    cmd.Currency = "RUB";
    auto paid = s.Checks->CapturePayment(ctx, cmd);
    if (!paid) ADD_FAILURE() << cmd.CommandID << ": " << paid.error().message();
  };
  pay("cmd-card", "card", 400);
  pay("cmd-cash", "cash", p->Total - 400);
  return DumpTables(db, kTables);
}

// The rows of the check as written before the JSON writers were gathered in one place.
constexpr std::string_view kRecorded =
#include "backend/sales/checkout/app/full_check_rows.inc"
    ;

TEST(FullCheckRows, EveryWrittenRowIsAsRecorded) {
  const std::string found = RowsOfOneCheck();
  ExpectRowsAsRecorded(kRecorded, found, "NORVA_WRITE_FULL_CHECK_ROWS", "full_check_rows_test.cpp");
  if (::testing::Test::HasFatalFailure()) return;
  // The check closed, and its events carried the awkward names.
  EXPECT_NE(found.find("checks rowid=1"), std::string::npos);
  EXPECT_NE(found.find("Суп"), std::string::npos);
  EXPECT_NE(found.find(R"(\\u003cb\\u003e\\u0026amp;)"), std::string::npos);
}

}  // namespace norva::checkout::full_check_rows_test
