// The payload check over whole commands: stream names, the order in which records are judged, the
// row errors of the staff stream, the pricing stream's checks across records, and a valid command of
// every stream.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "backend/exchange/domain/sync_exchange.h"
#include "backend/exchange/testing/master_data_fixture.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/exchange/testing/rules_fixture.h"
#include "backend/platform/domainerror/domainerror.h"

namespace norva::exchange::inbound::validate_payload_test {

using master_data_fixture::ValidCommand;
using rules_test_support::kNow;
using rules_test_support::Refused;

// The tests below feed ValidatePayload through this helper at one fixed time. Most start from a
// fresh valid command, break chosen fields and compare the refusal, so the message shows which
// check fired first. Streams are passed by value, which keeps the strings alive for the span that
// ValidatePayload takes.
Status Check(std::vector<std::string> streams, const ApplyMasterDataCommand& c) {
  return ValidatePayload(streams, kNow, c);
}

TEST(ValidatePayloadTest, AValidCommandOfEveryStreamPasses) {
  const ApplyMasterDataCommand c = ValidCommand();
  // The list comes from the exchange's own constant, so a stream added there without a branch in
  // CheckStream fails this test as unsupported.
  std::vector<std::string> all(exchange::kExchangeStreams.begin(), exchange::kExchangeStreams.end());
  EXPECT_TRUE(Refused(Check(all, c), ""));
  // Each stream is also checked alone, which shows that none needs another one listed beside it.
  for (const std::string& stream : all) EXPECT_TRUE(Refused(Check({stream}, c), "")) << stream;
  // With no stream listed the loop in ValidatePayload does not run, so the command is accepted
  // unread.
  EXPECT_TRUE(Refused(Check({}, c), ""));
}

// What each stream's records of the valid command become when normalised for storage.
TEST(ValidatePayloadTest, TheValidCommandOfEveryStreamIsStoredNormalised) {
  // The fixture is deliberately untidy, with values such as " rest-1 " and " rub ", so the
  // expected results below differ from what was sent.
  const ApplyMasterDataCommand c = ValidCommand();
  const std::string pkg = c.RestaurantID;

  const auto restaurant = NormalizeRestaurant(c.Restaurants[0], kNow);  // restaurants
  // Joining the fields lets one comparison cover them all, and a failure prints them side by side.
  // Here " rest-1 " is trimmed and " rub " becomes "RUB".
  EXPECT_EQ(restaurant.ID + "|" + restaurant.Currency + "|" + restaurant.BusinessDayMode + "|" +
                restaurant.BusinessDayBoundaryLocalTime,
            "rest-1|RUB|standard|05:00");
  // The time passed in is expected back, which is why the normalisers take it as an argument and
  // the test can compare exactly.
  EXPECT_EQ(NormalizeDevice(c.Devices[0], kNow).RegisteredAt, kNow);  // devices
  const auto role = NormalizeRole(c.Roles[0], kNow);                  // staff
  EXPECT_EQ(role.Name, "Waiter");
  EXPECT_EQ(role.PermissionsJSON, R"({"pos.order.view":true})");
  EXPECT_EQ(NormalizeEmployee(c.Employees[0], kNow).PINHash, "pbkdf2-sha256$1000$c2FsdA$aGFzaA");
  EXPECT_EQ(NormalizeFloorPlan(c.FloorPlans[0], kNow).CreatedAt, kNow);  // floor
  EXPECT_EQ(NormalizeTable(c.Tables[0], kNow).UpdatedAt, kNow);
  EXPECT_EQ(NormalizeRestaurantSection(c.RestaurantSections[0], kNow).CreatedAt, kNow);  // restaurant_sections
  EXPECT_EQ(NormalizeSalesPoint(c.SalesPoints[0], kNow).CreatedAt, kNow);                // sales_points
  EXPECT_FALSE(NormalizeCatalogFolder(c.Folders[0]).ParentID.has_value());              // catalog
  EXPECT_TRUE(NormalizeCatalogItem(c.CatalogItems[1], kNow).SingleUnitPerLine);
  EXPECT_EQ(NormalizeModifierGroupBinding(c.ModifierBindings[0]).TargetType, "tag");
  const auto menu_item = NormalizeMenuItem(c.MenuItems[0], kNow);  // menu
  EXPECT_EQ(menu_item.Currency + "|" + menu_item.RuntimeStatus, "RUB|available");
  EXPECT_EQ(NormalizeTaxRule(c.TaxRules[0], kNow).CalculationMoment, "after_discounts_surcharges");  // pricing
  const auto discount = NormalizePricingPolicy(c.PricingPolicies[0], kNow);
  EXPECT_EQ(discount.CalculationMode + "|" + discount.FeeTaxBehavior, "ordered|none");
  // The second policy is sent with scope "line" and normalises to "order", so its stored scope
  // differs from the one the cloud wrote.
  EXPECT_EQ(NormalizePricingPolicy(c.PricingPolicies[1], kNow).Scope, "order");
  EXPECT_EQ(NormalizeRecipeVersion(c.RecipeVersions[0], kNow).CreatedAt, kNow);  // recipes
  EXPECT_EQ(NormalizeRecipeLine(c.RecipeLines[0], kNow).CreatedAt, kNow);
  // This normaliser receives the package restaurant, the source of the value when a record leaves
  // its own blank.
  EXPECT_EQ(NormalizeWarehouseReference(c.Warehouses[0], pkg, kNow).RestaurantID, "rest-1");  // inventory_reference
  const auto stop = NormalizeStopListEntry(c.StopLists[0], pkg, kNow);
  EXPECT_EQ(stop.RestaurantID + "|" + stop.Source, "rest-1|cloud");
  EXPECT_EQ(MapProposalFeedbackStatus(c.CatalogSuggestions[0].Status).value(), "approved");  // proposal_feedback
  EXPECT_EQ(MapProposalFeedbackStatus(c.RecipeSuggestions[0].Status).value(), "synced");
  const auto tmpl = NormalizeReceiptTemplate(c.ReceiptTemplates[0]);  // receipt_templates
  EXPECT_EQ(std::to_string(tmpl.Level) + "|" + std::to_string(tmpl.Version) + "|" + tmpl.PrinterClass, "1|1|generic");
  const auto printer = NormalizeReceiptPrinter(c.Printers[0], pkg);  // printers
  // The printer type arrives as "TCP" and is lowered to "tcp".
  EXPECT_EQ(printer.Type + "|" + printer.PaperCutType + "|" + printer.RestaurantID, "tcp|partial|rest-1");
  // The fixture's IsActive is false, yet the normalised printer is active, so code that reads the
  // raw flag would see the opposite value.
  EXPECT_TRUE(printer.IsActive);
  EXPECT_EQ(printer.CloudVersion, 3);
  EXPECT_EQ(NormalizePaymentMethod(c.PaymentMethods[0], pkg, kNow).RestaurantID, "rest-1");  // payment_methods
  EXPECT_EQ(NormalizeCurrencyProfile(c.Currencies[0]).AlphaCode, "RUB");                      // currencies
  EXPECT_EQ(NormalizeSupplier(c.Suppliers[0], pkg, kNow).RestaurantID, "rest-1");             // suppliers
}

TEST(ValidatePayloadTest, StreamNamesAreComparedExactly) {
  const ApplyMasterDataCommand c = ValidCommand();
  // A different case or a leading space makes the name unknown. Names are not normalised, unlike
  // the fields of the records.
  EXPECT_TRUE(Refused(Check({"Staff"}, c), "unsupported master data stream \"Staff\""));
  EXPECT_TRUE(Refused(Check({" staff"}, c), "unsupported master data stream \" staff\""));
  // The streams before the unknown one are checked first.
  ApplyMasterDataCommand bad = c;
  // The same command now has one bad device, so whichever of the two listed streams comes first
  // decides the message.
  bad.Devices[0].Name = "";
  EXPECT_TRUE(
      Refused(Check({"devices", "bogus"}, bad), "device id, restaurant_id, device_code, name and type are required"));
  // With the order reversed, the unknown name stops the check before the bad device is reached.
  EXPECT_TRUE(Refused(Check({"bogus", "devices"}, bad), "unsupported master data stream \"bogus\""));
}

TEST(ValidatePayloadTest, StaffRowErrorsNameTheRowWithAMaskedID) {
  ApplyMasterDataCommand c = ValidCommand();
  staff::Employee good = c.Employees[0];
  // Three of the four rows keep the same id and still pass, because staff rows are judged one at a
  // time and not compared with each other. The refusal must therefore name index 3.
  c.Employees = {good, good, good, good};
  c.Employees[3].ID = "0190c2a7-91f0-7b55-8c3e-5f1a2b3c4d5e";
  c.Employees[3].RoleID = "";
  auto st = Check({"staff"}, c);
  ASSERT_FALSE(st);
  // The invalid-operation prefix appears twice: once from the row error and once from the employee
  // rule's message embedded in it. The UUID is cut to its first eight characters.
  EXPECT_EQ(st.error().message(),
            "invalid domain operation: master-data validation failed: stream=staff row_kind=employee row_index=3 "
            "row_id=0190c2a7...: invalid domain operation: employee id, restaurant_id, role_id and name are required");
  // The wrapped error keeps its kind, so callers can test for it without reading the text.
  EXPECT_TRUE(Is(st.error(), domainerror::kErrInvalidDomainOperation));

  c.Employees[3].ID = " emp-0008 ";  // 8 bytes once trimmed: shown whole
  st = Check({"staff"}, c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row_index=3 row_id=emp-0008: "), std::string::npos) << st.error().message();

  // Trimming leaves nothing of this id, so the message shows the word "empty" in its place.
  c.Employees[3].ID = "   ";
  st = Check({"staff"}, c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row_index=3 row_id=empty: "), std::string::npos) << st.error().message();

  // Roles are judged before employees.
  c.Roles.push_back({"role-x", "Broken", "[not json", true, {}, {}});
  // The employee at index 3 is still broken, so the role's refusal proves the order. The new role
  // stands behind the fixture's single one, which gives it index 1.
  st = Check({"staff"}, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid domain operation: master-data validation failed: stream=staff row_kind=role row_index=1 "
            "row_id=role-x: invalid domain operation: role id, name and valid permissions_json are required");
}

TEST(ValidatePayloadTest, TheFirstRefusalWinsInArrayOrder) {
  ApplyMasterDataCommand c = ValidCommand();
  // One record in each of the three floor arrays is broken at the start. Repairing them from the
  // first array to the last uncovers the next refusal each time.
  c.FloorPlans[0].Name = "";
  c.Tables[0].Seats = -1;
  c.RestaurantSections[0].Mode = "x";
  EXPECT_TRUE(Refused(Check({"floor"}, c), "floor_plan id, restaurant_id and name are required"));
  c.FloorPlans[0].Name = "Main";
  // With the plan repaired, the negative seat count is reached before the bad section mode,
  // because tables are checked ahead of sections.
  EXPECT_TRUE(
      Refused(Check({"floor"}, c), "table id, restaurant_id, section_id, name and non-negative seats are required"));
  c.Tables[0].Seats = 1;
  EXPECT_TRUE(Refused(Check({"floor"}, c), "unsupported restaurant section mode"));
  // The sections belong to both streams and are judged alike in each.
  EXPECT_TRUE(Refused(Check({"restaurant_sections"}, c), "unsupported restaurant section mode"));
  EXPECT_TRUE(Refused(Check({"restaurant_sections", "floor"}, c), "unsupported restaurant section mode"));

  ApplyMasterDataCommand catalog = ValidCommand();
  // This breaks the last catalog array and the next line breaks the first. The folder is reported
  // first although its fault was added second, so array position decides.
  catalog.MenuItemModifierGroups[0].MenuItemID = "";
  catalog.Folders[0].Name = "";
  EXPECT_TRUE(Refused(Check({"catalog"}, catalog), "catalog folder id and name are required"));
  catalog.Folders[0].Name = "Food";
  EXPECT_TRUE(Refused(Check({"catalog"}, catalog), "menu item modifier group ids are required"));
  // The menu stream does not judge the links, which the catalog stream carries.
  EXPECT_TRUE(Refused(Check({"menu"}, catalog), ""));
}

TEST(ValidatePayloadTest, ArraysOfUnlistedStreamsAreNotLookedAt) {
  ApplyMasterDataCommand c = ValidCommand();
  // Two streams are broken here. The first check lists neither of them and passes; the second
  // lists both.
  c.MenuItems[0].Price = -1;
  c.Printers[0].CPL = 7;
  EXPECT_TRUE(Refused(Check({"restaurants", "staff", "catalog", "currencies"}, c), ""));
  // Both listed streams are wrong, and the printer is reported because its stream is named first,
  // although the price was broken before it.
  EXPECT_TRUE(Refused(Check({"printers", "menu"}, c), "receipt printer cpl must be one of 32, 42, 48, 56, 80"));
}

// The cloud's printers are held to the address rule of the site's own: a TCP printer's address is a
// host name or an IP address, else the stream is refused before anything is written.
TEST(ValidatePayloadTest, ACloudPrinterAddressIsAHostNameOrAnIPAddress) {
  // One expected text serves every refused address, so a printer turned down for another reason
  // would fail its case.
  const std::string refusal = "receipt printer address must be a host name, an IPv4 or an IPv6 address";
  struct Case {
    std::string type;
    std::string address;
    std::string refused;
  };
  // Host names allow no underscore and at most 253 characters, so the 300-character name fails. A
  // port or square brackets make the text neither a bare address nor a host name. The padded IPv4
  // address passes because it is trimmed first, and "TCP" is lowered before the check, so the rule
  // applies to it as well.
  const Case cases[] = {
      {"tcp", " 10.0.0.5 ", ""},
      {"tcp", "2001:db8::5", ""},
      {"tcp", "kitchen-printer.local", ""},
      {"tcp", std::string(300, 'k'), refusal},
      {"tcp", "kitchen_printer.local", refusal},
      {"TCP", "10.0.0.5:9100", refusal},
      {"tcp", "[2001:db8::5]", refusal},
      // A USB printer is not reached at its address.
      {"usb", "kitchen_printer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.address);
    // Each case starts from its own valid command, so the type and address set here are the sole
    // difference from a passing one.
    ApplyMasterDataCommand cmd = ValidCommand();
    cmd.Printers[0].Type = c.type;
    cmd.Printers[0].Address = c.address;
    EXPECT_TRUE(Refused(Check({"printers"}, cmd), c.refused));
  }
}

TEST(ValidatePayloadTest, PricingChecksRunAfterItsArraysInOrder) {
  ApplyMasterDataCommand c = ValidCommand();
  // Faults are added from the last pricing check back to the first and are not repaired. Each new
  // fault sits earlier in CheckStream, so its refusal must replace the previous one.
  c.DeliveryPrepOverride->RestaurantID = "rest-2";
  auto st = Check({"pricing_policy"}, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid domain operation");

  // Copying the block repeats its id. This is reported ahead of the foreign prep override, which
  // is still in place.
  c.DeliveryNumberBlocks.push_back(c.DeliveryNumberBlocks[0]);
  EXPECT_TRUE(Refused(Check({"pricing_policy"}, c), "duplicate delivery number block id"));
  c.DeliveryCancelReasons.push_back(c.DeliveryCancelReasons[0]);
  // The copied reason gets a new id, so the repeated code is all that is left to refuse.
  c.DeliveryCancelReasons[1].ID = "cr-2";
  EXPECT_TRUE(Refused(Check({"pricing_policy"}, c), "duplicate delivery cancel reason code"));
  c.DeliverySettings->RestaurantID = "rest-9";
  EXPECT_TRUE(Refused(Check({"pricing_policy"}, c), "invalid restaurant delivery settings"));
  // Policies are checked with the stream's arrays, ahead of the delivery checks, so an index of 0
  // hides the three delivery faults already present.
  c.PricingPolicies[1].ApplicationIndex = 0;
  EXPECT_TRUE(Refused(Check({"pricing_policy"}, c), "pricing policy identity and application_index are required"));
  // Tax rules come before policies within the stream, so this last fault is the one reported
  // although four others remain.
  c.TaxRules[0].Mode = "x";
  EXPECT_TRUE(Refused(Check({"pricing_policy"}, c), "unsupported tax mode"));
}

// A package writes its own restaurant's records only: one record of another restaurant refuses the
// whole command, in every stream whose records name a restaurant; a record of the package restaurant
// among blanks, or one that names none and takes the package's, passes.
TEST(ValidatePayloadTest, ARecordOfAnotherRestaurantRefusesTheWholePackage) {
  // A case holds the stream to check, a function that writes a restaurant name into one of its
  // records, and the array and index that the refusal must mention.
  struct Case {
    const char* stream;
    std::function<void(ApplyMasterDataCommand&, const std::string&)> name_restaurant;
    const char* record;  // as the refusal names it
  };
  // For restaurants the record's own id is changed, since that is what names it. Some streams
  // appear twice because two of their arrays carry a restaurant, and each needs the check.
  const Case cases[] = {
      {"restaurants", [](auto& c, const std::string& r) { c.Restaurants[0].ID = r; }, "restaurants record 0"},
      {"devices", [](auto& c, const std::string& r) { c.Devices[0].RestaurantID = r; }, "devices record 0"},
      {"staff", [](auto& c, const std::string& r) { c.Employees[0].RestaurantID = r; }, "employees record 0"},
      {"floor", [](auto& c, const std::string& r) { c.Tables[0].RestaurantID = r; }, "tables record 0"},
      {"restaurant_sections", [](auto& c, const std::string& r) { c.RestaurantSections[0].RestaurantID = r; },
       "restaurant_sections record 0"},
      {"sales_points", [](auto& c, const std::string& r) { c.SalesPoints[0].RestaurantID = r; },
       "sales_points record 0"},
      {"catalog", [](auto& c, const std::string& r) { c.ModifierGroups[0].RestaurantID = r; },
       "modifier_groups record 0"},
      {"catalog", [](auto& c, const std::string& r) { c.FolderParameters[0].RestaurantID = r; },
       "folder_parameters record 0"},
      {"inventory_reference", [](auto& c, const std::string& r) { c.StopLists[0].RestaurantID = r; },
       "stop_lists record 0"},
      {"inventory_reference", [](auto& c, const std::string& r) { c.Warehouses[0].RestaurantID = r; },
       "warehouses record 0"},
      {"suppliers", [](auto& c, const std::string& r) { c.Suppliers[0].RestaurantID = r; }, "suppliers record 0"},
      {"pricing_policy", [](auto& c, const std::string& r) { c.ServiceChargeRules[0].RestaurantID = r; },
       "service_charge_rules record 0"},
      {"payment_methods", [](auto& c, const std::string& r) { c.PaymentMethods[0].RestaurantID = r; },
       "payment_methods record 0"},
      {"printers", [](auto& c, const std::string& r) { c.Printers[0].RestaurantID = r; }, "printers record 0"},
      {"receipt_templates", [](auto& c, const std::string& r) { c.ReceiptTemplates[0].RestaurantID = r; },
       "receipt_templates record 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ApplyMasterDataCommand other = ValidCommand();
    c.name_restaurant(other, "rest-2");
    // With just the case's own stream listed, the refusal must come from the record changed above.
    Status refused = Check({c.stream}, other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), domainerror::kErrInvalidDomainOperation));
    // The text is searched for and not compared whole, because the staff stream wraps the same
    // refusal in its row error.
    EXPECT_NE(refused.error().message().find(std::string(c.record) +
                                             R"( names restaurant "rest-2", not the package restaurant "rest-1")"),
              std::string::npos)
        << refused.error().message();
    // Among every stream it is refused all the same.
    std::vector<std::string> all(exchange::kExchangeStreams.begin(), exchange::kExchangeStreams.end());
    // The other streams are still valid, but one foreign record is enough to refuse the command.
    EXPECT_FALSE(Check(all, other));

    ApplyMasterDataCommand padded = ValidCommand();
    // Spaces around the package's own restaurant must not count as another one, because the
    // record's name is trimmed before the comparison.
    c.name_restaurant(padded, " rest-1 ");
    EXPECT_TRUE(Refused(Check({c.stream}, padded), ""));
  }
  // A record whose restaurant defaults to the package's names no other one.
  ApplyMasterDataCommand blank = ValidCommand();
  // Stop lists and suppliers are normalised with the package restaurant, so these blanks become
  // "rest-1" before the comparison.
  blank.StopLists[0].RestaurantID = "";
  blank.Suppliers[0].RestaurantID = " ";
  EXPECT_TRUE(Refused(Check({"inventory_reference", "suppliers"}, blank), ""));
  // The package restaurant is compared trimmed.
  ApplyMasterDataCommand spaced = ValidCommand();
  // Here the padding is on the package's side. None of the three streams passes the package
  // restaurant to its normalisers, so the pass rests on the trimming in OfPackageRestaurant.
  spaced.RestaurantID = " rest-1 ";
  EXPECT_TRUE(Refused(Check({"devices", "staff", "floor"}, spaced), ""));
}

TEST(ValidatePayloadTest, TheCommandIsOnlyRead) {
  // An unchanged copy is kept so that fields can be compared after the checks have run.
  const ApplyMasterDataCommand before = ValidCommand();
  ApplyMasterDataCommand c = before;
  c.Employees[0].Name = "";
  std::vector<std::string> all(exchange::kExchangeStreams.begin(), exchange::kExchangeStreams.end());
  // A refused check runs first and an accepted one follows, so the assertions below cover both
  // ways out of ValidatePayload.
  EXPECT_FALSE(Check(all, c));
  c.Employees[0].Name = before.Employees[0].Name;
  EXPECT_TRUE(Refused(Check(all, c), ""));
  // These fields are ones that normalising would change: the id would lose its spaces and the
  // currency would become "RUB". Finding them as sent shows that the checks worked on copies.
  EXPECT_EQ(c.Restaurants[0].ID, " rest-1 ");
  EXPECT_EQ(c.Restaurants[0].Currency, " rub ");
  EXPECT_EQ(c.Roles[0].PermissionsJSON, before.Roles[0].PermissionsJSON);
  EXPECT_EQ(c.Printers[0].Type, "TCP");
  // A normalised printer would be active and a normalised second policy would have scope "order".
  // The raw values here confirm that whoever stores the command still has to normalise it.
  EXPECT_FALSE(c.Printers[0].IsActive);
  EXPECT_EQ(c.PricingPolicies[1].Scope, "line");
  EXPECT_EQ(c.Currencies[0].AlphaCode, " rub ");
}

}  // namespace norva::exchange::inbound::validate_payload_test
