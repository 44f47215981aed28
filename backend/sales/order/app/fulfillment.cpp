// Delivery and pickup orders opened for the delivery service, and the restaurant's automatic delivery
// fee that a delivery order carries from its opening on.

#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/app/context_capture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/order_json.h"

namespace norva::order::app {

namespace fulfillment {

using namespace domainerror;

// Stored as the SourceKind of the surcharge made by createDeliveryAutoFeeWithSource;
// OpenFulfillmentOrder pairs it with the order's own ID as SourceID.
inline constexpr char kDeliveryAutoSource[] = "delivery_auto";

// A policy the automatic fee may use: an active, published, automatic "named_basis" surcharge of the
// order's restaurant that needs no permission.
bool UsableFeePolicy(const pricing::PricingPolicy& policy, std::string_view restaurant_id) {
  // The policy is fetched by ID alone, so its restaurant has to be compared here; a PolicyRevision
  // of 0 does not count as published.
  return policy.Active && policy.RestaurantID == restaurant_id && policy.Kind == pricing::kPricingPolicyKindSurcharge &&
         policy.CalculationMode == pricing::kCalculationModeNamedBasis && policy.PolicyRevision > 0 &&
         !policy.Manual && policy.RequiresPermission.empty();
}

}  // namespace fulfillment

// Builds the order in memory only; the caller stores it. The captured contexts are taken by value
// and moved in, so the order keeps the menu and tax data as they stood at opening. GuestCount
// starts at 1 to match the single default guest that OpenFulfillmentOrder creates afterwards.
Order Service::newFulfillmentOrder(CapturedContext captured, std::string_view node_device_id,
                                   const reference::Restaurant& restaurant, std::string_view mode, Time now) {
  return Order{.ID = ids_->NewID(),
               .EdgeOrderID = ids_->NewID(),
               .RestaurantID = restaurant.ID,
               .DeviceID = std::string(node_device_id),
               .Status = kOrderOpen,
               .FulfillmentMode = std::string(mode),
               .GuestCount = 1,
               .MenuRevision = captured.MenuRevision,
               .PricingRevision = captured.PricingRevision,
               .CurrencyCode = restaurant.Currency,
               .MenuContextJSON = std::move(captured.MenuContextJSON),
               .TaxContextJSON = std::move(captured.TaxContextJSON),
               .OpenedAt = now,
               .CreatedAt = now,
               .UpdatedAt = now};
}

// Reads the restaurant's settings, then the policy they name, and writes one surcharge for the
// order. It checks neither the order's mode nor whether a fee already exists, so the caller must
// call it once and for delivery orders only.
Status Service::createDeliveryAutoFeeWithSource(const Context& ctx, const Order& order, std::string_view source_id,
                                                Time at) {
  using namespace domainerror;
  NORVA_TRY(pricing::domain::RestaurantDeliverySettings settings,
            repo_->GetRestaurantDeliverySettings(ctx, order.RestaurantID));
  if (!settings.DeliveryFeeEnabled) return Ok();
  NORVA_TRY(pricing::PricingPolicy policy, repo_->GetPricingPolicy(ctx, settings.DeliveryFeePolicyID));
  // An enabled fee with an unusable policy is an error, not a skipped fee: it leaves the
  // transaction callback of OpenFulfillmentOrder, so a delivery order does not open without the
  // fee the restaurant has configured.
  if (!fulfillment::UsableFeePolicy(policy, order.RestaurantID)) {
    return Fail(kErrDomainInvariantViolation, "configured delivery fee policy is not available");
  }
  // The policy's terms are copied into the row together with its revision, so the surcharge holds
  // the values it was created with next to the reference to the policy.
  return repo_->CreateOrderSurcharge(ctx, pricing::OrderSurcharge{.ID = ids_->NewID(),
                                                                  .OrderID = order.ID,
                                                                  .PricingPolicyID = policy.ID,
                                                                  .Kind = std::string(pricing::kSurchargeKindServiceCharge),
                                                                  .ApplicationIndex = policy.ApplicationIndex,
                                                                  .AmountKind = policy.AmountKind,
                                                                  .AmountMinor = policy.AmountMinor,
                                                                  .ValueBasisPoints = policy.ValueBasisPoints,
                                                                  .CalculationMode = policy.CalculationMode,
                                                                  .CalculationBasis = policy.CalculationBasis,
                                                                  .ApplicationPhase = policy.ApplicationPhase,
                                                                  .IncludePreviousFees = policy.IncludePreviousFees,
                                                                  .FeeTaxBehavior = policy.FeeTaxBehavior,
                                                                  .PolicyRevision = policy.PolicyRevision,
                                                                  .SourceKind = fulfillment::kDeliveryAutoSource,
                                                                  .SourceID = std::string(source_id),
                                                                  .Reason = policy.Name,
                                                                  .CreatedAt = at});
}

Result<Order> Service::OpenFulfillmentOrder(const Context& ctx, OpenFulfillmentOrderInput input) {
  using namespace domainerror;
  // Refused before the clock is read or a transaction starts; the later test for delivery can
  // therefore treat the remaining case as pickup.
  if (input.Mode != kFulfillmentDelivery && input.Mode != kFulfillmentPickup) {
    return Fail(kErrInvalidDomainOperation, "fulfillment order requires delivery or pickup mode");
  }
  shared::NormalizeDeviceMeta(input.Meta);
  // Read once, so the order, its delivery fee and its default guest carry the same time.
  const Time now = clock_->Now();
  return tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Order> {
    NORVA_TRY(CapturedContext captured, captureOrderContext(tx_ctx, *repo_, input.Meta.NodeDeviceID));
    NORVA_TRY(reference::Restaurant restaurant, repo_->GetRestaurant(tx_ctx, input.RestaurantID));
    Order order = newFulfillmentOrder(std::move(captured), input.Meta.NodeDeviceID, restaurant, input.Mode, now);
    // The order is stored first because the surcharge and the guest written next refer to its ID.
    NORVA_TRY_VOID(repo_->CreateOrder(tx_ctx, order));
    if (order.FulfillmentMode == kFulfillmentDelivery) {
      NORVA_TRY_VOID(createDeliveryAutoFeeWithSource(tx_ctx, order, order.ID, now));
    }
    NORVA_TRY_VOID(createDefaultOrderGuest(tx_ctx, order.ID, now));
    // Read back after the default guest is written, so that both the event payload and the
    // returned order contain that guest.
    NORVA_TRY(order.Guests, repo_->ListOrderGuests(tx_ctx, order.ID));
    // Written last and inside the same transaction, once the rows the event describes are in
    // place; a failure here fails the whole opening.
    NORVA_TRY_VOID(writeOrderEvent(tx_ctx, order, input.Meta, "OrderCreated", EncodeOrderEvent(order)));
    return order;
  });
}

}  // namespace norva::order::app
