// Courier requests for manual delivery orders: checked, then handed to the courier port as an intent.
// Nothing is stored; the only port answers that no courier service is available.

#include "backend/delivery/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::app {

// Ignores both arguments and always refuses, so no request is ever reported as accepted.
Status UnavailableCourierRequestPort::RequestCourier(const Context&, const CourierRequestIntent&) {
  return Fail(domainerror::kErrCapabilityNotAvailable);
}

// Replaces the port held so far and returns the service itself, so calls can be chained.
Service& Service::WithCourierRequestPort(std::shared_ptr<CourierRequestPort> port) {
  courier_ = std::move(port);
  return *this;
}

Status Service::RequestCourierAsOperator(const Context& ctx, RequestCourierCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  constexpr char kRefusal[] = "courier request requires edge operator origin";
  // Refuses a foreign origin before any lookup; an origin still empty passes on to
  // requireOperator.
  if (!meta.Origin.empty() && meta.Origin != shared::kOriginEdgeDevice) return Fail(kErrForbidden, kRefusal);
  const std::string intent_id(TrimSpace(meta.CommandID));
  // The command id doubles as the intent id, so it must be well formed before it reaches the port.
  if (!IsCanonicalUUIDv7(intent_id)) return Fail(kErrInvalidDomainOperation, "courier intent_id must be UUIDv7");
  NORVA_TRY(shared::OperatorContext op, requireOperator(ctx, meta, kPermissionCreate, kRefusal));
  NORVA_TRY(Fulfillment fulfillment, repo_->GetFulfillment(ctx, TrimSpace(cmd.FulfillmentID)));
  // Another restaurant's fulfilment is answered as not found, which does not reveal that it
  // exists.
  if (fulfillment.RestaurantID != op.Employee.RestaurantID) return Fail(kErrNotFound);
  if (fulfillment.Origin != kOriginManual || fulfillment.DeliveryOrderID || fulfillment.Mode != "delivery") {
    return Fail(kErrStateTransitionNotAllowed, "courier request requires a manual delivery order");
  }
  auto shift = repo_->GetOpenShiftByEmployee(ctx, fulfillment.RestaurantID, op.Employee.ID);
  if (!shift) {
    // Translated because a bare "not found" would read as a missing fulfilment.
    if (Is(shift.error(), kErrNotFound)) return Fail(kErrDomainInvariantViolation, "open employee shift is required");
    return Fail(shift.error());
  }
  // Tested last, so an invalid request gets its own error even without a port; a missing port
  // answers with the same kind as UnavailableCourierRequestPort.
  if (!courier_) return Fail(kErrCapabilityNotAvailable);
  return courier_->RequestCourier(ctx, CourierRequestIntent{.IntentID = intent_id,
                                                            .RestaurantID = fulfillment.RestaurantID,
                                                            .OrderID = fulfillment.OrderID,
                                                            .FulfillmentID = fulfillment.ID});
}

}  // namespace norva::delivery::app
