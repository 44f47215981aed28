#pragma once
// The restaurant-wide preparation override of delivery orders: extra minutes added to every
// preparation time until it expires. The current state per restaurant, set by an operator at the edge
// or published by the cloud.

#include <cstdint>
#include <string>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::deliveryprep {

inline constexpr std::int64_t kMaxExtraMinutes = 1440;
inline constexpr std::size_t kMaxReasonCodePoints = 1000;

struct State {
  std::string RestaurantID;
  std::string NodeDeviceID;
  std::string ChangeID;
  std::int64_t Version = 0;
  std::int64_t ExtraMinutes = 0;
  Time SetAt{};
  Time ExpiresAt{};
  std::string EmployeeID;
  std::string Reason;

  // Restaurant, node, change and employee present; version at least 1; extra minutes 0..1440; a set
  // time; a reason not blank and at most 1000 code points; ExpiresAt - SetAt a whole number of
  // minutes within 0..24 h, zero exactly when the extra minutes are. Otherwise the plain error
  // "invalid delivery preparation state".
  Status Validate() const;

  // The extra minutes in force at now: ExtraMinutes while SetAt <= now < ExpiresAt, else 0.
  std::int64_t ActiveExtra(Time now) const;

  bool operator==(const State&) const = default;
};
NORVA_JSON_RECORD(State, (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"), (ChangeID, "change_id"),
                  (Version, "version"), (ExtraMinutes, "extra_minutes"), (SetAt, "set_at"),
                  (ExpiresAt, "expires_at"), (EmployeeID, "employee_id"), (Reason, "reason"));

}  // namespace norva::deliveryprep

namespace norva::delivery {

// The stored record of one applied operator change of the override: the hash of its request and the
// state it produced.
struct PrepOverrideCommandRecord {
  std::string PayloadHash;
  deliveryprep::State State;
};

}  // namespace norva::delivery
