// The JSON codec of Employee declared in staff.h.

#include <tuple>
#include <type_traits>

#include "backend/staff/domain/staff.h"
#include "common/platform/json/codec.h"

namespace norva::staff {

namespace employee_json {

// The members a master-data package delivers for an employee, the PIN hash among them.
struct EmployeeWire {
  std::string ID;
  std::string RestaurantID;
  std::string RoleID;
  std::string Name;
  // This member is why decoding needs a type of its own: the field list of Employee, which Encode
  // walks, does not write it.
  std::string PINHash;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
// KnownMembers filters by these names, so a member missing from this list is dropped on reading
// without an error.
NORVA_JSON_RECORD(EmployeeWire, (ID, "id"), (RestaurantID, "restaurant_id"), (RoleID, "role_id"), (Name, "name"),
                  (PINHash, "pin_hash"), (Active, "active"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The object less the members EmployeeWire does not know.
json::Json KnownMembers(const json::Json& j) {
  json::Json known = json::Json::object();
  // Copies a member only if it is present; an absent one stays absent and does not become null.
  // For example, id and cloud_version go in and only id comes out.
  std::apply(
      [&](const auto&... field) {
        ((j.contains(field.name) ? (known[field.name] = j.at(field.name), 0) : 0), ...);
      },
      NorvaJsonFields(static_cast<const EmployeeWire*>(nullptr)));
  return known;
}

}  // namespace employee_json

}  // namespace norva::staff

namespace norva::json {

// Null succeeds and leaves out as it was. Otherwise out is written only after the whole wire
// object has decoded, so an error leaves it unchanged too.
Status Codec<staff::Employee, void>::Decode(const Json& j, staff::Employee& out, std::string_view path) {
  if (j.is_null()) return Ok();
  // Must come before KnownMembers, which looks members up by name.
  if (!j.is_object()) return Fail(detail::TypeError(j, path, kName));
  staff::employee_json::EmployeeWire wire;
  NORVA_TRY_VOID(Codec<staff::employee_json::EmployeeWire>::Decode(staff::employee_json::KnownMembers(j), wire, path));
  out.ID = std::move(wire.ID);
  out.RestaurantID = std::move(wire.RestaurantID);
  out.RoleID = std::move(wire.RoleID);
  out.Name = std::move(wire.Name);
  out.PINHash = std::move(wire.PINHash);
  out.Active = wire.Active;
  out.CreatedAt = wire.CreatedAt;
  out.UpdatedAt = wire.UpdatedAt;
  return Ok();
}

OrderedJson Codec<staff::Employee, void>::Encode(const staff::Employee& v) {
  OrderedJson obj = OrderedJson::object();
  std::apply(
      [&](const auto&... field) {
        (([&] {
           const auto& member = v.*(field.member);
           using M = std::decay_t<decltype(member)>;
           // Leaves only the inner lambda, so one empty field is skipped and the remaining fields
           // are still written.
           if ((field.flags & field_flags::kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
           obj[field.name] = Codec<M>::Encode(member);
         }()),
         ...);
      },
      NorvaJsonFields(static_cast<const staff::Employee*>(nullptr)));
  return obj;
}

}  // namespace norva::json
