/*
 * Both closures read the caller's metadata from the request, ask the pricing service as that
 * operator and hand its result, value or error, to the 200 writer.
 */
#include "backend/pos/api/pricing_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/pricing/codec.h"

namespace norva::posapi {

// Each closure captures its own shared_ptr copy, so the service lives as long as the handlers do.
void MountPricingHandlers(Handler& handler, std::shared_ptr<pricing::app::Service> pricing) {
  // The order's pricing result, for an order of the operator's restaurant.
  handler.getOrderPricing = [pricing](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, pricing->GetOrderPricingAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
  handler.listActivePricingPolicies = [pricing](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, pricing->ListActivePricingPoliciesAsOperator(req.Ctx(), meta));
  };
}

}  // namespace norva::posapi
