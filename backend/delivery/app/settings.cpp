// The delivery settings view: the published ordering settings and alert thresholds, the numbering of
// the current period, the preparation override and the node's clock, read without writing anything.

#include <date/tz.h>

#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::app {

namespace settings_view {

// The numbering of the current period, best effort: any read that fails leaves it unavailable.
NumberingStatus Numbering(const Context& ctx, Repository& repo, std::string_view restaurant_id,
                          std::string_view node_device_id, Time now) {
  // A failed restaurant read is not reported as an error; the caller gets a default
  // NumberingStatus and the rest of the view still loads.
  auto restaurant = repo.GetRestaurant(ctx, restaurant_id);
  if (!restaurant) return {};
  // The zone stays null when the restaurant's timezone is empty or blank, and numberNeed is then
  // called with that null.
  const date::time_zone* zone = nullptr;
  const std::string_view name = TrimSpace(restaurant->Timezone);
  if (!name.empty()) {
    try {
      // locate_zone throws for an unknown name, and the library may load a zone's rules only on
      // first use. The get_info call makes such a load fail here, inside the try, and not later in
      // numberNeed.
      zone = date::locate_zone(std::string(name));
      (void)zone->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
      return {};
    }
  }
  auto blocks = repo.ListNumberBlocks(ctx, restaurant_id, node_device_id);
  if (!blocks) return {};
  const NumberNeed need = numberNeed(*blocks, now, zone);
  if (!need.Found) return {};
  // A period that was found but is used up still reports its Period, with Remaining 0 and
  // Available false, which tells it apart from the empty status returned above.
  return NumberingStatus{.Available = need.Remaining > 0, .Remaining = need.Remaining, .Period = need.Period};
}

}  // namespace settings_view

// Builds the view on a normalized copy of the metadata. The restaurant comes from the authorized
// operator's employee record, so a caller cannot name another one.
Result<Settings> Service::GetSettingsAsOperator(const Context& ctx, const shared::CommandMeta& meta_in) {
  using namespace domainerror;
  shared::CommandMeta meta = meta_in;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op,
            requireOperator(ctx, meta, kPermissionManage, "delivery views require edge operator origin"));
  const std::string& restaurant_id = op.Employee.RestaurantID;
  NORVA_TRY(pricing::domain::RestaurantDeliverySettings stored, repo_->GetRestaurantDeliverySettings(ctx, restaurant_id));
  const pricing::domain::OrderingSettings& ordering = stored.OrderingSettings;
  // The clock is read once, so the numbering, ServerNow and the active preparation extra all refer
  // to the same instant.
  const Time now = clock_->Now();
  Settings out{.RestaurantID = restaurant_id,
               .Revision = stored.Revision,
               .Published = stored.Revision > 0 && ordering.FulfillmentModes.has_value(),
               .AppliedAt = stored.AppliedAt,
               .Numbering = settings_view::Numbering(ctx, *repo_, restaurant_id, shared::EffectiveNodeDeviceID(meta), now),
               .ServerNow = now};
  // Unpublished settings keep their defaults in the view. This check also guards the dereference
  // of the optional FulfillmentModes, since Published requires it to hold a value.
  if (out.Published) {
    out.OrderingEnabled = ordering.OrderingEnabled;
    out.OrderingPaused = ordering.OrderingPaused;
    out.FulfillmentModes = *ordering.FulfillmentModes;
    out.PickupPreparationMinutes = ordering.PickupPreparationMinutes;
    out.Alerts = ordering.AlertSettings;
  }
  auto state = repo_->GetPrepOverride(ctx, restaurant_id);
  if (state) {
    // The active extra is computed before the state is moved into the view; the reverse order
    // would read a moved-from object.
    out.PreparationExtraMinutes = state->ActiveExtra(out.ServerNow);
    out.PrepOverride = std::move(*state);
  } else if (!Is(state.error(), kErrNotFound)) {
    return Fail(state.error());
  }
  return out;
}

}  // namespace norva::delivery::app
