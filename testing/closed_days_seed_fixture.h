#pragma once
// For the storage lifecycle tests and benchmarks: statement lists that seed closed business days onto
// a migrated database holding the test site (testing/site.h). Each day has its closed shift and cash
// session; each order of a day is closed with a guest, two lines (one with a modifier), an order
// discount, two kitchen tickets with an event each, a closed precheck with its lines and taxes, a
// captured payment with its attempt, a paid check, three journal events (order, check, payment) and
// their sent outbox rows; the first order of each day also has a partial refund with one item.
// Ids carry the day and the order: "o-<day>-<n>", "c-<day>-<n>", ... No test framework needed.

#include <string>
#include <vector>

namespace norva::testkit {

struct ClosedDaysSeed {
  int Days = 3;
  int OrdersPerDay = 2;
  std::string FirstDate = "2024-04-01";  // the business date of day 0
};

// What the days hang on: a hall section and table, a sales point, a menu item with its catalog item,
// a modifier group and option. Once per database, before ClosedDaysSQL.
inline std::string ClosedDaysBaseSQL() {
  return "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
         "VALUES ('sec-a', 'rest-1', 'Hall', 'hall_section', 't', 't');"
         "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
         "VALUES ('tab-a', 'rest-1', 'sec-a', 'A1', 4, 1, 't', 't');"
         "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) "
         "VALUES ('sp-a', 'rest-1', 'Hall', 'hall', 'tab-a', 't', 't');"
         "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) "
         "VALUES ('ci-a', 'dish', 'Soup', 'SKU-A', 'pcs', 1, 't', 't');"
         "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) "
         "VALUES ('mi-a', 'ci-a', 'Soup', 500, 'RUB', 1, 't', 't');"
         "INSERT INTO modifier_groups (id, restaurant_id, name, required, min_count, max_count, active) "
         "VALUES ('mg-a', 'rest-1', 'Size', 0, 0, 1, 1);"
         "INSERT INTO modifier_options (id, restaurant_id, modifier_group_id, name, price_minor, active) "
         "VALUES ('mo-a', 'rest-1', 'mg-a', 'Big', 50, 1);";
}

// The statements that seed the days, one INSERT ... SELECT per table over the days and orders.
inline std::vector<std::string> ClosedDaysSQL(const ClosedDaysSeed& seed) {
  const std::string days = std::to_string(seed.Days), orders = std::to_string(seed.OrdersPerDay);
  // d: the day, k: the order, day: its business date, at: a time of that day, s: "<d>-<k>".
  const std::string grid =
      "WITH RECURSIVE dd(d) AS (SELECT 0 UNION ALL SELECT d + 1 FROM dd WHERE d + 1 < " + days +
      "), kk(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM kk WHERE k + 1 < " + orders +
      "), g AS (SELECT d, k, date('" + seed.FirstDate + "', '+' || d || ' days') AS day, "
      "date('" + seed.FirstDate + "', '+' || d || ' days') || 'T12:00:00Z' AS at, d || '-' || k AS s FROM dd, kk) ";
  const std::string day_grid = "WITH RECURSIVE dd(d) AS (SELECT 0 UNION ALL SELECT d + 1 FROM dd WHERE d + 1 < " +
                               days + "), g AS (SELECT d, date('" + seed.FirstDate +
                               "', '+' || d || ' days') AS day FROM dd) ";
  return {
      day_grid +
          "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, closed_by_employee_id, status, "
          "business_date_local, opened_at, closed_at, opening_cash_amount, closing_cash_amount, created_at, updated_at) "
          "SELECT 'sh-' || d, 'rest-1', 'node-1', 'emp-1', 'emp-1', 'closed', day, day || 'T08:00:00Z', "
          "day || 'T23:00:00Z', 0, 0, 't', 't' FROM g",
      day_grid +
          "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
          "opened_by_employee_id, closed_by_employee_id, status, business_date_local, opening_cash_amount, "
          "closing_cash_amount, opened_at, closed_at, created_at, updated_at, sales_point_sequence) "
          "SELECT 'cs-' || d, 'e-cs-' || d, 'rest-1', 'node-1', 'sp-a', 'sh-' || d, 'emp-1', 'emp-1', 'closed', day, "
          "0, 0, day || 'T08:00:00Z', day || 'T23:00:00Z', 't', 't', d + 1 FROM g",
      grid +
          "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
          "guest_count, opened_at, closed_at, created_at, updated_at, currency_code) "
          "SELECT 'o-' || s, 'edge-o-' || s, 'rest-1', 'node-1', 'sh-' || d, 'closed', 'tab-a', 'A1', 1, at, at, at, "
          "at, 'RUB' FROM g",
      grid +
          "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
          "SELECT 'g-' || s, 'o-' || s, 1, at, at FROM g",
      grid +
          "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
          "total_price, currency_code, status, created_at, updated_at, order_guest_id) "
          "SELECT 'l-' || s || '-' || n, 'o-' || s, 'mi-a', 'ci-a', 'Soup <hot> & \"fresh\"', 1, 500, 500, 'RUB', "
          "'active', at, at, 'g-' || s FROM g, (SELECT 1 AS n UNION ALL SELECT 2)",
      grid +
          "INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, quantity, "
          "unit_price, total_price) SELECT 'm-' || s, 'l-' || s || '-1', 'mg-a', 'mo-a', 'Big', 1, 50, 50 FROM g",
      grid +
          "INSERT INTO order_line_discounts (id, order_id, scope, application_index, amount_kind, amount_minor, "
          "created_at) SELECT 'd-' || s, 'o-' || s, 'order', 1, 'fixed', 50, at FROM g",
      grid +
          "INSERT INTO kitchen_tickets (id, restaurant_id, device_id, shift_id, order_id, order_line_id, table_name, "
          "menu_item_id, catalog_item_id, name, quantity, unit_code, status, created_at, updated_at) "
          "SELECT 'kt-' || s || '-' || n, 'rest-1', 'node-1', 'sh-' || d, 'o-' || s, 'l-' || s || '-' || n, 'A1', "
          "'mi-a', 'ci-a', 'Soup', 1, 'pcs', 'served', at, at FROM g, (SELECT 1 AS n UNION ALL SELECT 2)",
      grid +
          "INSERT INTO kitchen_ticket_events (id, ticket_id, order_line_id, from_status, to_status, command_id, "
          "actor_employee_id, occurred_at, created_at) SELECT 'kte-' || s || '-' || n, 'kt-' || s || '-' || n, "
          "'l-' || s || '-' || n, 'ready', 'served', 'cmd-kte-' || s || '-' || n, 'emp-1', at, at "
          "FROM g, (SELECT 1 AS n UNION ALL SELECT 2)",
      grid +
          "INSERT INTO prechecks (id, order_id, status, version, currency_code, subtotal, discount_total, tax_total, "
          "total, paid_total, remaining_total, snapshot, created_at, issued_at, closed_at) "
          "SELECT 'p-' || s, 'o-' || s, 'closed', 1, 'RUB', 1050, 50, 0, 1000, 1000, 0, "
          "'{\"precheck\":\"p-' || s || '\"}', at, at, at FROM g",
      grid +
          "INSERT INTO precheck_lines (precheck_id, order_line_id, menu_item_id, catalog_item_id, name, quantity, "
          "unit_price_minor, subtotal_minor, discount_total_minor, surcharge_total_minor, taxable_base_minor, "
          "tax_total_minor, total_minor, currency_code) SELECT 'p-' || s, 'l-' || s || '-' || n, 'mi-a', 'ci-a', "
          "'Soup', 1, 500, 500, 25, 0, 475, 0, 475, 'RUB' FROM g, (SELECT 1 AS n UNION ALL SELECT 2)",
      grid +
          "INSERT INTO precheck_taxes (precheck_id, order_line_id, tax_profile_id, tax_rule_id, name, kind, mode, "
          "rate_basis_points, taxable_base_minor, tax_amount_minor) SELECT 'p-' || s, 'l-' || s || '-1', 'tp', 'tr', "
          "'VAT', 'percentage', 'inclusive', 1000, 475, 43 FROM g",
      grid +
          "INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, "
          "precheck_id, method, amount, currency, status, business_date_local, created_at, updated_at) "
          "SELECT 'pay-' || s, 'e-pay-' || s, 'rest-1', 'node-1', 'cs-' || d, 'sh-' || d, 'p-' || s, 'cash', 1000, "
          "'RUB', 'captured', day, at, at FROM g",
      grid +
          "INSERT INTO payment_attempts (id, payment_id, cash_session_id, attempt_no, method, amount, currency, status, "
          "attempted_at, created_at) SELECT 'pa-' || s, 'pay-' || s, 'cs-' || d, 1, 'cash', 1000, 'RUB', 'captured', "
          "at, at FROM g",
      grid +
          "INSERT INTO checks (id, order_id, status, currency_code, subtotal, discount_total, tax_total, total, "
          "paid_total, business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, "
          "updated_at) SELECT 'c-' || s, 'o-' || s, 'paid', 'RUB', 1050, 50, 0, 1000, 1000, day, at, 'cs-' || d, "
          "k + 1, '{\"check\":\"c-' || s || '\"}', at, at FROM g",
      grid +
          "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, "
          "shift_id, original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, "
          "currency, business_date_local, inventory_disposition, reason, created_by_employee_id, snapshot, created_at) "
          "SELECT 'fo-' || s, 'e-fo-' || s, 'rest-1', 'node-1', 'cs-' || d, 'sh-' || d, 'sh-' || d, 'c-' || s, "
          "'p-' || s, 'refund', 'partial', 'recorded', 100, 'RUB', day, 'no_stock_effect', 'guest complaint', "
          "'emp-1', '{}', at FROM g WHERE k = 0",
      grid +
          "INSERT INTO financial_operation_items (id, operation_id, scope, order_line_id, quantity, amount, currency, "
          "snapshot, created_at) SELECT 'foi-' || s, 'fo-' || s, 'order_line', 'l-' || s || '-1', 1, 100, 'RUB', '{}', "
          "at FROM g WHERE k = 0",
      grid +
          "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
          "aggregate_id, restaurant_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
          "SELECT 'ev-' || a.t || '-' || s, 'evt-' || a.t || '-' || s, 'cmd-' || a.t || '-' || s, 'v1', a.e, a.t, "
          "a.p || s, 'rest-1', 'node-1', 'node-1', '{\"secret\":\"payload\"}', at, at FROM g, "
          "(SELECT 'Order' AS t, 'OrderClosed' AS e, 'o-' AS p UNION ALL SELECT 'Check', 'CheckClosed', 'c-' "
          "UNION ALL SELECT 'Payment', 'PaymentCaptured', 'pay-') a",
      grid +
          "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, restaurant_id, device_id, node_device_id, "
          "aggregate_type, aggregate_id, command_type, sync_direction, payload_json, status, attempts, sent_at, "
          "created_at, updated_at, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex) "
          "SELECT 'ob-' || a.t || '-' || s, 'cmd-' || a.t || '-' || s, "
          "(d * " + orders + " + k) * 3 + a.n, 'edge_device', 'rest-1', 'node-1', 'node-1', a.t, a.p || s, a.e, "
          "'edge_to_cloud', '{\"secret\":\"payload\"}', 'sent', 1, at, at, at, 'node-1', 'epoch-" + seed.FirstDate + "', "
          "(d * " + orders + " + k) * 3 + a.n, '" + std::string(64, 'a') + "' FROM g, "
          "(SELECT 'Order' AS t, 'OrderClosed' AS e, 'o-' AS p, 1 AS n UNION ALL SELECT 'Check', 'CheckClosed', 'c-', 2 "
          "UNION ALL SELECT 'Payment', 'PaymentCaptured', 'pay-', 3) a",
  };
}

// Rows one seeded order adds to an archive: order, guest, 2 lines, modifier, 2 tickets, 2 ticket
// events, discount, precheck, 2 precheck lines, tax, payment, attempt, check, 3 events, 3 outbox rows
// (and 2 more for the refund of a day's first order).
inline constexpr int kArchivedRowsPerOrder = 23;
inline constexpr int kArchivedRowsPerRefund = 2;

}  // namespace norva::testkit
