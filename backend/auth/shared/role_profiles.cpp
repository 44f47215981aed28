/*
 * Builds the fixed table of role profiles, from role name to the list of permission ids it grants.
 * The waiter, cashier, senior cashier and manager lists grow from one another, kitchen and checker
 * are written out separately, and support_admin copies the whole catalogue. The table is built on
 * the first call of RoleProfiles and shared by every later caller.
 */
#include "backend/auth/shared/role_profiles.h"

#include <algorithm>

namespace norva::auth {

namespace role_profiles {

// Takes base by value, so the list passed in stays unchanged and remains a prefix of the result.
// Duplicates are not removed: an id already in base must not be repeated in more.
std::vector<PermissionID> Plus(std::vector<PermissionID> base, std::initializer_list<const char*> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::map<RoleName, RoleProfile> Build() {
  const std::vector<PermissionID> waiter = {
      "pos.employee_shift.open", "pos.employee_shift.close", "pos.employee_shift.view_current",
      "pos.employee_shift.recent", "pos.catalog.view", "pos.floor.view", "pos.menu.view", "pos.order.create",
      "pos.order.view", "pos.guests.view", "pos.guests.manage", "pos.guests.transfer", "pos.order.add_line",
      "pos.order.change_quantity", "pos.order.void_line", "pos.order.close", "pos.pricing.view",
      "pos.precheck.issue", "pos.precheck.view", "pos.precheck.reprint", "pos.check.view", "pos.print.status",
  };
  // The 22 waiter rights plus these 9 make 31; a right added to waiter also reaches every later
  // step up to manager.
  const std::vector<PermissionID> cashier =
      Plus(waiter, {"pos.cash_session.open", "pos.cash_session.view_current", "pos.delivery.create",
                    "pos.delivery.manage", "pos.pricing.discount.apply", "pos.pricing.discount.remove",
                    "pos.pricing.surcharge.apply", "pos.payment.cash", "pos.payment.card.manual"});
  const std::vector<PermissionID> senior_cashier =
      Plus(cashier, {"pos.cash_session.close", "pos.precheck.cancel.request", "pos.payment.refund", "pos.sync.view"});
  const std::vector<PermissionID> manager = Plus(
      senior_cashier,
      {"pos.cash_drawer.record_event", "pos.delivery.prep_override", "pos.delivery.price.approve",
       "pos.payments.external.confirm", "pos.precheck.cancel", "pos.payment.other", "pos.check.reprint",
       "pos.print.retry", "pos.print_routing.view", "pos.print_routing.manage", "pos.checker.use",
       "pos.order.cancel_unconfirmed", "pos.order.delete", "pos.order.menu_refresh", "pos.inventory.stock.receipt",
       "pos.inventory.stock.inventory_count", "pos.inventory.stock.write_off", "pos.inventory.stock.transfer",
       "pos.sync.retry_failed"});
  // Not built on waiter: it can view the current employee shift but holds no right to open or
  // close one.
  const std::vector<PermissionID> kitchen = {
      "pos.employee_shift.view_current", "pos.catalog.view", "pos.kitchen.view", "pos.kitchen.status.change",
      "pos.kitchen.catalog.view", "pos.kitchen.recipe.view", "pos.kitchen.recipe.suggest",
      "pos.kitchen.catalog.suggest", "pos.inventory.stock.receipt", "pos.inventory.stock.inventory_count",
      "pos.inventory.stock.write_off", "pos.inventory.stock.transfer", "pos.inventory.production.complete",
      "pos.inventory.stop_list.view", "pos.inventory.stop_list.update",
  };
  const std::vector<PermissionID> checker = {
      "pos.employee_shift.open", "pos.employee_shift.close", "pos.employee_shift.view_current",
      "pos.employee_shift.recent", "pos.checker.use",
  };
  // A right added to the catalogue lands in this profile with no edit here. Sorting makes the
  // order independent of the catalogue's own.
  std::vector<PermissionID> support_admin(edgepermissions::Catalog().begin(), edgepermissions::Catalog().end());
  std::sort(support_admin.begin(), support_admin.end());

  std::map<RoleName, RoleProfile> profiles;
  // The pairs hold references to the local lists above; each list is copied only when its
  // RoleProfile is made.
  for (auto& [name, permissions] : std::initializer_list<std::pair<const char*, const std::vector<PermissionID>&>>{
           {"waiter", waiter},
           {"cashier", cashier},
           {"senior_cashier", senior_cashier},
           {"manager", manager},
           {"kitchen", kitchen},
           {"checker", checker},
           {"support_admin", support_admin}}) {
    // emplace keeps the existing entry when a key repeats, so a second row with the same name
    // would be dropped silently.
    profiles.emplace(name, RoleProfile{name, permissions});
  }
  return profiles;
}

}  // namespace role_profiles

const std::map<RoleName, RoleProfile>& RoleProfiles() {
  // A function-local static is initialised once, even with concurrent first calls, so the returned
  // reference stays valid while the program runs.
  static const std::map<RoleName, RoleProfile> profiles = role_profiles::Build();
  return profiles;
}

}  // namespace norva::auth
