#include "backend/reference/app/service.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/shared/operator_session.h"
#include "common/platform/base/strings.h"

namespace norva::reference::app {

Result<EffectiveCurrencyProfile> Service::GetEffectiveCurrencyProfileAsOperator(const Context& ctx,
                                                                               const shared::CommandMeta& meta) const {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op, shared::EnsureOperatorSession(ctx, *Repo, meta));
  if (!op || op->Session.ID.empty()) return Fail(kErrInvalidDomainOperation, "operator session is required");
  NORVA_TRY(Restaurant restaurant, Repo->GetRestaurant(ctx, op->Session.RestaurantID));
  NORVA_TRY(std::optional<CurrencyProfile> profile, Repo->GetCurrencyProfile(ctx, restaurant.Currency));
  if (!profile) {
    return Fail(kErrDomainInvariantViolation,
                "currency profile is not synced for restaurant currency " + Quote(restaurant.Currency));
  }
  return EffectiveCurrencyProfile{.AlphaCode = profile->AlphaCode,
                                  .Symbol = profile->Symbol,
                                  .MinorUnitDigits = profile->MinorUnitDigits,
                                  .Locale = profile->Locale,
                                  .DisplayName = profile->DisplayName};
}

}  // namespace norva::reference::app
