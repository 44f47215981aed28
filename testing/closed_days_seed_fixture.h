#pragma once
// For the storage lifecycle tests and benchmarks: statement lists that seed closed business days onto
// a migrated database holding the test site (testing/site.h). Each day has its closed shift and cash
// session; each order of a day is closed with a guest, two lines (one with a modifier), an order
// discount, two kitchen tickets with an event each, a closed precheck with its lines and taxes, a
// captured payment with its attempt, a paid check, three journal events (order, check, payment) and
// their sent outbox rows; the first order of each day also has a partial refund with one item.
// LinesPerOrder gives a heavier check more lines, each with its ticket, ticket event and precheck
// line (the modifier, the tax and the refund stay on the first line); OrderCreatedEvent gives each
// order a fourth journal event, its OrderCreated, before the others, with its outbox row.
// Ids carry the day and the order: "o-<day>-<n>", "c-<day>-<n>", ... No test framework needed.

#include <string>
#include <vector>

namespace norva::testkit {

struct ClosedDaysSeed {
  int Days = 3;
  int OrdersPerDay = 2;
  int LinesPerOrder = 2;
  bool OrderCreatedEvent = false;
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
  // d: the day, k: the order, day: its business date, at: a time of that day, s: "<d>-<k>"; nn(n): the
  // order's lines, 1 to LinesPerOrder, joined before g with CROSS JOIN: the first line of every order,
  // then the second of every order, and so on, as the lines of orders open side by side come in (and in
  // the order the two lines were always inserted).
  const std::string grid =
      "WITH RECURSIVE dd(d) AS (SELECT 0 UNION ALL SELECT d + 1 FROM dd WHERE d + 1 < " + days +
      "), kk(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM kk WHERE k + 1 < " + orders +
      "), nn(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM nn WHERE n + 1 <= " + std::to_string(seed.LinesPerOrder) +
      "), g AS (SELECT d, k, date('" + seed.FirstDate + "', '+' || d || ' days') AS day, "
      "date('" + seed.FirstDate + "', '+' || d || ' days') || 'T12:00:00Z' AS at, d || '-' || k AS s FROM dd, kk) ";
  // The journal events of an order, each with its outbox row: the id's tag, the aggregate, the event
  // type, the aggregate id's prefix and the place among the order's outbox rows.
  const std::string per_order = std::to_string(seed.OrderCreatedEvent ? 4 : 3);
  const std::string events =
      std::string(seed.OrderCreatedEvent ? "(SELECT 'OrderCreated' AS i, 'Order' AS t, 'OrderCreated' AS e, "
                                           "'o-' AS p, 1 AS n UNION ALL SELECT 'Order', 'Order', 'OrderClosed', "
                                           "'o-', 2 UNION ALL SELECT 'Check', 'Check', 'CheckClosed', 'c-', 3 "
                                           "UNION ALL SELECT 'Payment', 'Payment', 'PaymentCaptured', 'pay-', 4) a"
                                         : "(SELECT 'Order' AS i, 'Order' AS t, 'OrderClosed' AS e, 'o-' AS p, "
                                           "1 AS n UNION ALL SELECT 'Check', 'Check', 'CheckClosed', 'c-', 2 "
                                           "UNION ALL SELECT 'Payment', 'Payment', 'PaymentCaptured', 'pay-', 3) a");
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
          "'active', at, at, 'g-' || s FROM nn CROSS JOIN g",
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
          "'mi-a', 'ci-a', 'Soup', 1, 'pcs', 'served', at, at FROM nn CROSS JOIN g",
      grid +
          "INSERT INTO kitchen_ticket_events (id, ticket_id, order_line_id, from_status, to_status, command_id, "
          "actor_employee_id, occurred_at, created_at) SELECT 'kte-' || s || '-' || n, 'kt-' || s || '-' || n, "
          "'l-' || s || '-' || n, 'ready', 'served', 'cmd-kte-' || s || '-' || n, 'emp-1', at, at "
          "FROM nn CROSS JOIN g",
      grid +
          "INSERT INTO prechecks (id, order_id, status, version, currency_code, subtotal, discount_total, tax_total, "
          "total, paid_total, remaining_total, snapshot, created_at, issued_at, closed_at) "
          "SELECT 'p-' || s, 'o-' || s, 'closed', 1, 'RUB', 1050, 50, 0, 1000, 1000, 0, "
          "'{\"precheck\":\"p-' || s || '\"}', at, at, at FROM g",
      grid +
          "INSERT INTO precheck_lines (precheck_id, order_line_id, menu_item_id, catalog_item_id, name, quantity, "
          "unit_price_minor, subtotal_minor, discount_total_minor, surcharge_total_minor, taxable_base_minor, "
          "tax_total_minor, total_minor, currency_code) SELECT 'p-' || s, 'l-' || s || '-' || n, 'mi-a', 'ci-a', "
          "'Soup', 1, 500, 500, 25, 0, 475, 0, 475, 'RUB' FROM nn CROSS JOIN g",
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
          "SELECT 'ev-' || a.i || '-' || s, 'evt-' || a.i || '-' || s, 'cmd-' || a.i || '-' || s, 'v1', a.e, a.t, "
          "a.p || s, 'rest-1', 'node-1', 'node-1', json_object('secret', 'payload'), at, at FROM g, " + events,
      grid +
          "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, restaurant_id, device_id, node_device_id, "
          "aggregate_type, aggregate_id, command_type, sync_direction, payload_json, status, attempts, sent_at, "
          "created_at, updated_at, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex) "
          "SELECT 'ob-' || a.i || '-' || s, 'cmd-' || a.i || '-' || s, "
          "(d * " + orders + " + k) * " + per_order + " + a.n, 'edge_device', 'rest-1', 'node-1', 'node-1', a.t, "
          "a.p || s, a.e, 'edge_to_cloud', json_object('secret', 'payload'), 'sent', 1, at, at, at, 'node-1', 'epoch-" +
          seed.FirstDate + "', (d * " + orders + " + k) * " + per_order + " + a.n, '" + std::string(64, 'a') +
          "' FROM g, " + events,
  };
}

