// Every row a guest transfer writes, compared whole with the rows recorded for the same transfers in
// guest_transfer_rows.inc: the transfer's store operations may change how they write, never
// what. Three transfers on a fixed clock and ids: the order of ten lines whose source keeps its two
// order discounts, under a service charge and two taxes; a proportional split of a locked order with an
// unpaid precheck, line discounts (one of a voided line), a modifier and a kitchen ticket; and the last
// guest leaving, which closes the source. NORVA_WRITE_TRANSFER_ROWS=<file> writes the rows found, in the
// form of that file, to <file>.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/table_rows.h"

namespace norva::order::store::guest_transfer_rows_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace order::guest_test_site;

const Time kNow = ParseRFC3339("2024-05-01T10:00:00.25Z").value();

// The tables a transfer writes, each dumped whole in rowid order.
constexpr const char* kTables[] = {"orders",           "order_guests",          "order_lines",
                                   "order_line_modifiers", "order_line_discounts", "order_surcharges",
                                   "kitchen_tickets",  "order_guest_transfers", "prechecks",
                                   "pos_sync_outbox",  "local_event_log",       "edge_sync_producer"};

struct Transfer {
  std::string name;
  std::string seed;  // on top of the site, menu and order seeds
  std::string guest;
};

// The ten lines of o-1 (odd ones of g-2, who moves), two order discounts the source keeps (no
// delivery settings), a service charge and a second tax rule.
std::string KeptSeed() {
  std::string sql =
      "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, priority, active, "
      "created_at, updated_at) VALUES ('tr-city', 'tp-vat', 'City 2', 'percentage', 'exclusive', 200, 2, 1, 't', "
      "'t');"
      "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
      "VALUES ('g-2', 'o-1', 2, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');";
  for (int i = 0; i < 10; ++i) {
    const int quantity = 1 + i % 3;
    sql += "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
           "total_price, currency_code, tax_profile_id, status, created_at, updated_at, order_guest_id) VALUES ('l-" +
           std::to_string(10 + i) + "', 'o-1', 'mi-tea', 'ci-tea', 'Tea', " + std::to_string(quantity) + ", 200, " +
           std::to_string(quantity * 200) + ", 'RUB', 'tp-vat', 'active', '2024-05-01T09:31:0" +
           std::to_string(i % 3) + (i % 2 == 0 ? ".5Z'" : "Z'") + ", '2024-05-01T09:31:00Z', '" +
           (i % 2 == 1 ? "g-2" : "g-1") + "');";
  }
  sql += "INSERT INTO order_line_discounts (id, order_id, scope, application_index, amount_kind, amount_minor, "
         "value_basis_points, created_at) VALUES "
         "('d-1', 'o-1', 'order', 1, 'percentage', 0, 1000, '2024-05-01T09:40:00Z'),"
         "('d-2', 'o-1', 'order', 2, 'fixed', 150, 0, '2024-05-01T09:40:00Z');"
         "INSERT INTO order_surcharges (id, order_id, kind, application_index, amount_kind, value_basis_points, "
         "created_at) VALUES ('s-1', 'o-1', 'service_charge', 3, 'percentage', 1000, '2024-05-01T09:40:00Z');";
  return sql;
}

// GuestTransferTest's order: proportional splitting, line discounts of g-1's soup and voided tea, a
// kitchen ticket; here also a modifier on the soup, a service charge, an unpaid precheck and the
// order locked.
constexpr char kProportionalExtrasSQL[] =
    "INSERT INTO order_surcharges (id, order_id, kind, application_index, amount_kind, value_basis_points, "
    "created_at) VALUES ('s-svc', 'o-1', 'service_charge', 3, 'percentage', 500, '2024-05-01T09:40:03Z');"
    "INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, quantity, "
    "unit_price, total_price) VALUES ('m-1', 'l-1', 'mg-size', 'mo-bread', 'Bread', 1, 0, 0);"
    "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
    "created_at, issued_at) VALUES ('pc-1', 'o-1', 'issued', 500, 0, 50, 550, '{}', 't', 't');"
    "UPDATE orders SET status = 'locked' WHERE id = 'o-1';";
const std::string kProportionalSeedSQL = std::string(kGuestTransferSeedSQL) + kProportionalExtrasSQL;

const std::vector<Transfer>& Transfers() {
  static const std::vector<Transfer> transfers = {
      {"kept", KeptSeed(), "g-2"},
      {"proportional", std::string(kLinesSeedSQL) + kProportionalSeedSQL, "g-1"},
      {"closes",
       std::string(kLinesSeedSQL) + kProportionalSeedSQL +
           "DELETE FROM prechecks; UPDATE order_lines SET order_guest_id = 'g-1'; DELETE FROM order_guests WHERE id "
           "= 'g-2';",
       "g-1"},
  };
  return transfers;
}

// The rows after the transfer, under a heading naming it.
std::string RowsAfter(const Transfer& transfer) {
  MigratedDb db;
  db.SeedSite();
  db.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kSyncProducerSQL + transfer.seed);
  db.Grant({"pos.guests.transfer", "pos.order.view"});
  auto clock = std::make_shared<clock::FixedClock>(kNow);
  auto repo = std::make_shared<posstore::Repository>(db.db(), app::OrderSiteStores(db.db()));
  auto service = app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(db.db()), std::make_shared<idgen::SequenceGenerator>(), clock},
      SiteTestSessions(clock));
  const Context ctx = Context::Background();
  app::PreviewGuestTransferCommand preview_cmd;
  static_cast<shared::CommandMeta&>(preview_cmd) = SiteTestOperator();
  preview_cmd.SourceOrderID = "o-1";
  preview_cmd.GuestID = transfer.guest;
  auto preview = service->PreviewGuestTransfer(ctx, preview_cmd);
  if (!preview) {
    ADD_FAILURE() << transfer.name << ": " << preview.error().message();
    return "";
  }
  app::TransferGuestForPaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
  cmd.CommandID = "cmd-" + transfer.name;
  cmd.SourceOrderID = "o-1";
  cmd.GuestID = transfer.guest;
  cmd.ExpectedVersion = preview->SourceVersion;
  cmd.PreviewHash = preview->PreviewHash;
  auto result = service->TransferGuestForPayment(ctx, cmd);
  if (!result) {
    ADD_FAILURE() << transfer.name << ": " << result.error().message();
    return "";
  }
  return "== " + transfer.name + "\n" + DumpTables(db, kTables);
}

// The rows of the three transfers as the store wrote them before its writes were made cheaper.
constexpr std::string_view kRecorded =
#include "backend/sales/order/store/guest_transfer_rows.inc"
    ;

TEST(GuestTransferRows, EveryWrittenRowIsAsRecorded) {
  std::string found;
  for (const Transfer& transfer : Transfers()) found += RowsAfter(transfer);
  ExpectRowsAsRecorded(kRecorded, found, "NORVA_WRITE_TRANSFER_ROWS", "guest_transfer_rows_test.cpp");
  if (::testing::Test::HasFatalFailure()) return;
  // The transfers moved what they should: a settlement child each, and the source closed in the last.
  EXPECT_NE(found.find("purpose='guest_settlement'"), std::string::npos);
  EXPECT_NE(found.find("close_reason='all_guests_transferred'"), std::string::npos);
  EXPECT_NE(found.find("status='superseded'"), std::string::npos);
}

}  // namespace norva::order::store::guest_transfer_rows_test
