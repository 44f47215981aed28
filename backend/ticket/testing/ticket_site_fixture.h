#pragma once
// For ticket and entrance checker tests and benchmarks on a migrated database, on top of the paired
// test site (testing/site.h) with its dining room and open shift sh-1: the menu seed (soup and tea),
// the QR service "ci-pass" (menu item "mi-pass", 1500, validity "business_date", tagged "tag-a"),
// the tag "tag-b", the entrance sections "sec-gate" (tag-a) and "sec-notag" (no tag), the sales point
// sp-1 with node-1's open cash session cs-1, the open order o-1 and its paid check "chk-1". Order
// lines and ticket units are added by statement. No test framework needed.

#include <cstdint>
#include <string>

#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/site.h"

namespace norva::ticket::testsite {

inline constexpr char kQRServiceSQL[] =
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, qr_confirmation_enabled, validity_mode, active, "
    "created_at, updated_at) VALUES ('ci-pass', 'service', 'Pass', 'SKU-PASS', 'pcs', 1, 'business_date', 1, "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) VALUES "
    "('mi-pass', 'ci-pass', 'Pass', 1500, 'RUB', 1, '2024-05-01T09:00:02Z', '2024-05-01T09:00:02Z');"
    "INSERT INTO catalog_tags (id, name, code) VALUES ('tag-a', 'Adult', 'adult'), ('tag-b', 'Kid', 'kid');"
    "INSERT INTO catalog_item_tags (catalog_item_id, tag_id) VALUES ('ci-pass', 'tag-a');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, created_at, updated_at) VALUES "
    "('sec-gate', 'rest-1', 'Gate', 'entrance', 'tag-a', 't', 't'),"
    "('sec-notag', 'rest-1', 'Side door', 'entrance', NULL, 't', 't');";

// The paid check chk-1 of o-1 in cs-1 (its closed precheck pc-1).
inline constexpr char kCheckSQL[] =
    "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, snapshot, "
    "created_at, issued_at, closed_at) VALUES ('pc-1', 'o-1', 'closed', 0, 0, 0, 0, 0, '{}', 't', 't', 't');"
    "INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
    "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) VALUES "
    "('chk-1', 'o-1', 'paid', 0, 0, 0, 0, 0, '2024-05-01', 't', 'cs-1', 1, '{}', 't', 't');";

inline std::string SiteSQL() {
  using namespace order::store_test_seed;
  return std::string(testkit::kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kSalesPointSeedSQL +
         kCashSessionSeedSQL + kQRServiceSQL + kCheckSQL;
}

// A line of the order, created at the given time.
inline std::string LineSQL(const std::string& order_id, const std::string& line_id, const std::string& menu_item,
                           const std::string& catalog_item, const std::string& name, const std::string& created_at,
                           const std::string& status = "active") {
  return "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
         "total_price, currency_code, status, created_at, updated_at) VALUES ('" +
         line_id + "', '" + order_id + "', '" + menu_item + "', '" + catalog_item + "', '" + name + "', 2, 1500, 3000, "
         "'RUB', '" + status + "', '" + created_at + "', '" + created_at + "');";
}
inline std::string PassLineSQL(const std::string& line_id, const std::string& created_at,
                               const std::string& status = "active", const std::string& order_id = "o-1") {
  return LineSQL(order_id, line_id, "mi-pass", "ci-pass", "Pass", created_at, status);
}

// A ticket unit of the line on chk-1 in cs-1 (restaurant rest-1 unless named), with its number.
inline std::string UnitSQL(const std::string& id, const std::string& line_id, std::int64_t sequence,
                           const std::string& status = "active", const std::string& restaurant = "rest-1",
                           const std::string& check = "chk-1", const std::string& order = "o-1") {
  return "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, check_id, "
         "order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, validity_mode, "
         "cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, updated_at) VALUES ('" +
         id + "', '" + id + "', '" + restaurant + "', 'node-1', 'cs-1', 'sh-1', '" + check + "', '" + order + "', '" +
         line_id + "', 'ci-pass', 'mi-pass', 'Pass', '2024-05-01', 'UTC', 'business_date', " +
         std::to_string(sequence) + ", 'NVT1:" + id + "', 'pending', '" + status +
         "', '{\"document_type\":\"ticket\"}', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z');";
}

}  // namespace norva::ticket::testsite