// Rows one seeded order adds to an archive: order, guest, 2 lines, modifier, 2 tickets, 2 ticket
// events, discount, precheck, 2 precheck lines, tax, payment, attempt, check, 3 events, 3 outbox rows
// (and 2 more for the refund of a day's first order). Each line past two adds 4 (line, ticket, ticket
// event, precheck line), the OrderCreated event 2 (the event and its outbox row).
inline constexpr int kArchivedRowsPerOrder = 23;
inline int ArchivedRowsPerOrder(const ClosedDaysSeed& seed) {
  return kArchivedRowsPerOrder + 4 * (seed.LinesPerOrder - 2) + (seed.OrderCreatedEvent ? 2 : 0);
}
inline constexpr int kArchivedRowsPerRefund = 2;


// The rows of other tables that reference one closed order of the seed, o-0-1 (its check c-0-1, its
// precheck p-0-1, its lines l-0-1-1 and l-0-1-2), made a delivery order by DeliveryOrderSQL: one case
// for each foreign key of the schema into the tables an archive apply deletes from. Setup makes the row
// in a state the closed day is done with; Live, when not empty, turns it into a row still in use, which
// keeps the order in the runtime database for the reason Reason. Test databases only: some cases drop
// the insert-time binding triggers of the provider money journal to write its rows directly.
struct ReferencingRowCase {
  std::string Table;
  std::string Setup;
  std::string Live;
  std::string Reason;
};

inline std::string DeliveryOrderSQL() {
  return "UPDATE orders SET fulfillment_mode = 'delivery', shift_id = NULL, table_id = NULL, table_name = '' "
         "WHERE id = 'o-0-1';";
}

