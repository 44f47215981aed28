#pragma once
// For the tests of discounts, surcharges, guests and the guest transfer, on top of the order seed of
// order_seed_fixture.h (the open order o-1 of node-1 on tab-1 with its guest g-1): the order's lines,
// a second guest, the restaurant's pricing policies and a second restaurant. No test framework needed.

#include "common/platform/base/result.h"

namespace norva::order::guest_test_site {

// A command's outcome without its value.
template <class T>
Status Outcome(const Result<T>& result) {
  if (result) return Ok();
  return Fail(result.error());
}

// l-1 soup 300 and l-2 tea 100 of g-1 (the guest that moves), l-3 tea 100 of g-2, and l-9 a voided tea
// of g-1; all of tax profile tp-vat (exclusive 10 %).
inline constexpr char kLinesSeedSQL[] =
    "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
    "VALUES ('g-2', 'o-1', 2, '2024-05-01T09:30:00Z', '2024-05-01T09:30:00Z');"
    "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, total_price, "
    "currency_code, tax_profile_id, status, created_at, updated_at, order_guest_id) VALUES "
    "('l-1', 'o-1', 'mi-soup', 'ci-soup', 'Soup', 1, 300, 300, 'RUB', 'tp-vat', 'active', '2024-05-01T09:31:00Z', "
    "'2024-05-01T09:31:00Z', 'g-1'),"
    "('l-2', 'o-1', 'mi-tea', 'ci-tea', 'Tea', 1, 100, 100, 'RUB', 'tp-vat', 'active', '2024-05-01T09:31:01Z', "
    "'2024-05-01T09:31:01Z', 'g-1'),"
    "('l-3', 'o-1', 'mi-tea', 'ci-tea', 'Tea', 1, 100, 100, 'RUB', 'tp-vat', 'active', '2024-05-01T09:31:02Z', "
    "'2024-05-01T09:31:02Z', 'g-2'),"
    "('l-9', 'o-1', 'mi-tea', 'ci-tea', 'Tea', 1, 100, 100, 'RUB', 'tp-vat', 'voided', '2024-05-01T09:31:03Z', "
    "'2024-05-01T09:31:03Z', 'g-1');";

// The second restaurant rest-2, and the policies: pp-order 10 % off the order (index 1), pp-line 50
// off a line (index 2), pp-boss 100 off the order needing "pos.pricing.boss" (index 3), pp-off an
// inactive one, pp-manual a manual one, pp-other of rest-2, pp-svc a 5 % service charge (index 4),
// pp-fee a named fee (revision 2), pp-line-svc a line-scoped surcharge.
inline constexpr char kPoliciesSeedSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
    "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, amount_minor, "
    "value_basis_points, application_index, requires_permission, manual, active, created_at, updated_at, "
    "calculation_mode, calculation_basis, application_phase, fee_tax_behavior, policy_revision) VALUES "
    "('pp-order', 'rest-1', 'discount', 'Happy hour', 'order', 'percentage', 0, 1000, 1, '', 0, 1, 't', 't', "
    "'ordered', '', '', 'none', 1),"
    "('pp-line', 'rest-1', 'discount', 'Line promo', 'line', 'fixed', 50, 0, 2, '', 0, 1, 't', 't', 'ordered', '', "
    "'', 'none', 1),"
    "('pp-boss', 'rest-1', 'discount', 'Boss', 'order', 'fixed', 100, 0, 3, 'pos.pricing.boss', 0, 1, 't', 't', "
    "'ordered', '', '', 'none', 1),"
    "('pp-off', 'rest-1', 'discount', 'Off', 'order', 'fixed', 10, 0, 5, '', 0, 0, 't', 't', 'ordered', '', '', "
    "'none', 1),"
    "('pp-manual', 'rest-1', 'discount', 'Manual', 'order', 'fixed', 10, 0, 6, '', 1, 1, 't', 't', 'ordered', '', "
    "'', 'none', 1),"
    "('pp-other', 'rest-2', 'discount', 'Other', 'order', 'fixed', 10, 0, 7, '', 0, 1, 't', 't', 'ordered', '', "
    "'', 'none', 1),"
    "('pp-svc', 'rest-1', 'surcharge', 'Service', 'order', 'percentage', 0, 500, 4, '', 0, 1, 't', 't', "
    "'ordered', '', '', 'none', 1),"
    "('pp-fee', 'rest-1', 'surcharge', 'Packing fee', 'order', 'fixed', 30, 0, 1, '', 0, 1, 't', 't', "
    "'named_basis', 'after_discounts_before_tax', 'after_discounts_before_tax', 'none', 2),"
    "('pp-line-svc', 'rest-1', 'surcharge', 'Line service', 'line', 'fixed', 10, 0, 8, '', 0, 1, 't', 't', "
    "'ordered', '', '', 'none', 1);";

}  // namespace norva::order::guest_test_site
