#pragma once
// A site manual delivery and pickup orders can be entered on, for delivery tests, benchmarks and the
// end-to-end test: the provider-order site (UUIDv7 ids, paired node, published settings with 20
// minutes of pickup preparation around the clock, a number block), the open shift of the operator
// emp-1 and the local menu items "mi-local" (300) and "mi-side" (150, both VAT 10 % added), with emp-1 holding the rights an
// operator entering, paying and settling such orders needs. Also the creation command. No test
// framework.

#include <string>
#include <vector>

#include "backend/delivery/app/manual_orders.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "testing/site.h"

namespace norva::delivery::testing {

// What emp-1 may do on the manual-order site.
inline std::string ManualSiteSQL() {
  return IntakeSiteBaseSQL({"pos.delivery.create", "pos.delivery.manage", "pos.order.add_line",
                            "pos.order.change_quantity", "pos.order.void_line", "pos.order.view",
                            "pos.order.close", "pos.guests.transfer", "pos.precheck.issue", "pos.precheck.cancel",
                            "pos.precheck.view", "pos.payment.cash", "pos.check.view", "pos.pricing.discount.apply",
                            "pos.pricing.surcharge.apply"}) +
         Uuidified(testkit::kDiningSeedSQL) + PublishedSettingsSQL(false) + NumberBlockSQL("nb-1", 1, 999, 1) +
         "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, tax_profile_id, active, created_at, "
         "updated_at) VALUES ('mi-side', 'ci-local', 'Side', 150, 'RUB', 'tp-vat', 1, '2024-05-01T09:00:05Z', "
         "'2024-05-01T09:00:05Z');";
}

// emp-1's command on the paired node, with its metadata filled.
inline app::CreateManualDeliveryOrderCommand ManualOrderCommand(const std::string& command_id, std::string mode,
                                                                 int lines, bool asap = true) {
  app::CreateManualDeliveryOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.NodeDeviceID = kNodeID;
  cmd.CommandID = command_id;
  cmd.FulfillmentMode = std::move(mode);
  cmd.ASAP = asap;
  cmd.Recipient.DisplayName = "Анна Петрова";
  cmd.Recipient.Contacts.push_back(Contact{.Kind = "phone", .Value = "+7 (999) 123-45-67", .Source = "operator"});
  if (cmd.FulfillmentMode == "delivery") {
    cmd.Recipient.Address = Address{.Formatted = "Тверская 1", .CountryCode = "RU"};
  }
  for (int i = 0; i < lines; ++i) {
    cmd.Lines.push_back(app::ManualOrderLine{.MenuItemID = i % 2 == 0 ? "mi-local" : "mi-side", .Quantity = 1});
  }
  return cmd;
}

}  // namespace norva::delivery::testing
