// The rules of restaurants, devices, roles, employees, floor plans, tables, sales points and sections:
// what normalisation makes of a record, and the first refusal of each broken one.

#include <gtest/gtest.h>

#include <functional>

#include "backend/exchange/inbound/rules.h"
#include "backend/exchange/testing/rules_fixture.h"

namespace norva::exchange::inbound::site_rules_test {

using rules_test_support::kNow;
using rules_test_support::Refused;

// A restaurant with just the four required fields. Mode, boundary and times stay unset, so a test
// that normalises it also runs the defaulting, and a case can break one field at a time.
reference::Restaurant Restaurant() {
  reference::Restaurant r;
  r.ID = "rest-1";
  r.Name = "Central";
  r.Timezone = "Europe/Moscow";
  r.Currency = "RUB";
  return r;
}

// The padded id and currency show trimming, and the boundary of two spaces shows that trimming
// happens before the default is chosen.
TEST(RestaurantRulesTest, BlankBusinessDayBecomesStandardAtFiveAndTheCurrencyUpperCase) {
  reference::Restaurant in = Restaurant();
  in.ID = " rest-1 ";
  in.Currency = " rub ";
  in.BusinessDayBoundaryLocalTime = "  ";
  const reference::Restaurant r = NormalizeRestaurant(in, kNow);
  EXPECT_EQ(r.ID, "rest-1");
  EXPECT_EQ(r.Currency, "RUB");
  EXPECT_EQ(r.BusinessDayMode, "standard");
  EXPECT_EQ(r.BusinessDayBoundaryLocalTime, "05:00");
  EXPECT_EQ(r.CreatedAt, kNow);
  EXPECT_EQ(r.UpdatedAt, kNow);
  EXPECT_TRUE(Refused(ValidateRestaurant(r), ""));
  // A mode of white space is not empty: it is kept and refused.
  in.BusinessDayMode = " ";
  EXPECT_TRUE(Refused(ValidateRestaurant(NormalizeRestaurant(in, kNow)), "unsupported business_day_mode"));
}

// Each row changes one field of a valid restaurant, except the last, which breaks currency and
// mode together to fix which refusal comes first. The boundary rows separate a missing colon, an
// hour or minute that is not a number, and an hour beyond the day; "5:7" shows that leading zeros
// are not demanded.
TEST(RestaurantRulesTest, RefusalsInOrder) {
  const struct {
    std::function<void(reference::Restaurant&)> change;
    std::string refusal;
  } cases[] = {
      {[](auto& r) { r.Name = "   "; }, "restaurant id, name, timezone and currency are required"},
      {[](auto& r) { r.Timezone = ""; }, "restaurant id, name, timezone and currency are required"},
      {[](auto& r) { r.Currency = "ZZZ"; }, "unsupported currency code \"ZZZ\""},
      {[](auto& r) { r.BusinessDayMode = "24/7"; }, "unsupported business_day_mode"},
      {[](auto& r) { r.BusinessDayBoundaryLocalTime = "0500"; }, "business_day_boundary_local_time must use HH:MM"},
      {[](auto& r) { r.BusinessDayBoundaryLocalTime = "x:00"; }, "invalid business_day_boundary_local_time hour"},
      {[](auto& r) { r.BusinessDayBoundaryLocalTime = "05:y"; }, "invalid business_day_boundary_local_time minute"},
      {[](auto& r) { r.BusinessDayBoundaryLocalTime = "24:00"; }, "business_day_boundary_local_time is out of range"},
      {[](auto& r) { r.BusinessDayBoundaryLocalTime = "5:7"; }, ""},
      {[](auto& r) { r.BusinessDayMode = "24_7"; }, ""},
      // The currency is looked at before the business day.
      {[](auto& r) {
         r.Currency = "ZZZ";
         r.BusinessDayMode = "x";
       },
       "unsupported currency code \"ZZZ\""},
  };
  for (const auto& c : cases) {
    // The record is built anew for each row, so a change from one case cannot leak into the next.
    reference::Restaurant r = Restaurant();
    // The change is made before normalisation, so a name of three spaces reaches the validator as
    // an empty string.
    c.change(r);
    EXPECT_TRUE(Refused(ValidateRestaurant(NormalizeRestaurant(r, kNow)), c.refusal)) << c.refusal;
  }
}

TEST(DeviceRulesTest, EveryIdentityFieldIsRequired) {
  // The id is padded to show trimming, and the trailing empty braces leave the times unset so that
  // the normaliser has to fill them with kNow.
  terminal::Device d{" dev-1 ", "rest-1", "POS-1", "Till", "pos", true, {}, {}, {}};
  const terminal::Device n = NormalizeDevice(d, kNow);
  EXPECT_EQ(n.ID, "dev-1");
  EXPECT_EQ(n.RegisteredAt, kNow);
  EXPECT_TRUE(Refused(ValidateDevice(n), ""));
  // The five fields share one type, so pointers to members let a single loop blank each in turn. A
  // field dropped from the validator's condition would make its own pass fail.
  for (auto field : {&terminal::Device::ID, &terminal::Device::RestaurantID, &terminal::Device::DeviceCode,
                     &terminal::Device::Name, &terminal::Device::Type}) {
    // Copying from the intact device keeps exactly one field blank per pass, so the refusal can
    // only come from that field.
    terminal::Device broken = d;
    broken.*field = " \t";
    EXPECT_TRUE(Refused(ValidateDevice(NormalizeDevice(broken, kNow)),
                        "device id, restaurant_id, device_code, name and type are required"));
  }
}

// Each row checks the stored text as well as the verdict. An array and a bare string are valid
// JSON but not objects, so both are stored as "{}". In the object form the unknown id and the
// false grant disappear, and the "permissions" list is rewritten as an object of true values.
// Broken JSON is only trimmed, which is why it still reaches the validator and is refused.
TEST(RoleRulesTest, PermissionsKeepOnlyKnownGrantsInCanonicalForm) {
  const struct {
    std::string in;
    std::string stored;
    std::string refusal;
  } cases[] = {
      {"  ", "{}", ""},
      {"[\"pos.order.view\"]", "{}", ""},
      {"\"pos.order.view\"", "{}", ""},
      {R"({"pos.order.view":true,"no.such.permission":true,"pos.floor.view":false})", R"({"pos.order.view":true})", ""},
      {R"({"permissions":["pos.floor.view","pos.order.view"]})", R"({"pos.floor.view":true,"pos.order.view":true})",
       ""},
      {" {not json ", "{not json", "role id, name and valid permissions_json are required"},
  };
  for (const auto& c : cases) {
    staff::Role role{"role-1", "Waiter", c.in, true, {}, {}};
    const staff::Role n = NormalizeRole(role, kNow);
    EXPECT_EQ(n.PermissionsJSON, c.stored) << c.in;
    EXPECT_TRUE(Refused(ValidateRole(n), c.refusal)) << c.in;
  }
  // A role that never went through normalisation still meets the catalogue check.
  EXPECT_TRUE(Refused(ValidateRole({"role-1", "Waiter", R"({"no.such.permission":true})", true, {}, {}}),
                      "unknown permission id \"no.such.permission\""));
  // The permissions are valid here, so the blank name alone produces the message it shares with
  // malformed JSON.
  EXPECT_TRUE(Refused(ValidateRole(NormalizeRole({"role-1", " ", "{}", true, {}, {}}, kNow)),
                      "role id, name and valid permissions_json are required"));
}

TEST(EmployeeRulesTest, TrimsThePINHashAndRequiresIdentity) {
  staff::Employee e{" emp-1 ", "rest-1", "role-1", " Anna ", " pbkdf2$hash ", true, {}, {}};
  const staff::Employee n = NormalizeEmployee(e, kNow);
  EXPECT_EQ(n.ID, "emp-1");
  EXPECT_EQ(n.Name, "Anna");
  EXPECT_EQ(n.PINHash, "pbkdf2$hash");
  EXPECT_TRUE(Refused(ValidateEmployee(n), ""));
  // The rest of the employee stays complete, so the blank role id, trimmed to nothing, is the sole
  // cause of the refusal.
  e.RoleID = " ";
  EXPECT_TRUE(Refused(ValidateEmployee(NormalizeEmployee(e, kNow)),
                      "employee id, restaurant_id, role_id and name are required"));
}

// One table is changed step by step, so each expectation depends on the state left by the lines
// before it, and a new step has to restore whatever it breaks.
TEST(FloorRulesTest, FloorPlansAndTables) {
  EXPECT_TRUE(Refused(ValidateFloorPlan(NormalizeFloorPlan({"fp-1", "rest-1", " ", true, {}, {}}, kNow)),
                      "floor_plan id, restaurant_id and name are required"));
  topology::Table t;
  t.ID = "t-1";
  t.RestaurantID = "rest-1";
  t.SectionID = "sec-1";
  t.Name = "T1";
  // Zero is the lowest accepted seat count; the -1 below falls just outside it.
  t.Seats = 0;
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), ""));
  const std::string table_rule = "table id, restaurant_id, section_id, name and non-negative seats are required";
  t.Seats = -1;
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), table_rule));
  t.Seats = 2;
  // Position and size are decimal texts, not numbers, which lets the layout check count the digits
  // after the point: "20.5" has one, while the later "10.123" has three against a limit of two.
  t.Layout = topology::TableLayout{"10", "10", "20.5", "10", "rectangle", 0};
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), ""));
  // The layout is checked before every other rule: a bad layout without a name names the layout.
  t.Name = "";
  t.Layout->XPercent = "10.123";
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), "layout decimal precision must be <=2"));
  // The position is repaired before the shape is broken, so the next refusal can only concern the
  // shape.
  t.Layout->XPercent = "10";
  t.Layout->Shape = "oval";
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), "invalid layout size, shape or rotation"));
  t.Layout->Shape = "rectangle";
  // The value is well formed on its own, but a table 20.5 wide placed at 95 no longer fits within
  // 100 percent.
  t.Layout->XPercent = "95";
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), "rotated layout exceeds canvas"));
  // The name is still empty. With the layout gone, the same table now falls through to the general
  // rule, which shows that the layout refusals above were hiding it.
  t.Layout.reset();
  EXPECT_TRUE(Refused(ValidateTable(NormalizeTable(t, kNow)), table_rule));
}

