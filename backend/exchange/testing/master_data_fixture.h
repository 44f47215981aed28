/*
 * Fills one command in memory, stream by stream, and returns it by value, so a caller can alter
 * its own copy without touching anyone else's. The records form a small web joined by literal ids:
 * employee to role, table to section to floor plan, menu item to catalog item and tax profile,
 * recipe line to recipe version and ingredient. The ids are plain strings that nothing here
 * checks, so renaming one means changing the records that point at it too. Some later records
 * start as copies of earlier ones, which makes the order of assignments matter.
 */
#pragma once
// A valid master-data command of restaurant "rest-1" holding records of all 17 streams, each in the
// form the cloud sends (untrimmed texts, blank defaults, unset times), for tests and benchmarks.

#include <string>

#include "backend/exchange/inbound/command.h"

namespace norva::exchange::inbound::master_data_fixture {

inline ApplyMasterDataCommand ValidCommand() {
  ApplyMasterDataCommand c;
  c.RestaurantID = "rest-1";
  c.CloudVersion = 7;

  reference::Restaurant restaurant;
  // The blanks are part of the data: this id equals the command's "rest-1" only after trimming,
  // and the currency below also needs its case folded to read "RUB".
  restaurant.ID = " rest-1 ";
  restaurant.Name = "Central";
  restaurant.Timezone = "Europe/Moscow";
  restaurant.Currency = " rub ";
  restaurant.Active = true;
  c.Restaurants.push_back(restaurant);

  c.Devices.push_back({"dev-1", "rest-1", "POS-1", "Till 1", "pos", true, {}, {}, {}});

  c.Roles.push_back({"role-w", " Waiter ", R"({"pos.order.view":true,"pos.unknown":true})", true, {}, {}});
  // "role-w" must match the role above. The id "emp-w" is used again further down, by the
  // preparation override and the approved catalog suggestion.
  c.Employees.push_back({"emp-w", "rest-1", "role-w", "Anna", " pbkdf2-sha256$1000$c2FsdA$aGFzaA ", true, {}, {}});

  c.FloorPlans.push_back({"fp-1", "rest-1", "Main hall", true, {}, {}});
  topology::Table table;
  table.ID = "t-1";
  table.RestaurantID = "rest-1";
  // Names a section that is appended only later. The two go into separate lists, so what has to
  // agree is the id, not the order of the calls.
  table.SectionID = "sec-hall";
  table.Name = "T1";
  table.Seats = 4;
  table.Active = true;
  table.Layout = topology::TableLayout{"10", "10", "12.5", "12.5", "circle", 0};
  c.Tables.push_back(table);
  topology::RestaurantSection hall;
  hall.ID = "sec-hall";
  hall.RestaurantID = "rest-1";
  hall.Name = "Hall";
  hall.Mode = "hall_section";
  hall.FloorPlanID = "fp-1";
  hall.IsActive = true;
  hall.Version = 1;
  c.RestaurantSections.push_back(hall);
  topology::SalesPoint point;
  point.ID = "sp-1";
  point.RestaurantID = "rest-1";
  point.Name = "Bar";
  point.AnalyticsTag = "bar";
  point.DefaultTableID = "t-1";
  // The same node id appears in the number block and the preparation override below; it is not the
  // id of the till "dev-1".
  point.EdgeNodeDeviceID = "node-1";
  point.IsActive = true;
  point.Version = 1;
  c.SalesPoints.push_back(point);

  // The second value is a single blank, not an empty or omitted one, so code that tests it for
  // emptiness must trim first.
  c.Folders.push_back({"f-food", std::string(" "), "Food", 1, true});
  c.FolderParameters.push_back({"fp-spice", "rest-1", "f-food", "spice", "json", R"({"level":2})"});
  c.Tags.push_back({"tag-veg", "Vegan", "vegan", true});
  catalog::CatalogItem item;
  item.ID = "ci-soup";
  item.Type = "dish";
  item.FolderID = "f-food";
  item.Name = "Soup";
  item.SKU = "SKU-1";
  item.BaseUnit = "portion";
  item.Active = true;
  c.CatalogItems.push_back(item);
  // Copied once the soup is complete, so folder, base unit and active flag carry over. The
  // beetroot is copied from the soup as well, not from this ticket, and so does not pick up the QR
  // and validity settings.
  catalog::CatalogItem ticket = item;
  ticket.ID = "ci-ticket";
  ticket.Type = "service";
  ticket.Name = "Entrance ticket";
  ticket.SKU = "SKU-T";
  ticket.QRConfirmationEnabled = true;
  ticket.ValidityMode = "business_date";
  c.CatalogItems.push_back(ticket);
  // The soup's ingredient: a recipe line takes goods and semi-finished items only.
  catalog::CatalogItem beet = item;
  beet.ID = "ci-beet";
  beet.Type = "good";
  beet.Name = "Beetroot";
  beet.SKU = "SKU-B";
  beet.BaseUnit = "g";
  c.CatalogItems.push_back(beet);
  c.ItemTags.push_back({"ci-soup", "tag-veg"});
  c.ModifierGroups.push_back({"mg-1", "rest-1", "Sauce", false, 0, 2, true});
  c.ModifierOptions.push_back({"mo-1", "rest-1", "mg-1", "", "Garlic", 50, true});
  // Ties the group to "tag-veg", the tag the soup carries; the next line also links the same group
  // directly to the soup's menu item.
  c.ModifierBindings.push_back({"mb-1", "rest-1", "mg-1", " tag ", "tag-veg", 0, true});
  c.MenuItemModifierGroups.push_back({"mi-soup", "mg-1", 1});

  menu::MenuItem menu_item;
  menu_item.ID = "mi-soup";
  menu_item.CatalogItemID = "ci-soup";
  menu_item.Name = "Soup";
  menu_item.Price = 450;
  menu_item.Currency = "rub";
  menu_item.TaxProfileID = "tp-vat";
  menu_item.Active = true;
  c.MenuItems.push_back(menu_item);

  c.TaxProfiles.push_back({"tp-vat", "VAT 20", false, true, {}, {}});
  pricing::TaxRule vat;
  vat.ID = "tr-vat";
  vat.TaxProfileID = "tp-vat";
  vat.Name = "VAT";
  vat.Kind = "percentage";
  vat.Mode = "inclusive";
  // 2000 basis points are 20 percent, in step with the profile name "VAT 20".
  vat.RateBasisPoints = 2000;
  vat.Active = true;
  c.TaxRules.push_back(vat);
  c.ServiceChargeRules.push_back({"sc-1", "rest-1", "Service", "service_charge", "percentage", 0, 1000, true, {}, {}});
  pricing::PricingPolicy discount;
  discount.ID = "pp-happy";
  discount.RestaurantID = "rest-1";
  discount.Kind = "discount";
  discount.Name = "Happy hour";
  discount.Scope = "order";
  discount.AmountKind = "percentage";
  discount.ValueBasisPoints = 1000;
  discount.ApplicationIndex = 1;
  discount.Active = true;
  c.PricingPolicies.push_back(discount);
  // Inherits the percentage kind and the 1000 basis points (10 percent) from the discount. The
  // application index is changed to 2 so that the two policies do not share a position.
  pricing::PricingPolicy surcharge = discount;
  surcharge.ID = "pp-late";
  surcharge.Kind = "surcharge";
  surcharge.Name = "Late night";
  surcharge.Scope = "line";
  surcharge.ApplicationIndex = 2;
  c.PricingPolicies.push_back(surcharge);
  pricing::domain::RestaurantDeliverySettings settings;
  settings.RestaurantID = "rest-1";
  settings.Revision = 2;
  settings.OrderingSettings.FulfillmentModes = std::vector<std::string>{"delivery"};
  settings.OrderingSettings.PickupPreparationMinutes = 15;
  settings.OrderingSettings.OrderingEnabled = true;
  settings.OrderingSettings.Schedule.Intervals = {{1, "10:00", "22:00"}};
  c.DeliverySettings = settings;
  c.DeliveryCancelReasons.push_back(
      {"cr-1", "no_courier", "Нет курьера", "No courier", "Tidak ada kurir", "ask", true, true, 0});
  c.DeliveryNumberBlocks.push_back({"nb-1", "rest-1", "node-1", "", 1, 500, 1, "D-{SEQ:3}", "never", 50, 0});
  // A fixed instant keeps runs repeatable: midnight UTC plus 18 hours is 18:00, and 45 minutes
  // more gives 18:45, a quarter of an hour before the 19:00 of kNow in rules_fixture.h.
  const Time set_at = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + std::chrono::hours{18};
  c.DeliveryPrepOverride = deliveryprep::State{
      "rest-1", "node-1", "chg-1", 1, 10, set_at, set_at + std::chrono::minutes{45}, "emp-w", "Rush"};

  recipe::RecipeVersion version;
  version.ID = "rv-soup";
  version.DishCatalogItemID = "ci-soup";
  version.Version = 1;
  version.Name = "Soup";
  version.Status = "active";
  version.YieldQuantity = 1;
  version.YieldUnit = "portion";
  version.Active = true;
  c.RecipeVersions.push_back(version);
  recipe::RecipeLine line;
  line.ID = "rl-1";
  line.RecipeVersionID = "rv-soup";
  line.CatalogItemID = "ci-beet";
  line.Quantity = 300;
  // Grams, as in the beetroot's base unit, just as the version's yield unit repeats the soup's
  // "portion".
  line.Unit = "g";
  line.LossPercent = 5;
  c.RecipeLines.push_back(line);

  inventory::WarehouseReference warehouse;
  warehouse.ID = "wh-1";
  warehouse.Name = "Main store";
  warehouse.Kind = "store";
  warehouse.Default = true;
  warehouse.Active = true;
  c.Warehouses.push_back(warehouse);
  inventory::StopListEntry stop;
  stop.ID = "sl-1";
  stop.CatalogItemID = "ci-soup";
  stop.AvailableQuantity = 3;
  stop.Active = true;
  c.StopLists.push_back(stop);

  // The approved suggestion has its last two texts filled and its second field blank; the pending
  // one leaves its first field and both closing texts blank.
  c.CatalogSuggestions.push_back({"sug-1", "", "approved", "Fine", "emp-w"});
  c.RecipeSuggestions.push_back({"", "sug-2", "pending", "", ""});

  printing::Template tmpl;
  tmpl.ID = "tpl-1";
  tmpl.DocumentType = "check_nonfiscal";
  tmpl.Name = "Check";
  tmpl.Content = "{{total}}";
  tmpl.CPL = 48;
  tmpl.IsDefault = true;
  c.ReceiptTemplates.push_back(tmpl);
  printing::Printer printer;
  printer.ID = "pr-1";
  printer.Name = "Kitchen";
  printer.Type = "TCP";
  printer.Address = "10.0.0.5";
  printer.Port = 9100;
  // Equal to the CPL of the template above.
  printer.CPL = 48;
  printer.Version = 3;
  c.Printers.push_back(printer);

  payment::PaymentMethodRef method;
  method.ID = "pm-qr";
  method.Code = "qr";
  method.Name = "QR payment";
  method.Kind = "card";
  method.Enabled = true;
  c.PaymentMethods.push_back(method);

  reference::CurrencyProfile rub;
  rub.NumericCode = 643;
  // Padded and in lower case like the restaurant's currency, while the menu item has a bare "rub";
  // the three agree exactly only once trimmed.
  rub.AlphaCode = " rub ";
  rub.MinorUnitDigits = 2;
  rub.DisplayName = "Russian ruble";
  rub.Symbol = "₽";
  c.Currencies.push_back(rub);

  inventory::SupplierRef supplier;
  supplier.ID = "sup-1";
  supplier.Name = "Farm";
  supplier.Enabled = true;
  c.Suppliers.push_back(supplier);
  return c;
}

}  // namespace norva::exchange::inbound::master_data_fixture
