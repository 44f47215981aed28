#pragma once
// The entrance section a checker operator stands at: one saved row per restaurant and employee,
// replaced by each selection.

#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::checker {

struct OperatorSetting {
  std::string RestaurantID;
  std::string EmployeeID;
  std::string SectionID;
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(OperatorSetting, (RestaurantID, "restaurant_id"), (EmployeeID, "employee_id"),
                  (SectionID, "section_id"), (UpdatedAt, "updated_at"));

}  // namespace norva::checker