inline std::vector<ReferencingRowCase> ReferencingRowCases() {
  const std::string intake =
      "INSERT INTO delivery_intakes (delivery_order_id, command_id, integration_id, restaurant_id, payload_hash, "
      "fulfillment_mode, ready_at, request_json, state, version, settings_revision, auto_accept, order_id, "
      "decided_actor, received_at, decided_at, updated_at) VALUES ('do-0-1', 'cmd-di-0-1', 'int-1', 'rest-1', HASH, "
      "'delivery', 't', '{}', 'accepted', 2, 1, 1, 'o-0-1', 'system', 't', 't', 't');";
  const std::string creation =
      "INSERT INTO system_delivery_order_creations (delivery_order_id, command_id, integration_id, restaurant_id, "
      "payload_hash, order_id, created_at) VALUES ('do-0-1', 'cmd-sdc-0-1', 'int-1', 'rest-1', HASH, 'o-0-1', 't');";
  const std::string fulfillment =
      "INSERT INTO fulfillments (id, order_id, restaurant_id, delivery_order_id, origin, mode, state, version, "
      "ready_at, release_at, preparation_minutes, config_revision, schedule_snapshot_json, recipient_snapshot_json, "
      "accepted_actor, accepted_employee_id, accepted_at, released_at, created_at, updated_at) VALUES ('f-0-1', "
      "'o-0-1', 'rest-1', NULL, 'manual', 'delivery', 'completed', 5, 't', 't', 15, 1, '{}', '{}', 'employee', "
      "'emp-1', 't', 't', 't', 't');";
  const std::string compensation =
      "INSERT INTO financial_compensations (id, restaurant_id, order_id, precheck_id, check_id, operation_type, "
      "amount_minor, currency, payments_snapshot, reason, actor_employee_id, created_at) VALUES ('fc-0-1', 'rest-1', "
      "'o-0-1', 'p-0-1', 'c-0-1', 'refund', 1000, 'RUB', '[]', 'late delivery', 'emp-1', 't');";
  // The whole refund of a compensation: its operation, the reopened order (given up) and the completion.
  const std::string completion =
      "DROP TRIGGER IF EXISTS financial_operations_compensation_binding;"
      "DROP TRIGGER IF EXISTS financial_compensation_completions_binding;" +
      compensation +
      "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, shift_id, "
      "original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, currency, "
      "business_date_local, inventory_disposition, reason, snapshot, created_at, compensation_id, "
      "reopened_order_id, created_by_employee_id, settlement_scope, origin_payment_id) VALUES ('fo-c-0-1', 'e-fo-c-0-1', 'rest-1', 'node-1', 'cs-0', 'sh-0', 'sh-0', 'c-0-1', "
      "'p-0-1', 'refund', 'full', 'recorded', 1000, 'RUB', '2024-04-01', 'no_stock_effect', 'late delivery', '{}', "
      "'t', 'fc-0-1', 'o-r-0-1', 'emp-1', 'restaurant', 'pay-0-1');"
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, guest_count, opened_at, "
      "cancelled_at, created_at, updated_at, currency_code, fulfillment_mode, purpose, reversed_from_order_id, "
      "reversal_operation_id) VALUES ('o-r-0-1', 'edge-o-r-0-1', 'rest-1', 'node-1', 'cancelled', '', 1, 't', 't', "
      "'t', 't', 'RUB', 'delivery', 'compensation_reopen', 'o-0-1', 'fo-c-0-1');"
      "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, total_price, "
      "currency_code, status, created_at, updated_at) VALUES ('l-r-0-1', 'o-r-0-1', 'mi-a', 'ci-a', 'Soup', 1, 500, "
      "500, 'RUB', 'active', 't', 't');"
      "INSERT INTO financial_compensation_completions (compensation_id, final_operation_id, reopened_order_id, "
      "created_at) VALUES ('fc-0-1', 'fo-c-0-1', 'o-r-0-1', 't');";
  const std::string inbox =
      "INSERT INTO delivery_command_inbox (command_id, command_type, tenant_id, server_id, integration_id, "
      "delivery_order_id, restaurant_id, target_node_id, assignment_generation, expected_version, payload_hash, "
      "envelope_sha256, envelope_json, issued_at, expires_at, received_at, updated_at) VALUES ('cmd-ff-0-1', "
      "'delivery.fulfillment_fact', 'ten', 'srv', 'int-1', 'do-0-1', 'rest-1', 'node-1', 1, 0, HASH, HASH, '{}', 't', "
      "'t', 't', 't');";
  std::vector<ReferencingRowCase> cases = {
      {"order_level_discounts",
       "INSERT INTO order_level_discounts (id, order_discount_id, order_id, created_at) VALUES ('old-0-1', 'd-0-1', "
       "'o-0-1', 't');",
       "", ""},
      {"manager_override_audit",
       "INSERT INTO manager_override_audit (id, command_id, restaurant_id, device_id, node_device_id, order_id, "
       "precheck_id, manager_employee_id, action, reason, occurred_at, created_at) VALUES ('moa-0-1', 'cmd-moa', "
       "'rest-1', 'node-1', 'node-1', 'o-0-1', 'p-0-1', 'emp-1', 'cancel_precheck', 'wrong table', 't', 't');",
       "", ""},
      {"order_payment_draft_states",
       "INSERT INTO order_payment_draft_states (order_id, drafts_json, created_at, updated_at) VALUES ('o-0-1', '[]', "
       "'t', 't');",
       "", ""},
      {"ticket_units",
       "INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, check_id, "
       "order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, validity_mode, "
       "cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, updated_at) VALUES ('tu-0-1', "
       "'tu-0-1', 'rest-1', 'node-1', 'cs-0', 'sh-0', 'c-0-1', 'o-0-1', 'l-0-1-2', 'ci-a', 'mi-a', 'Entry', "
       "'2024-04-01', 'UTC', 'cash_session', 10, 'NVT1:tu-0-1', 'printed', 'used', '{}', 't', 't');"
       // The ticket's journal: the checker's 'Ticket' events and a void's 'TicketUnit' one, with an outbox row.
       "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
       "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) VALUES ('ev-tu-0-1', "
       "'evt-tu-0-1', 'cmd-tu-0-1', 'v1', 'TicketUsed', 'Ticket', 'tu-0-1', 'node-1', 'node-1', '{}', 't', 't'), "
       "('ev-tuv-0-1', 'evt-tuv-0-1', 'cmd-tuv-0-1', 'v1', 'TicketVoided', 'TicketUnit', 'tu-0-1', 'node-1', "
       "'node-1', '{}', 't', 't');"
       "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, "
       "aggregate_id, command_type, sync_direction, payload_json, status, attempts, sent_at, created_at, updated_at, "
       "producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex) VALUES ('ob-tu-0-1', 'cmd-tu-0-1', "
       "9001, 'edge_device', 'node-1', 'node-1', 'Ticket', 'tu-0-1', 'TicketUsed', 'edge_to_cloud', '{}', 'sent', 1, "
       "'t', 't', 't', 'node-1', 'epoch-tickets', 9001, HASH);",
       "UPDATE ticket_units SET status = 'active' WHERE id = 'tu-0-1';", "active_ticket_unit"},
      {"fulfillments", fulfillment, "UPDATE fulfillments SET state = 'ready' WHERE id = 'f-0-1';", "open_fulfillment"},
      {"fulfillment_events",
       fulfillment +
           "INSERT INTO fulfillment_events (id, fulfillment_id, command_id, action, from_state, to_state, version, "
           "actor_type, employee_id, occurred_at) VALUES ('fe-0-1', 'f-0-1', 'cmd-fe-0-1', 'complete', 'handed_over', "
           "'completed', 5, 'employee', 'emp-1', 't');",
       "", ""},
      {"delivery_manual_projection_state",
       "INSERT INTO delivery_manual_projection_state (order_id, edge_order_id, revision, updated_at) VALUES ('o-0-1', "
       "'edge-o-0-1', 3, 't');",
       "", ""},
      {"delivery_manual_current_checkpoint_state",
       "INSERT INTO delivery_manual_current_checkpoint_state (source_order_id, edge_order_id, restaurant_id, "
       "node_device_id, checkpoint_revision, based_on_manual_revision, source_order_version, status, queued_at, "
       "captured_at, updated_at) VALUES ('o-0-1', 'edge-o-0-1', 'rest-1', 'node-1', 1, 1, 1, 'emitted', 't', 't', 't');",
       "UPDATE delivery_manual_current_checkpoint_state SET status = 'pending' WHERE source_order_id = 'o-0-1';",
       "pending_delivery_checkpoint"},
      {"delivery_intakes", intake, "", ""},
      {"delivery_intake_events",
       intake +
           "INSERT INTO delivery_intake_events (id, delivery_order_id, command_id, action, from_state, to_state, "
           "version, actor_type, occurred_at) VALUES ('die-0-1', 'do-0-1', 'cmd-die-0-1', 'accept', "
           "'awaiting_operator', 'accepted', 2, 'system', 't');",
       "", ""},
      {"delivery_external_shipments",
       intake +
           "INSERT INTO delivery_external_shipments (integration_id, provider_id, merchant_account_id, shipment_key, "
           "delivery_order_id, created_at) VALUES ('int-1', 'prov-1', 'acc-1', 'ship-1', 'do-0-1', 't');",
       "", ""},
      {"delivery_external_fulfillment_facts",
       intake + inbox +
           "INSERT INTO delivery_external_fulfillment_facts (command_id, delivery_order_id, integration_id, "
           "provider_id, merchant_account_id, external_event_id, payload_hash, shipment_key, kind, observed_version, "
           "occurred_at, disposition, recorded_at) VALUES ('cmd-ff-0-1', 'do-0-1', 'int-1', 'prov-1', 'acc-1', "
           "'ext-ev-1', HASH, 'ship-1', 'delivered', 1, 't', 'applied', 't');",
       "", ""},
      {"fulfillments (provider order)",
       intake +
           "INSERT INTO fulfillments (id, order_id, restaurant_id, delivery_order_id, origin, mode, state, version, "
           "ready_at, release_at, preparation_minutes, config_revision, schedule_snapshot_json, "
           "recipient_snapshot_json, accepted_actor, accepted_at, released_at, created_at, updated_at) VALUES "
           "('f-0-1', 'o-0-1', 'rest-1', 'do-0-1', 'system', 'delivery', 'completed', 4, 't', 't', 15, 1, '{}', '{}', "
           "'system', 't', 't', 't', 't');",
       "UPDATE fulfillments SET state = 'handed_over' WHERE id = 'f-0-1';", "open_fulfillment"},
      {"system_delivery_order_creations", creation, "", ""},
      {"delivery_external_line_bindings",
       creation +
           "INSERT INTO delivery_external_line_bindings (delivery_order_id, external_line_id, local_line_id, "
           "first_bound_command_id, first_edge_revision, created_at) VALUES ('do-0-1', 'ext-1', 'l-0-1-1', 'cmd-b', 1, "
           "'t');",
       "", ""},
      {"financial_compensations", completion,
       "DROP TRIGGER financial_compensation_completions_no_delete; DELETE FROM financial_compensation_completions;",
       "open_compensation"},
      {"financial_compensation_commands",
       completion +
           "INSERT INTO financial_compensation_commands (command_id, compensation_id, restaurant_id, "
           "actor_employee_id, request_type, request_hash, created_at) VALUES ('cmd-fcc-0-1', 'fc-0-1', 'rest-1', "
           "'emp-1', 'request', HASH, 't');",
       "", ""},
      {"financial_compensation_completions", completion, "", ""},
      {"orders (a reopened order still open)", completion,
       "UPDATE orders SET status = 'open', cancelled_at = NULL WHERE id = 'o-r-0-1';", "referenced_by_kept_order"},
  };
  for (ReferencingRowCase& c : cases) {
    for (std::string* sql : {&c.Setup, &c.Live}) {
      for (std::size_t at = sql->find("HASH"); at != std::string::npos; at = sql->find("HASH", at)) {
        sql->replace(at, 4, "'" + std::string(64, 'a') + "'");
      }
    }
  }
  return cases;
}

}  // namespace norva::testkit
