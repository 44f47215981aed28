#pragma once
// For order and pricing tests and benchmarks, on top of the dining seed of the store test site
// (testing/site.h): a menu of two items sharing the tax profile "tp-vat" (one exclusive 10 % rule,
// plus an inactive one), a modifier group of two options bound to "mi-soup", and the open order
// "o-1" on tab-1 with its guest 1. No test framework needed.

namespace norva::order::store_test_seed {

inline constexpr char kMenuSeedSQL[] =
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
    "('ci-soup', 'dish', 'Soup', 'SKU-SOUP', 'pcs', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('ci-tea', 'good', 'Tea', 'SKU-TEA', 'pcs', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at) "
    "VALUES ('tp-vat', 'VAT', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, priority, active, created_at, "
    "updated_at) VALUES ('tr-vat', 'tp-vat', 'VAT 10', 'percentage', 'exclusive', 1000, 1, 1, "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('tr-old', 'tp-vat', 'VAT old', 'percentage', 'exclusive', 2000, 0, 0, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z');"
    "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, tax_profile_id, active, created_at, "
    "updated_at) VALUES ('mi-soup', 'ci-soup', 'Soup', 500, 'RUB', 'tp-vat', 1, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z'),"
    "('mi-tea', 'ci-tea', 'Tea', 200, 'RUB', 'tp-vat', 1, '2024-05-01T09:00:01Z', '2024-05-01T09:00:01Z');"
    "INSERT INTO modifier_groups (id, restaurant_id, name, required, min_count, max_count, active) "
    "VALUES ('mg-size', 'rest-1', 'Size', 0, 0, 2, 1);"
    "INSERT INTO modifier_options (id, restaurant_id, modifier_group_id, name, price_minor, active) VALUES "
    "('mo-big', 'rest-1', 'mg-size', 'Big', 50, 1), ('mo-bread', 'rest-1', 'mg-size', 'Bread', 30, 1);"
    "INSERT INTO menu_item_modifier_groups (menu_item_id, modifier_group_id, sort_order) "
    "VALUES ('mi-soup', 'mg-size', 1);";

// The open dine-in order o-1 of emp-1's shift sh-1 on tab-1, version 1 before its guest, with guest 1.
inline constexpr char kOrderSeedSQL[] =
    "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
    "guest_count, opened_at, created_at, updated_at, currency_code) VALUES ('o-1', 'edge-o-1', 'rest-1', 'node-1', "
    "'sh-1', 'open', 'tab-1', 'T1', 2, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z', "
    "'RUB');"
    "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
    "VALUES ('g-1', 'o-1', 1, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');";

// node-1's master-data sync states: menu at cloud version 12, pricing policies at 4.
inline constexpr char kSyncStateSeedSQL[] =
    "INSERT INTO cloud_master_sync_state (id, node_device_id, stream_name, direction, sync_mode, "
    "last_cloud_version, status, created_at, updated_at) VALUES "
    "('ss-1', 'node-1', 'menu', 'cloud_to_edge', 'full_snapshot', 12, 'applied', 't', 't'),"
    "('ss-2', 'node-1', 'pricing_policy', 'cloud_to_edge', 'full_snapshot', 4, 'applied', 't', 't');";

// The bar table "tab-bar" of sec-1 and the sales point "sp-1" whose default table it is.
inline constexpr char kSalesPointSeedSQL[] =
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
    "VALUES ('tab-bar', 'rest-1', 'sec-1', 'Bar', 1, 1, 't', 't');"
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) "
    "VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 'tab-bar', 't', 't');";

// The open cash session "cs-1" of node-1 at sp-1, in emp-1's shift sh-1.
inline constexpr char kCashSessionSeedSQL[] =
    "INSERT INTO cash_sessions (id, edge_cash_session_id, restaurant_id, device_id, sales_point_id, shift_id, "
    "opened_by_employee_id, status, business_date_local, opening_cash_amount, opened_at, created_at, updated_at, "
    "sales_point_sequence) VALUES ('cs-1', 'e-cs-1', 'rest-1', 'node-1', 'sp-1', 'sh-1', 'emp-1', 'open', "
    "'2024-05-01', 0, 't', 't', 't', 1);";

// On o-1: a fixed order discount of 100, a 40 line discount on g-1's soup and a 10 line discount on
// g-1's voided tea, a kitchen ticket for the soup, and proportional splitting at revision 3.
inline constexpr char kGuestTransferSeedSQL[] =
    "INSERT INTO restaurant_delivery_settings (restaurant_id, revision, split_discounts_proportionally) "
    "VALUES ('rest-1', 3, 1);"
    "INSERT INTO order_line_discounts (id, order_id, order_line_id, scope, application_index, amount_kind, "
    "amount_minor, value_basis_points, created_at) VALUES "
    "('d-order', 'o-1', NULL, 'order', 1, 'fixed', 100, 0, '2024-05-01T09:40:00Z'),"
    "('d-soup', 'o-1', 'l-1', 'line', 2, 'fixed', 40, 0, '2024-05-01T09:40:01Z'),"
    "('d-void', 'o-1', 'l-9', 'line', 2, 'fixed', 10, 0, '2024-05-01T09:40:02Z');"
    "INSERT INTO kitchen_tickets (id, restaurant_id, device_id, shift_id, order_id, order_line_id, table_name, "
    "menu_item_id, catalog_item_id, name, quantity, unit_code, status, created_at, updated_at) VALUES "
    "('kt-1', 'rest-1', 'node-1', 'sh-1', 'o-1', 'l-1', 'T1', 'mi-soup', 'ci-soup', 'Soup', 1, 'pcs', 'new', 't', 't');";

}  // namespace norva::order::store_test_seed
