#pragma once
// A site provider orders can be admitted on, for delivery tests, benchmarks and the end-to-end test:
// the store test site with its ids made UUIDv7s (the delivery inbox takes nothing else), node paired
// and provisioned, the menu of the integration (soup 500 with two modifiers, tea 200, VAT 10 %
// added), published delivery settings open around the clock in UTC with automatic acceptance, a
// number block, and a manager with the price-approval right and a PIN. Also the "delivery.create"
// payload of a basket, in the form the cloud sends it. No test framework.

#include <string>
#include <vector>

#include "backend/delivery/domain/basket.h"
#include "common/platform/json/codec.h"
#include "backend/sales/order/testing/delivery_order_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::delivery::testing {

inline constexpr char kRestaurantID[] = "0190f072-0000-7000-8000-000000000001";
inline constexpr char kNodeID[] = "0190f06e-0000-7000-8000-000000000001";
inline constexpr char kIntegrationID[] = "0190f069-0000-7000-8000-000000000001";
inline constexpr char kManagerPIN[] = "4321";

// The SQL with the site's restaurant, node and integration ids replaced by their UUIDv7s.
inline std::string Uuidified(std::string sql) {
  const std::pair<std::string, std::string> ids[] = {
      {"'rest-1'", std::string("'") + kRestaurantID + "'"},
      {"'node-1'", std::string("'") + kNodeID + "'"},
      {"'int-1'", std::string("'") + kIntegrationID + "'"}};
  for (const auto& [from, to] : ids) {
    for (std::size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      sql.replace(at, from.size(), to);
    }
  }
  return sql;
}

// The number block "nb-1" of the node: from..to, cursor at next, never resetting, the template given.
inline std::string NumberBlockSQL(const std::string& id, std::int64_t from, std::int64_t to, std::int64_t next,
                                  std::int64_t low_water = 10, const std::string& tmpl = "D-{SEQ:4}",
                                  const std::string& policy = "never", const std::string& bucket = "") {
  return std::string("INSERT INTO delivery_number_blocks (id, restaurant_id, node_device_id, period_bucket, from_seq, "
                     "to_seq, config_revision, template, reset_policy, low_water, next_seq) VALUES ('") +
         id + "', '" + kRestaurantID + "', '" + kNodeID + "', '" + bucket + "', " + std::to_string(from) + ", " +
         std::to_string(to) + ", 1, '" + tmpl + "', '" + policy + "', " + std::to_string(low_water) + ", " +
         std::to_string(next) + ");";
}

// Published settings of revision 1: both modes, 20 minutes of preparation, every day around the clock.
inline std::string PublishedSettingsSQL(bool auto_accept = true) {
  json::OrderedJson intervals = json::OrderedJson::array();
  for (int day = 1; day <= 7; ++day) {
    intervals.push_back({{"weekday", day}, {"start", "00:00"}, {"end", "12:00"}});
    intervals.push_back({{"weekday", day}, {"start", "12:00"}, {"end", "00:00"}});
  }
  const json::OrderedJson ordering = {
      {"fulfillment_modes", {"delivery", "pickup"}},
      {"pickup_preparation_minutes", 20},
      {"schedule", {{"intervals", intervals}, {"date_exceptions", json::OrderedJson::array()}}}};
  return std::string("INSERT INTO restaurant_delivery_settings (restaurant_id, revision, delivery_auto_accept_enabled, "
                     "ordering_enabled, ordering_paused, ordering_json, applied_at) VALUES ('") +
         kRestaurantID + "', 1, " + (auto_accept ? "1" : "0") + ", 1, 0, '" + json::Dump(ordering) +
         "', '2024-05-01T08:00:00Z');";
}

// Everything but the settings and the number blocks; the operator emp-1 holds the given permissions.
inline std::string IntakeSiteBaseSQL(std::initializer_list<std::string_view> permissions) {
  using namespace order::store_test_seed;
  return Uuidified(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                   testkit::GrantSQL(permissions) + ";" + kMenuSeedSQL + kSyncStateSeedSQL +
                   order::app::delivery_fixture::kIntegrationMenuSQL +
                   "INSERT INTO edge_provisioning_state (id, node_device_id, restaurant_id, status, created_at, "
                   "updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 't', 't');"
                   "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES "
                   "('role-mgr', 'Manager', '{\"pos.delivery.manage\":true,\"pos.delivery.price.approve\":true}', 1, "
                   "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
                   "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, "
                   "updated_at) VALUES ('emp-mgr', 'rest-1', 'role-mgr', 'Maria', '" +
                   testkit::TestPINHash(kManagerPIN) + "', 1, '2024-05-01T09:00:01Z', '2024-05-01T09:00:01Z');");
}

// A basket line of the soup (optionally with both modifiers) or the tea, with the members the cloud
// adds to the basket form.
struct CloudLine {
  std::string ExternalLineID;
  std::string MenuItemID = "mi-soup";
  std::int64_t Quantity = 1;
  bool Modifiers = false;
};

inline std::string BasketLinesJSON(const std::vector<CloudLine>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CloudLine& l = lines[i];
    if (i > 0) out += ",";
    out += "{\"external_line_id\":\"" + l.ExternalLineID + "\",\"external_menu_item_id\":\"ext-" + l.MenuItemID +
           "\",\"menu_item_id\":\"" + l.MenuItemID + "\",\"quantity\":" + std::to_string(l.Quantity) +
           ",\"unit_code\":\"pcs\",\"modifiers\":" +
           (l.Modifiers ? "[{\"modifier_group_id\":\"mg-size\",\"modifier_option_id\":\"mo-big\",\"quantity\":1},"
                          "{\"modifier_group_id\":\"mg-size\",\"modifier_option_id\":\"mo-bread\",\"quantity\":1}]"
                        : "[]") +
           "}";
  }
  return out + "]";
}

// The menu prices of the lines with 10 % tax added: what the node prices them at, line by line.
inline Price MenuPrice(const std::vector<CloudLine>& lines, std::string currency = "RUB") {
  Price p{.Currency = std::move(currency)};
  for (const CloudLine& l : lines) {
    const std::int64_t unit = l.MenuItemID == "mi-tea" ? 200 : 500;
    LinePrice lp{.ExternalLineID = l.ExternalLineID, .Quantity = l.Quantity, .UnitPriceMinor = unit};
    std::int64_t modifiers = 0;
    if (l.Modifiers) {
      lp.ModifierPrices = {{"mg-size", "mo-big", 1, 50}, {"mg-size", "mo-bread", 1, 30}};
      modifiers = 80;
    }
    lp.SubtotalMinor = unit * l.Quantity + modifiers;
    p.SubtotalMinor += lp.SubtotalMinor;
    p.Lines.push_back(std::move(lp));
  }
  p.TaxMinor = p.SubtotalMinor / 10;
  p.TotalMinor = p.SubtotalMinor + p.TaxMinor;
  return p;
}

}  // namespace norva::delivery::testing
