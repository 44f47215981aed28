// Manual delivery orders and the operators' worklist on a migrated file database.
//
// BM_ListWorklist/closed/search: ListWorklistAsOperator with limit 30 over 500 open manual fulfilments
// beside 1,000 or 10,000 closed fulfilments and as many closed intakes of earlier days, without a
// filter (search 0) and with a search text (search 1). The closed rows lie outside the business-day
// window, so keyset paging on the named indexes keeps the page's cost flat. Counters: statements,
// time at 10,000 as a multiple of 1,000's (the bound is 2), and the page's per-row pricing
// (pricing_ms, the 30 calculations of the orders without a check, measured apart).
//
// BM_WorklistRevision/events: the change marker over 1,000 and 100,000 fulfilment events: one
// statement either way. Counters: statements and the time against 1,000's.
//
// BM_ManualChange/children: RecordManualChange of a manual order closed by its guest transfer with
// 0, 50 and 200 further settlement children, each in its own transaction. Counters: event_bytes, the
// time per change and, at 200, the time as a multiple of 50's (the bound is 5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/manual_order_fixture.h"
#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"

namespace norva::bench {

namespace delivery_manual_bench {

namespace fx = delivery::testing;
using namespace std::chrono_literals;

// The database is declared first and so destroyed last, after everything that was built over it.
// The transaction manager is kept because BM_ManualChange opens its own transactions, and the
// CommandMeta serves as a template that commands copy before setting their own fields.
struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<tx::Manager> tx;
  std::shared_ptr<composition::Deps> deps;
  shared::CommandMeta op;
};

std::unique_ptr<Site> NewSite() {
  auto site = std::make_unique<Site>();
  site->db.Exec(fx::ManualSiteSQL());
  std::vector<posstore::Option> stores = order::app::OrderSiteStores(site->db.db());
  stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(site->db.db())));
  site->repo = std::make_shared<posstore::Repository>(site->db.db(), stores);
  site->tx = std::make_shared<sqlite::TxManager>(site->db.db());
  site->deps = composition::Build(site->repo, site->tx, std::make_shared<idgen::UUIDGenerator>(),
                                  std::make_shared<clock::SystemClock>(), {});
  // Has to follow composition::Build, because the epoch belongs to the Auth service created there
  // and cannot be part of the seed SQL. With no WHERE clause it ties each seeded session to this
  // process and marks it as just seen.
  site->db.Exec("UPDATE auth_sessions SET process_epoch = ?, last_seen_at = ?",
                {site->deps->Auth->RuntimeSessionEpoch(), FormatRFC3339(std::chrono::system_clock::now())});
  site->op = testkit::SiteTestOperator();
  site->op.NodeDeviceID = fx::kNodeID;
  return site;
}

