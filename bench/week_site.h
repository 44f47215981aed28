#pragma once
// A restaurant after a week of trade, for measurements of the back-end on data of a real size and for a
// demonstration database: the paired site of bench_site.h (rest-1, node-1, operator emp-1 with PIN
// 4821) whose role holds the permissions of selling, the hall section sec-1 with the bar table tab-bar
// of the sales point sp-1 and tables wt-1 .. wt-<tables>, the open shift sh-1 and cash session
// cs-1, a menu of `items` dishes ("mi-<n>", three modifier groups of five options each), the closed
// checks of a week (each an order of two lines, a precheck, a card payment and the closing cash
// payment) and the open orders, one per table, each with its lines. The orders, lines and checks are
// made by the order and checkout services themselves, on a clock that walks through the week, so
// their frozen menus, events and outbox rows are the ones the back-end writes.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "bench/bench_site.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::bench {

struct WeekSiteShape {
  int items = 300;
  int closed_checks = 631;
  int open_orders = 50;
  int lines_per_open_order = 6;
  // Tables wt-1 .. wt-<tables> of sec-1; the open orders take the first ones (at least as many tables).
  int tables = 50;
};

// The permissions of a waiter who sells: the floor, orders and their lines, prechecks, payments, checks.
inline std::string SellingGrantSQL() {
  return testkit::GrantSQL({"pos.floor.view", "pos.order.view", "pos.order.create", "pos.order.add_line",
                            "pos.order.change_quantity", "pos.order.void_line", "pos.order.close", "pos.pricing.view",
                            "pos.precheck.view", "pos.precheck.issue", "pos.precheck.reprint",
                            "pos.precheck.cancel.request", "pos.payment.cash", "pos.payment.card.manual",
                            "pos.payment.other", "pos.check.view", "pos.check.reprint"}) +
         ";";
}

// The table of the n-th open order (from 1).
inline std::string WeekSiteTable(int n) { return "wt-" + std::to_string(n); }

// The rows the services build on: everything of the site except the menu, the orders and the checks.
inline std::string WeekSiteSQL(const WeekSiteShape& shape) {
  using namespace order::store_test_seed;
  std::string sql = std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                    testkit::kDiningSeedSQL + kSyncStateSeedSQL + kSalesPointSeedSQL + kCashSessionSeedSQL +
                    SellingGrantSQL() + kBenchFloorPlansSQL + "UPDATE employees SET pin_hash = '" +
                    testkit::TestPINHash(kBenchPIN) + "';";
  for (int n = 1; n <= std::max(shape.tables, shape.open_orders); ++n) {
    sql += "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) VALUES ('" +
           WeekSiteTable(n) + "', 'rest-1', 'sec-1', 'W" + std::to_string(n) +
           "', 4, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";
  }
  return sql;
}

namespace week_site {

// One unit of the item with the first option of its first modifier group (groups are taken in turn
// from a pool of 30, as the menu seed links them).
inline order::app::AddOrderLineCommand LineOf(const std::string& order_id, int item, int option) {
  order::app::AddOrderLineCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.OrderID = order_id;
  cmd.MenuItemID = "mi-" + std::to_string(item);
  cmd.Quantity = 1;
  const std::string group = "g-" + std::to_string(item % 30);
  cmd.SelectedModifiers = {{group, group + "-o-" + std::to_string(option % 5), 1}};
  return cmd;
}

inline Result<std::string> Open(const Context& ctx, order::app::Service& orders, const std::string& table_id) {
  order::app::CreateOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.TableID = table_id;
  cmd.GuestCount = 2;
  NORVA_TRY(order::Order order, orders.CreateOrder(ctx, cmd));
  return order.ID;
}

inline checkout::app::CapturePaymentCommand Capture(const std::string& precheck_id, const char* method,
                                                    std::int64_t amount) {
  checkout::app::CapturePaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.PrecheckID = precheck_id;
  cmd.Method = method;
  cmd.Amount = amount;
  cmd.Currency = "RUB";
  return cmd;
}

}  // namespace week_site

// Seeds the week into a migrated database that holds nothing of the site yet (no back-end running on
// it). The closed checks are spread over the seven days before the open orders, at the bar table.
inline Status SeedWeekSite(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, const WeekSiteShape& shape) {
  using namespace week_site;
  NORVA_TRY_VOID(db->ExecContext(ctx, WeekSiteSQL(shape)));
  NORVA_TRY_VOID(menu::store::seed::SeedMenu(
      ctx, db, {.items = shape.items, .groups_per_item = 3, .group_pool = 30, .options_per_group = 5}));
  const Time week_start = ParseRFC3339("2024-05-01T10:00:00Z").value();
  auto clock = std::make_shared<clock::FixedClock>(week_start);
  auto repo = posstore::NewRepository(db, checkout::test_site::Slots(db));
  auto tx = std::make_shared<sqlite::TxManager>(db);
  auto ids = std::make_shared<idgen::UUIDGenerator>();
  auto orders = order::app::NewService({repo, tx, ids, clock}, testkit::SiteTestSessions(clock));
  auto checks = checkout::test_site::NewServices(db, repo, clock, tx, ids);
  const auto step = std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 7)) /
                    std::max(1, shape.closed_checks);
  for (int i = 0; i < shape.closed_checks; ++i) {
    clock->Set(week_start + step * i);
    NORVA_TRY(std::string order_id, Open(ctx, *orders, "tab-bar"));
    for (int k = 0; k < 2; ++k) {
      NORVA_TRY_VOID(orders->AddOrderLine(ctx, LineOf(order_id, (7 * i + 13 * k) % shape.items, i + k)));
    }
    checkout::precheck::IssuePrecheckCommand issue;
    static_cast<shared::CommandMeta&>(issue) = testkit::SiteTestOperator();
    issue.OrderID = order_id;
    NORVA_TRY(auto precheck, checks.Prechecks->IssuePrecheck(ctx, issue));
    const std::int64_t card = precheck.Total / 2;
    NORVA_TRY_VOID(checks.Checks->CapturePayment(ctx, Capture(precheck.ID, "card", card)));
    NORVA_TRY_VOID(checks.Checks->CapturePayment(ctx, Capture(precheck.ID, "cash", precheck.Total - card)));
  }
  clock->Set(week_start + std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 7)));
  for (int n = 1; n <= shape.open_orders; ++n) {
    clock->Advance(std::chrono::duration_cast<Duration>(std::chrono::seconds(30)));
    NORVA_TRY(std::string order_id, Open(ctx, *orders, WeekSiteTable(n)));
    for (int k = 0; k < shape.lines_per_open_order; ++k) {
      NORVA_TRY_VOID(orders->AddOrderLine(ctx, LineOf(order_id, (11 * n + 17 * k) % shape.items, n + k)));
    }
  }
  return Ok();
}

}  // namespace norva::bench
