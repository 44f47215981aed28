/*
 * Finds the money display settings for the restaurant of a signed-in operator. The session check
 * yields the restaurant's id, the restaurant record yields a currency code, and that code selects
 * the stored profile. Each step needs the result of the one before it, and the first failure ends
 * the call.
 */
#include "backend/reference/app/service.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/commandkit/operator_session.h"
#include "common/platform/base/strings.h"

namespace norva::reference::app {

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)), sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

Result<EffectiveCurrencyProfile> Service::GetEffectiveCurrencyProfileAsOperator(const Context& ctx,
                                                                               const shared::CommandMeta& meta) const {
  using namespace domainerror;
  NORVA_TRY(std::optional<shared::OperatorContext> op, shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta));
  // The check can succeed and still yield no operator, so this case is tested apart from its
  // errors, and before the session is dereferenced. The restaurant below comes from the session,
  // not from a caller's argument.
  if (!op || op->Session.ID.empty()) return Fail(kErrInvalidDomainOperation, "operator session is required");
  NORVA_TRY(Restaurant restaurant, repo_->GetRestaurant(ctx, op->Session.RestaurantID));
  NORVA_TRY(std::optional<CurrencyProfile> profile, repo_->GetCurrencyProfile(ctx, restaurant.Currency));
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