// Two ids are padded to show trimming, one required and one optional. Clearing only the tag
// afterwards ties the refusal to that field.
TEST(SalesPointRulesTest, RequiresTheDefaultTableAndTag) {
  topology::SalesPoint p;
  p.ID = "sp-1";
  p.RestaurantID = "rest-1";
  p.Name = "Bar";
  p.AnalyticsTag = "bar";
  p.DefaultTableID = " t-1 ";
  p.EdgeNodeDeviceID = " node-1 ";
  const topology::SalesPoint n = NormalizeSalesPoint(p, kNow);
  EXPECT_EQ(n.DefaultTableID, "t-1");
  EXPECT_EQ(n.EdgeNodeDeviceID, "node-1");
  EXPECT_TRUE(Refused(ValidateSalesPoint(n), ""));
  p.AnalyticsTag = "";
  EXPECT_TRUE(Refused(ValidateSalesPoint(NormalizeSalesPoint(p, kNow)),
                      "sales point id, restaurant_id, name, analytics_tag and default_table_id are required"));
}

// The rows pair each mode with the references it permits and forbids. "fp-1" in a hall section is
// refused for the default one only; "tag-1" is refused in a hall but accepted in a workshop and an
// entrance; "wh-1" is accepted in a workshop but not in an entrance. The last two rows show that a
// trailing space or a capital letter makes a mode unsupported.
TEST(RestaurantSectionRulesTest, ModeRules) {
  const struct {
    std::string mode;
    bool is_default;
    std::string floor_plan, warehouse, access_tag;
    std::string refusal;
  } cases[] = {
      {"hall_section", true, "", "", "", ""},
      {"hall_section", true, "fp-1", "", "", "default section cannot have floor_plan_id"},
      {"hall_section", false, "fp-1", "", "", ""},
      {"hall_section", false, "", "", "tag-1", "floor_plan section cannot have access_tag_id"},
      {"hall_section", true, "  ", "", "", ""},  // a blank plan is trimmed away
      {"kitchen_workshop", false, "fp-1", "", "", "kitchen workshop cannot have floor_plan_id"},
      {"kitchen_workshop", false, "", "wh-1", "tag-1", ""},
      {"entrance", false, "", "wh-1", "", "entrance section cannot have floor_plan_id or warehouse_id"},
      {"entrance", false, "fp-1", "", "", "entrance section cannot have floor_plan_id or warehouse_id"},
      {"entrance", false, "", "", "tag-1", ""},
      {"entrance ", false, "", "", "", "unsupported restaurant section mode"},
      {"Hall_section", false, "", "", "", "unsupported restaurant section mode"},
  };
  for (const auto& c : cases) {
    topology::RestaurantSection s;
    s.ID = "sec-1";
    s.RestaurantID = "rest-1";
    s.Name = "Hall";
    s.Mode = c.mode;
    s.IsDefault = c.is_default;
    // The references go in untrimmed, so the row with a plan of two spaces depends on
    // NormalizeRestaurantSection emptying it before the validator looks.
    s.FloorPlanID = c.floor_plan;
    s.WarehouseID = c.warehouse;
    s.AccessTagID = c.access_tag;
    EXPECT_TRUE(Refused(ValidateRestaurantSection(NormalizeRestaurantSection(s, kNow)), c.refusal)) << c.mode;
  }
  topology::RestaurantSection nameless;
  nameless.ID = "sec-1";
  nameless.RestaurantID = "rest-1";
  // The mode is wrong as well as the name missing, so getting the identity message shows that
  // identity is checked before the mode.
  nameless.Mode = "bogus";
  EXPECT_TRUE(Refused(ValidateRestaurantSection(NormalizeRestaurantSection(nameless, kNow)),
                      "restaurant section id, restaurant_id and name are required"));
}

}  // namespace norva::exchange::inbound::site_rules_test
