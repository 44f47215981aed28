#pragma once
// For kitchen tests and benchmarks, on top of the dining and menu seeds (testing/site.h and the order
// store's seed): the kitchen workshop "sec-kitchen", orders with lines to hang tickets on, and a ticket
// of such a line as order handling makes it. No test framework needed.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "backend/kitchen/domain/kitchen.h"
#include "common/platform/base/time.h"

namespace norva::kitchen::test_seed {

inline constexpr char kKitchenSection[] = "sec-kitchen";

inline constexpr char kKitchenSectionSQL[] =
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
    "VALUES ('sec-kitchen', 'rest-1', 'Kitchen', 'kitchen_workshop', 't', 't');";

// On top of the menu seed (ci-soup a dish, ci-tea a good): the active semi-finished "ci-stock", the
// good "ci-salt", the service "ci-svc", the inactive dish "ci-old" and the semi-finished "ci-bare"
// without a recipe; the recipes "rv-soup" of ci-soup (tea, then stock) and "rv-stock" of ci-stock (salt).
inline constexpr char kRecipeSeedSQL[] =
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
    "('ci-stock', 'semi_finished', 'Stock', 'SKU-STOCK', 'l', 1, 't', 't'),"
    "('ci-salt', 'good', 'Salt', 'SKU-SALT', 'g', 1, 't', 't'),"
    "('ci-svc', 'service', 'Delivery', 'SKU-SVC', 'pcs', 1, 't', 't'),"
    "('ci-old', 'dish', 'Old dish', 'SKU-OLD', 'pcs', 0, 't', 't'),"
    "('ci-bare', 'semi_finished', 'Bare', 'SKU-BARE', 'l', 1, 't', 't');"
    "INSERT INTO recipe_versions (id, dish_catalog_item_id, version, name, status, yield_quantity, yield_unit, "
    "active, created_at, updated_at) VALUES "
    "('rv-soup', 'ci-soup', 1, 'Soup v1', 'active', 1, 'portion', 1, 't', 't'),"
    "('rv-stock', 'ci-stock', 1, 'Stock v1', 'active', 10, 'l', 1, 't', 't');"
    "INSERT INTO recipe_lines (id, recipe_version_id, catalog_item_id, quantity, unit, loss_percent, created_at, "
    "updated_at, cloud_version, cloud_updated_at) VALUES "
    "('rl-1', 'rv-soup', 'ci-tea', 2, 'pcs', 5, '2024-05-01T09:00:00Z', 't', 3, '2024-04-01T00:00:00Z'),"
    "('rl-2', 'rv-soup', 'ci-stock', 150, 'g', 0, '2024-05-01T09:00:01Z', 't', 0, NULL),"
    "('rl-3', 'rv-stock', 'ci-salt', 5, 'g', 0, '2024-05-01T09:00:00Z', 't', 0, NULL);";

// The open dine-in order of emp-1's shift sh-1 on tab-1, with its edge order id "edge-<id>".
inline std::string OrderSQL(std::string_view order_id) {
  return fmt::format(
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
      "guest_count, opened_at, created_at, updated_at, currency_code) VALUES ('{0}', 'edge-{0}', 'rest-1', "
      "'node-1', 'sh-1', 'open', 'tab-1', 'T1', 2, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z', "
      "'2024-05-01T09:30:00Z', 'RUB');",
      order_id);
}

// An active soup line (mi-soup, ci-soup) of the order.
inline std::string OrderLineSQL(std::string_view line_id, std::string_view order_id) {
  return fmt::format(
      "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
      "total_price, status, created_at, updated_at) VALUES ('{}', '{}', 'mi-soup', 'ci-soup', 'Soup', 1, 500, 500, "
      "'active', '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');",
      line_id, order_id);
}

// The new ticket of a soup line as order handling makes it: one unit, station "hot", created and updated
// at the given time.
inline Ticket SoupTicket(std::string id, std::string order_id, std::string line_id, Time at) {
  return Ticket{.ID = std::move(id),
                .RestaurantID = "rest-1",
                .DeviceID = "node-1",
                .ShiftID = "sh-1",
                .OrderID = std::move(order_id),
                .OrderLineID = std::move(line_id),
                .TableName = "T1",
                .MenuItemID = "mi-soup",
                .CatalogItemID = "ci-soup",
                .Name = "Soup",
                .Quantity = 1,
                .UnitCode = "pcs",
                .StationRoutingKey = "hot",
                .Status = kTicketNew,
                .CreatedAt = at,
                .UpdatedAt = at};
}

}  // namespace norva::kitchen::test_seed
