#pragma once
// For tests and benchmarks of delivery orders, on top of the store test site (testing/site.h), the
// menu seed and the sync states of order_seed_fixture.h: the menu of the integration "int-1" (the
// soup and the tea of the menu seed, a single-unit pass and a quarantined item, all of source
// "int-1"), the restaurant's automatic delivery fee (a fixed 150 "named_basis" surcharge switched on
// in its delivery settings), a schedule open around the clock in UTC, and the creation command of a
// delivery order of that integration. No test framework needed.

#include <cstdint>
#include <string>
#include <vector>

#include "backend/sales/order/app/system_delivery.h"

namespace norva::order::app::delivery_fixture {

inline constexpr char kIntegration[] = "int-1";

inline constexpr char kIntegrationMenuSQL[] =
    "UPDATE menu_items SET source_connection_id = 'int-1';"
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, single_unit_per_line, quarantined, active, "
    "created_at, updated_at) VALUES ('ci-pass', 'good', 'Pass', 'SKU-PASS', 'pcs', 1, 0, 1, 't', 't'),"
    "('ci-q', 'good', 'Held', 'SKU-Q', 'pcs', 0, 1, 1, 't', 't'),"
    "('ci-local', 'good', 'Local', 'SKU-LOCAL', 'pcs', 0, 0, 1, 't', 't');"
    "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, tax_profile_id, active, created_at, "
    "updated_at, source_connection_id) VALUES ('mi-pass', 'ci-pass', 'Pass', 900, 'RUB', 'tp-vat', 1, "
    "'2024-05-01T09:00:02Z', '2024-05-01T09:00:02Z', 'int-1'),"
    "('mi-q', 'ci-q', 'Held', 300, 'RUB', 'tp-vat', 1, '2024-05-01T09:00:03Z', '2024-05-01T09:00:03Z', 'int-1'),"
    "('mi-local', 'ci-local', 'Local', 300, 'RUB', 'tp-vat', 1, '2024-05-01T09:00:04Z', '2024-05-01T09:00:04Z', "
    "NULL);";

inline constexpr char kDeliveryFeeSQL[] =
    "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, amount_minor, "
    "application_index, created_at, updated_at, calculation_mode, calculation_basis, application_phase, "
    "fee_tax_behavior, policy_revision) VALUES ('pp-fee', 'rest-1', 'surcharge', 'Delivery fee', 'order', 'fixed', "
    "150, 1, 't', 't', 'named_basis', 'after_discounts_before_tax', 'after_discounts_before_tax', 'none', 1);"
    "INSERT INTO restaurant_delivery_settings (restaurant_id, revision, delivery_fee_enabled, delivery_fee_policy_id) "
    "VALUES ('rest-1', 1, 1, 'pp-fee');";

// rest-1's schedule in UTC: both modes, 20 minutes of preparation, every day 00:00-12:00 and 12:00
// into the next day.
inline delivery::ScheduleConfiguration AroundTheClock() {
  std::vector<delivery::ScheduleInterval> intervals;
  for (std::int64_t day = 1; day <= 7; ++day) {
    intervals.push_back({day, "00:00", "12:00"});
    intervals.push_back({day, "12:00", "00:00"});
  }
  return delivery::ScheduleConfiguration{.RestaurantID = "rest-1",
                                         .Revision = 1,
                                         .Timezone = "UTC",
                                         .OrderingEnabled = true,
                                         .Modes = std::vector<std::string>{"delivery", "pickup"},
                                         .PickupPreparationMinutes = 20,
                                         .Intervals = std::move(intervals)};
}

// The marketplace snapshot of int-1: 15 % commission after discounts and taxes.
inline pricing::ExternalPricingSnapshot Snapshot() {
  return pricing::ExternalPricingSnapshot{.SourceConnectionID = kIntegration,
                                          .Revision = 1,
                                          .CommissionBasisPoints = 1500,
                                          .CommissionCalculationBasis = "after_discounts_after_tax",
                                          .ExtractionOrder = {"tax", "commission", "discounts_surcharges", "named_fees"}};
}

// A delivery order of int-1 on node-1 ready at the given time: two soups with both modifiers at the
// approved prices 450 (modifiers 40 and 20) and one tea at 180, with the snapshot.
inline CreateSystemDeliveryOrderCommand DeliveryOrder(std::string command_id, std::string delivery_order_id,
                                                      std::string ready_at) {
  return CreateSystemDeliveryOrderCommand{
      .CommandID = std::move(command_id),
      .DeliveryOrderID = std::move(delivery_order_id),
      .IntegrationID = kIntegration,
      .RestaurantID = "rest-1",
      .NodeDeviceID = "node-1",
      .FulfillmentMode = "delivery",
      .Lines = {SystemDeliveryOrderLine{.MenuItemID = "mi-soup",
                                        .Quantity = 2,
                                        .SelectedModifiers = {{"mg-size", "mo-big", 1}, {"mg-size", "mo-bread", 1}},
                                        .ApprovedPrice = ApprovedLinePrice{.UnitPriceMinor = 450,
                                                                           .Modifiers = {{"mg-size", "mo-big", 40},
                                                                                         {"mg-size", "mo-bread", 20}}}},
                SystemDeliveryOrderLine{
                    .MenuItemID = "mi-tea", .Quantity = 1, .ApprovedPrice = ApprovedLinePrice{.UnitPriceMinor = 180}}},
      .Schedule = delivery::ScheduleRequest{.ReadyAt = ParseOffsetTime(ready_at).value(),
                                            .Configuration = AroundTheClock()},
      .ExternalPricing = Snapshot()};
}

}  // namespace norva::order::app::delivery_fixture
