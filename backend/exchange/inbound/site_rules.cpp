// The rules of the organisation and floor records: restaurants, devices, roles, employees, floor
// plans, tables, sales points and restaurant sections.

#include "backend/auth/shared/permissions.h"
#include "backend/exchange/inbound/rule_support.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/reference/domain/business_day.h"
#include "common/edgepermissions/edgepermissions.h"
#include "common/platform/json/codec.h"

namespace norva::exchange::inbound {

using rule_support::Blank;
using rule_support::Invalid;
using rule_support::OrNow;
using rule_support::Trim;

reference::Restaurant NormalizeRestaurant(const reference::Restaurant& restaurant, Time now) {
  reference::Restaurant r = restaurant;
  Trim(r.ID);
  Trim(r.Name);
  Trim(r.Timezone);
  r.Currency = rule_support::TrimmedUpper(r.Currency);
  // The mode is compared as received, without trimming, so only a truly empty one gets the
  // default. The boundary below is trimmed first, so one of spaces alone does fall back to its
  // default.
  if (r.BusinessDayMode.empty()) r.BusinessDayMode = reference::kBusinessDayModeStandard;
  Trim(r.BusinessDayBoundaryLocalTime);
  if (r.BusinessDayBoundaryLocalTime.empty()) r.BusinessDayBoundaryLocalTime = reference::kDefaultBusinessDayBoundary;
  // Both times are filled from the same now, so a record that arrives with neither has equal
  // creation and update times.
  r.CreatedAt = OrNow(r.CreatedAt, now);
  r.UpdatedAt = OrNow(r.UpdatedAt, now);
  return r;
}

Status ValidateRestaurant(const reference::Restaurant& r) {
  if (Blank(r.ID) || Blank(r.Name) || Blank(r.Timezone) || Blank(r.Currency)) {
    return Fail(Invalid("restaurant id, name, timezone and currency are required"));
  }
  // The currency check's own text is kept as the detail, but the error takes the shared
  // invalid-operation kind.
  if (auto code = reference::ValidateCurrencyCode(r.Currency); !code) {
    return Fail(rule_support::InvalidAround(code.error()));
  }
  // The call serves as a check only: its normalised value is dropped and the record is const here,
  // so a boundary accepted as "5:7" keeps that spelling.
  NORVA_TRY_VOID(reference::NormalizeBusinessDayConfig(r.BusinessDayMode, r.BusinessDayBoundaryLocalTime));
  return Ok();
}

terminal::Device NormalizeDevice(const terminal::Device& device, Time now) {
  terminal::Device d = device;
  Trim(d.ID);
  Trim(d.RestaurantID);
  Trim(d.DeviceCode);
  Trim(d.Name);
  Trim(d.Type);
  d.RegisteredAt = OrNow(d.RegisteredAt, now);
  d.CreatedAt = OrNow(d.CreatedAt, now);
  d.UpdatedAt = OrNow(d.UpdatedAt, now);
  return d;
}

Status ValidateDevice(const terminal::Device& d) {
  if (Blank(d.ID) || Blank(d.RestaurantID) || Blank(d.DeviceCode) || Blank(d.Name) || Blank(d.Type)) {
    return Fail(Invalid("device id, restaurant_id, device_code, name and type are required"));
  }
  return Ok();
}

staff::Role NormalizeRole(const staff::Role& role, Time now) {
  staff::Role r = role;
  Trim(r.ID);
  Trim(r.Name);
  Trim(r.PermissionsJSON);
  // The text takes one of three paths: blank becomes an object without grants, parseable JSON is
  // rewritten, and text that does not parse is left alone. Turning broken text into "{}" here
  // would hide it from ValidateRole.
  if (r.PermissionsJSON.empty()) {
    r.PermissionsJSON = "{}";
  } else if (json::ParseWhole(r.PermissionsJSON)) {
    auto canonical = edgepermissions::CanonicalJSON(r.PermissionsJSON);
    // JSON that parses but has no canonical form also ends as "{}", so the role is stored without
    // grants and is not refused for it.
    r.PermissionsJSON = canonical ? *canonical : "{}";
  }
  r.CreatedAt = OrNow(r.CreatedAt, now);
  r.UpdatedAt = OrNow(r.UpdatedAt, now);
  return r;
}

Status ValidateRole(const staff::Role& r) {
  // Syntax is tested before the permission check below, so malformed text is reported with the
  // general role message.
  if (Blank(r.ID) || Blank(r.Name) || Blank(r.PermissionsJSON) || !json::ParseWhole(r.PermissionsJSON)) {
    return Fail(Invalid("role id, name and valid permissions_json are required"));
  }
  // This matters for a role that skipped NormalizeRole: an unknown permission id is still in its
  // text and is refused here.
  if (auto st = auth::ValidatePermissionsJSON(r.PermissionsJSON); !st) {
    return Fail(rule_support::InvalidAround(st.error()));
  }
  return Ok();
}

staff::Employee NormalizeEmployee(const staff::Employee& employee, Time now) {
  staff::Employee e = employee;
  Trim(e.ID);
  Trim(e.RestaurantID);
  Trim(e.RoleID);
  Trim(e.Name);
  Trim(e.PINHash);
  e.CreatedAt = OrNow(e.CreatedAt, now);
  e.UpdatedAt = OrNow(e.UpdatedAt, now);
  return e;
}

Status ValidateEmployee(const staff::Employee& e) {
  // The PIN hash is left out of the required fields because only the staff stream carries it; an
  // employee with an empty hash passes.
  if (Blank(e.ID) || Blank(e.RestaurantID) || Blank(e.RoleID) || Blank(e.Name)) {
    return Fail(Invalid("employee id, restaurant_id, role_id and name are required"));
  }
  return Ok();
}

topology::FloorPlan NormalizeFloorPlan(const topology::FloorPlan& plan, Time now) {
  topology::FloorPlan p = plan;
  Trim(p.ID);
  Trim(p.RestaurantID);
  Trim(p.Name);
  p.CreatedAt = OrNow(p.CreatedAt, now);
  p.UpdatedAt = OrNow(p.UpdatedAt, now);
  return p;
}

Status ValidateFloorPlan(const topology::FloorPlan& p) {
  if (Blank(p.ID) || Blank(p.RestaurantID) || Blank(p.Name)) {
    return Fail(Invalid("floor_plan id, restaurant_id and name are required"));
  }
  return Ok();
}

topology::Table NormalizeTable(const topology::Table& table, Time now) {
  topology::Table t = table;
  Trim(t.ID);
  Trim(t.RestaurantID);
  Trim(t.FloorPlanID);
  Trim(t.SectionID);
  Trim(t.Name);
  t.CreatedAt = OrNow(t.CreatedAt, now);
  t.UpdatedAt = OrNow(t.UpdatedAt, now);
  return t;
}

Status ValidateTable(const topology::Table& t) {
  // The layout is optional. When it is present its refusal is returned first, so a table with both
  // a bad layout and a blank name reports the layout.
  if (t.Layout) {
    const topology::TableLayout& l = *t.Layout;
    NORVA_TRY_VOID(topology::ValidateTableLayout(l.XPercent, l.YPercent, l.WidthPercent, l.HeightPercent, l.Shape,
                                                 l.RotationDegrees));
  }
  // Zero seats are accepted and -1 is refused. FloorPlanID is trimmed by NormalizeTable but not
  // required, so a table may name a section without naming a plan.
  if (Blank(t.ID) || Blank(t.RestaurantID) || Blank(t.SectionID) || Blank(t.Name) || t.Seats < 0) {
    return Fail(Invalid("table id, restaurant_id, section_id, name and non-negative seats are required"));
  }
  return Ok();
}

topology::SalesPoint NormalizeSalesPoint(const topology::SalesPoint& point, Time now) {
  topology::SalesPoint p = point;
  Trim(p.ID);
  Trim(p.RestaurantID);
  Trim(p.Name);
  Trim(p.AnalyticsTag);
  Trim(p.DefaultTableID);
  Trim(p.EdgeNodeDeviceID);
  p.CreatedAt = OrNow(p.CreatedAt, now);
  p.UpdatedAt = OrNow(p.UpdatedAt, now);
  return p;
}

Status ValidateSalesPoint(const topology::SalesPoint& p) {
  // EdgeNodeDeviceID is the one trimmed field missing from this test, so a sales point may come
  // without it.
  if (Blank(p.ID) || Blank(p.RestaurantID) || Blank(p.Name) || Blank(p.AnalyticsTag) || Blank(p.DefaultTableID)) {
    return Fail(Invalid("sales point id, restaurant_id, name, analytics_tag and default_table_id are required"));
  }
  return Ok();
}

topology::RestaurantSection NormalizeRestaurantSection(const topology::RestaurantSection& section, Time now) {
  topology::RestaurantSection s = section;
  Trim(s.ID);
  Trim(s.RestaurantID);
  Trim(s.Name);
  // These three references must be trimmed before validation, because the validator tests them
  // with empty() and not with Blank: an untrimmed "  " would count as a floor plan and refuse a
  // default hall section.
  Trim(s.FloorPlanID);
  Trim(s.WarehouseID);
  Trim(s.AccessTagID);
  s.CreatedAt = OrNow(s.CreatedAt, now);
  s.UpdatedAt = OrNow(s.UpdatedAt, now);
  return s;
}

// Identity comes first, then the mode decides which references are allowed. The record is expected
// to have passed NormalizeRestaurantSection.
Status ValidateRestaurantSection(const topology::RestaurantSection& s) {
  if (Blank(s.ID) || Blank(s.RestaurantID) || Blank(s.Name)) {
    return Fail(Invalid("restaurant section id, restaurant_id and name are required"));
  }
  const bool has_plan = !s.FloorPlanID.empty();
  // Modes are matched exactly. A hall section may carry a floor plan unless it is the default one:
  // "fp-1" passes with IsDefault false and is refused with it true. A warehouse is not restricted
  // here.
  if (s.Mode == topology::kSectionModeHallSection) {
    if (s.IsDefault && has_plan) return Fail(Invalid("default section cannot have floor_plan_id"));
    if (!s.AccessTagID.empty()) return Fail(Invalid("floor_plan section cannot have access_tag_id"));
    return Ok();
  }
  if (s.Mode == topology::kSectionModeKitchenWorkshop) {
    // Only the floor plan is ruled out for this mode; a warehouse and an access tag may both be
    // set.
    if (has_plan) return Fail(Invalid("kitchen workshop cannot have floor_plan_id"));
    return Ok();
  }
  if (s.Mode == topology::kSectionModeEntrance) {
    // An entrance may still carry an access tag, the reference that a hall section must not have.
    if (has_plan || !s.WarehouseID.empty()) {
      return Fail(Invalid("entrance section cannot have floor_plan_id or warehouse_id"));
    }
    return Ok();
  }
  // Reached by each mode that equals none of the three constants, including the empty one and near
  // misses such as "entrance " with its trailing space.
  return Fail(Invalid("unsupported restaurant section mode"));
}

}  // namespace norva::exchange::inbound
