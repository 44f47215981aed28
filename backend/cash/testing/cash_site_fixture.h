#pragma once
// For tests and benchmarks of the cash sessions on a migrated database: the rows a cash session and
// its close summary hang on, as statements. On top of the paired site (testing/site.h): the open
// personal shift "sh-1" of emp-1 on node-1, the dining room (section "sec-1", table "tab-1"), the
// sales point "sp-1" bound to node-1 with its print route, the RUB currency profile; then sessions,
// orders with their precheck and check, payments, refunds and cancellations, and drawer events.

#include <cstdint>
#include <string>

#include "testing/site.h"

namespace norva::cash::testsite {

// The RUB currency profile (two minor digits, printed "10,00 R").
inline constexpr char kCurrencyProfileSQL[] =
    "INSERT INTO currencies (currency_alpha_code, currency_code, minor_unit_digits, display_name, symbol, "
    "curr_basic_name, curr_add_name, show_add, show_currency_basic_name, locale, synced_at) "
    "VALUES ('RUB', 643, 2, 'Russian ruble', 'R', 'rub', 'kop', 1, 1, 'ru', 't');";

// The sales point "sp-1" bound to node-1 with its print route, and the RUB currency profile.
inline const std::string kSalesPointSQL = std::string(
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
    "is_active, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar-tag', 'tab-1', 'node-1', 1, 't', 't');"
    "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, is_active, origin, synced_at) "
    "VALUES ('pr-1', 'rest-1', 'Front', 'tcp', '127.0.0.1', 9100, 48, 1, 'edge', 't');"
    "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, is_required, sort_order, origin, "
    "is_active, created_at, updated_at) VALUES ('route-sp-1', 'rest-1', 'sales_point', 'sp-1', 'pr-1', 1, 0, "
    "'edge_override', 1, 't', 't');") + kCurrencyProfileSQL;
// The open shift "sh-1", the dining room and the sales point.
inline const std::string kSiteSQL = std::string(testkit::kDiningSeedSQL) + kSalesPointSQL;

// A cash session of node-1 at sp-1 on shift sh-1.
inline std::string SessionSQL(const std::string& id, std::int64_t opening, const std::string& status = "open",
                              std::int64_t sequence = 1) {
  return "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
         "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, "
         "updated_at, sales_point_sequence) VALUES ('" +
         id + "', 'edge-" + id + "', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', '" + status + "', '2024-05-01', " +
         std::to_string(opening) + ", '2024-05-01T09:00:00Z', 't', 't', " + std::to_string(sequence) + ");";
}

// An order of the shift (sh-1 unless named) at tab-1, its closed precheck "pc-<order>" and check
// "chk-<order>" of the total, numbered in the session.
inline std::string PaidOrderSQL(const std::string& order, std::int64_t total, const std::string& session,
                                std::int64_t check_sequence, const std::string& shift = "sh-1") {
  const std::string t = std::to_string(total);
  return "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
         "guest_count, opened_at, created_at, updated_at) VALUES ('" +
         order + "', 'edge-" + order + "', 'rest-1', 'node-1', '" + shift +
         "', 'closed', 'tab-1', 'T1', 1, 't', 't', 't');" +
         "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
         "snapshot, created_at, issued_at, closed_at) VALUES ('pc-" +
         order + "', '" + order + "', 'closed', " + t + ", 0, 0, " + t + ", " + t + ", '{}', 't', 't', 't');" +
         "INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
         "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
         "VALUES ('chk-" +
         order + "', '" + order + "', 'paid', " + t + ", 0, 0, " + t + ", " + t + ", '2024-05-01', 't', '" + session +
         "', " + std::to_string(check_sequence) + ", '{}', 't', 't');";
}

// A captured restaurant payment of the order's precheck in the session, on the shift (sh-1 unless
// named).
inline std::string PaymentSQL(const std::string& id, const std::string& order, const std::string& method,
                              std::int64_t amount, const std::string& session, const std::string& shift = "sh-1") {
  return "INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, "
         "precheck_id, method, amount, currency, status, business_date_local, created_at, updated_at) VALUES ('" +
         id + "', 'edge-" + id + "', 'rest-1', 'node-1', '" + session + "', '" + shift + "', 'pc-" + order + "', '" + method +
         "', " + std::to_string(amount) + ", 'RUB', 'captured', '2024-05-01', 't', 't');";
}

// A recorded refund or cancellation of the order's check in the session, with its stored breakdown
// (JSON text) and creation time.
inline std::string OperationSQL(const std::string& id, const std::string& order, const std::string& type,
                                std::int64_t amount, const std::string& breakdown, const std::string& session,
                                const std::string& created_at = "2024-05-01T10:00:00Z") {
  return "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, "
         "shift_id, original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, "
         "currency, business_date_local, inventory_disposition, reason, created_by_employee_id, "
         "payment_breakdown, snapshot, created_at) VALUES ('" +
         id + "', 'edge-" + id + "', 'rest-1', 'node-1', '" + session + "', 'sh-1', 'sh-1', 'chk-" + order +
         "', 'pc-" + order + "', '" + type + "', 'partial', 'recorded', " + std::to_string(amount) +
         ", 'RUB', '2024-05-01', 'no_stock_effect', 'guest', 'emp-1', '" + breakdown + "', '{}', '" + created_at +
         "');";
}

// An item of the operation that refunds part of a payment.
inline std::string OperationItemSQL(const std::string& id, const std::string& operation, const std::string& payment,
                                    std::int64_t amount) {
  return "INSERT INTO financial_operation_items (id, operation_id, scope, payment_id, amount, currency, snapshot, "
         "created_at) VALUES ('" +
         id + "', '" + operation + "', 'payment', '" + payment + "', " + std::to_string(amount) + ", 'RUB', '{}', 't');";
}

// A drawer event of the session.
inline std::string DrawerEventSQL(const std::string& id, const std::string& type, std::int64_t amount,
                                  const std::string& session, const std::string& at = "2024-05-01T10:00:00Z") {
  return "INSERT INTO cash_drawer_events (id, edge_cash_drawer_event_id, cash_session_id, restaurant_id, device_id, "
         "shift_id, created_by_employee_id, event_type, amount, occurred_at, created_at) VALUES ('" +
         id + "', 'edge-" + id + "', '" + session + "', 'rest-1', 'node-1', 'sh-1', 'emp-1', '" + type + "', " +
         std::to_string(amount) + ", '" + at + "', '" + at + "');";
}

}  // namespace norva::cash::testsite