// One real manual order, then copies of its order and fulfilment: open ones now, closed ones (and
// rejected intakes) spread over the days before.
void SeedWorklist(Site& site, int open, int closed) {
  // If the creation fails, nothing is copied and the function returns without a word; the check
  // for 30 rows in BM_ListWorklist is what reports it.
  auto created = site.deps->Delivery->CreateManualDeliveryOrderAsOperator(
      Context::Background(), fx::ManualOrderCommand("bench-create", "delivery", 2));
  if (!created) return;
  const std::string id = created->Order.ID;
  // The recursive n counts 1, 2, 3 up to the first parameter, and the cross join with the one
  // matching order yields a copy per number. The suffix parameter keeps the ids apart: "-o" turns
  // order X into X-o1, X-o2 and so on. visit_id is built like the new id, so each copy has a visit
  // of its own. Only the orders row is copied, not its lines.
  const std::string copies =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, opened_at, "
      "created_at, updated_at, fulfillment_mode, purpose, currency_code, visit_id, menu_context_json, "
      "tax_context_json) SELECT o.id || ? || i, o.edge_order_id || ? || i, o.restaurant_id, o.device_id, ?, '', 1, "
      "o.opened_at, o.created_at, o.updated_at, o.fulfillment_mode, o.purpose, o.currency_code, o.id || ? || i, "
      "o.menu_context_json, o.tax_context_json FROM orders o, n WHERE o.id = ?;";
  // order_id is built with the same suffix and number as in the orders copy, so each fulfilment
  // lands on its own copied order. The sign and factor parameters form the date modifier: "+" and
  // 0 give '+0 days' and leave ready_at on its day, while "-" and 1 move it back by 1 to 300 days,
  // for example 2 days for i = 1 and 1 day for i = 300.
  const std::string fulfilments =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO fulfillments (id, order_id, restaurant_id, delivery_order_id, origin, mode, state, version, "
      "ready_at, release_at, preparation_minutes, config_revision, schedule_snapshot_json, recipient_snapshot_json, "
      "accepted_actor, accepted_employee_id, accepted_at, released_at, created_at, updated_at) "
      "SELECT f.id || ? || i, f.order_id || ? || i, f.restaurant_id, NULL, f.origin, f.mode, ?, f.version, "
      "strftime('%Y-%m-%dT%H:%M:%S.000000000Z', f.ready_at, ? || (? * (1 + i % 300)) || ' days'), f.release_at, "
      "f.preparation_minutes, f.config_revision, f.schedule_snapshot_json, f.recipient_snapshot_json, "
      "f.accepted_actor, f.accepted_employee_id, f.accepted_at, f.accepted_at, f.created_at, f.updated_at "
      "FROM fulfillments f, n WHERE f.order_id = ?;";
  // Values bind by position, so their order must follow the question marks in the SQL above. The
  // orders go in before the fulfilments that refer to them, and the open and closed sets need
  // different suffixes or their ids would collide.
  site.db.Exec(copies, {open, "-o", "-o", "open", "-o", id});
  site.db.Exec(fulfilments, {open, "-o", "-o", "scheduled", "+", 0, id});
  site.db.Exec(copies, {closed, "-c", "-c", "closed", "-c", id});
  site.db.Exec(fulfilments, {closed, "-c", "-c", "completed", "-", 1, id});
  // These rows have no order behind them: ids run do-1, do-2 and on, and ready_at counts back from
  // the current time by the same 1 to 300 days as the closed fulfilments. With 10,000 rows that is
  // about 33 a day.
  site.db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
      "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, decided_actor, "
      "reason_code, received_at, decided_at, updated_at) SELECT 'do-' || i, 'cmd-do-' || i, ?, ?, ?, 'delivery', "
      "strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 'now', '-' || (1 + i % 300) || ' days'), "
      "'{\"recipient\":{\"display_name\":\"Guest\",\"contacts\":[]},\"lines\":[]}', 'rejected', 2, 1, 0, 'system', "
      "'ordering_unavailable', 't', 't', 't' FROM n",
      {closed, fx::kIntegrationID, fx::kRestaurantID, std::string(64, 'a')});
  // Run after the bulk inserts so the planner's statistics describe the filled tables; gathered
  // earlier, they could lead it to other indexes than the ones being measured.
  site.db.Exec("ANALYZE");
}

struct Figures {
  double seconds = 0;
  int statements = 0;
};
// Survives from one benchmark call to the next, which lets the larger run divide by the smaller
// one. The bool search becomes 0 or 1 in the key.
std::map<std::pair<int, int>, Figures>& Lists() {
  static std::map<std::pair<int, int>, Figures> figures;
  return figures;
}

