/*
 * Answers two questions about a restaurant's delivery settings: whether ordering was published,
 * and whether the alert minutes are in range. The outer record hands the range check down to the
 * embedded alert settings.
 */
#include "backend/sales/pricing/domain/delivery_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::pricing::domain {

Status AlertSettings::Validate() const {
  // The table holds pointers, so no optional is copied, and its order decides which value is
  // reported when several are out of range.
  const std::array<std::pair<std::string_view, const std::optional<std::int64_t>*>, 8> settings = {{
      {"alert_intake_wait_warn_minutes", &AlertIntakeWaitWarnMinutes},
      {"alert_release_late_minutes", &AlertReleaseLateMinutes},
      {"alert_prepare_warn_minutes", &AlertPrepareWarnMinutes},
      {"alert_courier_wait_warn_minutes", &AlertCourierWaitWarnMinutes},
      {"alert_pickup_wait_warn_minutes", &AlertPickupWaitWarnMinutes},
      {"alert_handover_overdue_grace_minutes", &AlertHandoverOverdueGraceMinutes},
      {"prep_override_max_extra_minutes", &PrepOverrideMaxExtraMinutes},
      {"prep_override_max_duration_minutes", &PrepOverrideMaxDurationMinutes},
  }};
  for (const auto& [key, value] : settings) {
    // Presence is tested first because dereferencing an empty optional is undefined; 0 and 1440
    // pass, while -1 and 1441 fail.
    if (value->has_value() && (**value < 0 || **value > kMaxAlertSettingMinutes)) {
      return Fail(domainerror::kErrInvalidDomainOperation,
                  fmt::format("published delivery setting {} must be between 0 and {}", key, kMaxAlertSettingMinutes));
    }
  }
  return Ok();
}

bool RestaurantDeliverySettings::OrderingPublished() const {
  return Revision > 0 && OrderingSettings.FulfillmentModes.has_value();
}

Status RestaurantDeliverySettings::Validate() const { return OrderingSettings.AlertSettings.Validate(); }

}  // namespace norva::pricing::domain