void BM_ListWorklist(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  const int closed = static_cast<int>(state.range(0));
  const bool search = state.range(1) != 0;
  auto site = NewSite();
  SeedWorklist(*site, 500, closed);
  const Context ctx = Context::Background();
  // Created once the seeding is over, and reset before each listing, so the reported number
  // belongs to the last page alone.
  menu::store::seed::StatementCounter counter(*site->db.db());
  double seconds = 0;
  int rounds = 0, statements = 0;
  for (auto _ : state) {
    counter.Reset();
    const auto start = std::chrono::steady_clock::now();
    // The copies carry the recipient snapshot of the one real order, so a name that matches it
    // matches the copies as well and the search can also fill a page of 30.
    auto page = site->deps->Delivery->ListWorklistAsOperator(
        ctx, site->op, delivery::WorklistQuery{.Query = search ? "Анна" : "", .Limit = 30});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
    statements = counter.count();
    // A short page would do less work and look faster, so it counts as an error rather than as a
    // result.
    if (!page || page->Items.size() != 30) state.SkipWithError("the page is not full");
  }
  // The page's per-row pricing on its own: the 30 calculations of orders without a check.
  auto page = site->deps->Delivery->ListWorklistAsOperator(ctx, site->op, delivery::WorklistQuery{.Limit = 30});
  // The clock starts after the extra listing, so pricing_ms holds only the pricing calls: the sum
  // for the whole page, not a mean per row. That listing has no search text even when the measured
  // ones do.
  const auto priced = std::chrono::steady_clock::now();
  if (page) {
    for (const auto& item : page->Items) (void)site->deps->Pricing->CalculateOrderPricing(ctx, item.OrderID);
  }
  state.counters["pricing_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - priced).count();
  seconds /= std::max(rounds, 1);
  Lists()[{closed, search}] = {seconds, statements};
  state.counters["statements"] = statements;
  // Compares only runs with the same search value, and only if the run with 1,000 closed rows came
  // first; when a filter selects the 10,000 case alone, the counter is missing. As an example, 3
  // ms against 2 ms gives 1.5.
  if (closed == 10000 && Lists().contains({1000, search})) {
    state.counters["vs_1000_closed"] = seconds / Lists()[{1000, search}].seconds;
  }
}
BENCHMARK(BM_ListWorklist)->Args({1000, 0})->Args({10000, 0})->Args({1000, 1})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

std::map<int, double>& Revisions() {
  static std::map<int, double> figures;
  return figures;
}

void BM_WorklistRevision(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  const int events = static_cast<int>(state.range(0));
  auto site = NewSite();
  auto created = site->deps->Delivery->CreateManualDeliveryOrderAsOperator(
      Context::Background(), fx::ManualOrderCommand("bench-rev", "pickup", 0));
  if (!created) {
    state.SkipWithError("no order");
    return;
  }
  // Numbering starts at 2 and leaves version 1 free, so an argument of 1000 adds 999 rows with
  // versions 2 to 1000. They all belong to the one fulfilment just created, and i in the id and
  // the command id keeps the rows distinct.
  site->db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO fulfillment_events (id, fulfillment_id, command_id, action, from_state, to_state, version, "
      "actor_type, occurred_at) SELECT 'ev-' || i, ?, 'cmd-ev-' || i, 'mark_ready', 'preparing', 'preparing', i, "
      "'system', '2026-01-01T00:00:00.000000000Z' FROM n",
      {events, created->Fulfillment.ID});
  const Context ctx = Context::Background();
  menu::store::seed::StatementCounter counter(*site->db.db());
  double seconds = 0;
  int rounds = 0;
  for (auto _ : state) {
    counter.Reset();
    const auto start = std::chrono::steady_clock::now();
    auto marker = site->deps->Delivery->WorklistRevision(ctx);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
    if (!marker) state.SkipWithError("no marker");
    // Read after the clock has stopped, and overwritten each round, so the last round's count is
    // the one reported.
    state.counters["statements"] = counter.count();
  }
  seconds /= std::max(rounds, 1);
  Revisions()[events] = seconds;
  if (events == 100000 && Revisions().contains(1000)) state.counters["vs_1000_events"] = seconds / Revisions()[1000];
}
BENCHMARK(BM_WorklistRevision)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::map<int, double>& Changes() {
  static std::map<int, double> figures;
  return figures;
}

void BM_ManualChange(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  const int children = static_cast<int>(state.range(0));
  auto site = NewSite();
  const Context ctx = Context::Background();
  auto created = site->deps->Delivery->CreateManualDeliveryOrderAsOperator(
      ctx, fx::ManualOrderCommand("bench-change", "pickup", 1));
  if (!created) {
    state.SkipWithError("no order");
    return;
  }
  order::app::PreviewGuestTransferCommand preview_cmd;
  // Assigns only the CommandMeta base of the command and leaves its own fields alone. It must come
  // before CommandID is set on the transfer further down, or the copy would overwrite that id.
  static_cast<shared::CommandMeta&>(preview_cmd) = site->op;
  preview_cmd.SourceOrderID = created->Order.ID;
  preview_cmd.GuestID = created->Order.Guests.at(0).ID;
  auto preview = site->deps->Orders->PreviewGuestTransfer(ctx, preview_cmd);
  order::app::TransferGuestForPaymentCommand transfer;
  static_cast<shared::CommandMeta&>(transfer) = site->op;
  transfer.CommandID = "bench-transfer";
  transfer.SourceOrderID = created->Order.ID;
  transfer.GuestID = preview_cmd.GuestID;
  // The preview has to run first: the transfer hands back the source version and hash it returned,
  // which ties the transfer to the state that was previewed.
  transfer.ExpectedVersion = preview ? preview->SourceVersion : 0;
  transfer.PreviewHash = preview ? preview->PreviewHash : "";
  auto moved = site->deps->Orders->TransferGuestForPayment(ctx, transfer);
  if (!moved) {
    state.SkipWithError("no transfer");
    return;
  }
  const std::string child = moved->ChildOrder.ID;
  // The further children: copies of the real one with transfers of their own.
  site->db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, opened_at, "
      "created_at, updated_at, fulfillment_mode, purpose, source_order_id, currency_code, visit_id, "
      "menu_context_json, tax_context_json) SELECT o.id || '-' || i, o.edge_order_id || '-' || i, o.restaurant_id, "
      "o.device_id, o.status, '', 1, o.opened_at, o.created_at, o.updated_at, o.fulfillment_mode, o.purpose, "
      "o.source_order_id, o.currency_code, o.id || '-' || i, o.menu_context_json, o.tax_context_json "
      "FROM orders o, n WHERE o.id = ?;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, category_id, tag_id, name, quantity, "
      "unit_price, total_price, currency_code, tax_profile_id, course, comment, status, created_at, updated_at, "
      "product_revision, modifier_snapshot_json, tax_snapshot_json, order_guest_id) "
      "SELECT l.id || '-' || i, l.order_id || '-' || i, l.menu_item_id, l.catalog_item_id, l.category_id, l.tag_id, "
      "l.name, l.quantity, l.unit_price, l.total_price, l.currency_code, l.tax_profile_id, l.course, l.comment, "
      "l.status, l.created_at, l.updated_at, l.product_revision, l.modifier_snapshot_json, l.tax_snapshot_json, NULL "
      "FROM order_lines l, n WHERE l.order_id = ?;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO order_guest_transfers (command_id, restaurant_id, source_order_id, child_order_id, guest_id, "
      "payload_hash, preview_hash, source_version, split_mode, settings_revision, tax_delta_minor, source_closed, "
      "allocation_snapshot, actor_employee_id, created_at) SELECT t.command_id || '-' || i, t.restaurant_id, "
      "t.source_order_id, t.child_order_id || '-' || i, t.guest_id, t.payload_hash, t.preview_hash, t.source_version, "
      "t.split_mode, t.settings_revision, t.tax_delta_minor, 0, t.allocation_snapshot, t.actor_employee_id, "
      "t.created_at FROM order_guest_transfers t, n WHERE t.child_order_id = ?",
      {children, child, children, child, children, child});
  // Loaded after the children exist and once for all rounds, so hydration stays out of the
  // measured time and each round records the same order.
  auto source = site->deps->Orders->HydrateOrder(ctx, created->Order.ID);
  if (!source) {
    state.SkipWithError("no source");
    return;
  }
  double seconds = 0;
  int rounds = 0;
  for (auto _ : state) {
    shared::CommandMeta meta = site->op;
    // A command id of its own for each round, bench-change-0, bench-change-1 and on, so that no
    // round repeats the command of an earlier one.
    meta.CommandID = "bench-change-" + std::to_string(rounds);
    const auto start = std::chrono::steady_clock::now();
    // RecordManualChange gets the transaction's context c, not ctx, so its writes belong to this
    // transaction. The measured time therefore includes opening and committing it.
    Status s = site->tx->WithinTx(ctx, [&](const Context& c) {
      return site->deps->ManualProjections->RecordManualChange(c, *source, meta, std::chrono::system_clock::now());
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  // The log keeps an event from each round; the highest producer_sequence picks the newest one,
  // whose payload shows how the event's size follows the number of children.
  state.counters["event_bytes"] = static_cast<double>(site->db.Count(
      "SELECT length(payload_json) FROM local_event_log WHERE event_type = 'DeliveryManualChanged' "
      "ORDER BY producer_sequence DESC LIMIT 1"));
  seconds /= std::max(rounds, 1);
  Changes()[children] = seconds;
  // Needs the run with 50 children to have stored its figure, so Arg(50) has to stay ahead of
  // Arg(200). For example, 2 ms at 50 and 6 ms at 200 give 3.
  if (children == 200 && Changes().contains(50)) state.counters["vs_50_children"] = seconds / Changes()[50];
}
BENCHMARK(BM_ManualChange)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace delivery_manual_bench

}  // namespace norva::bench
