/*
 * Connects the delivery routes for configuration, fulfilments and provider intakes to the delivery
 * service. A read handler takes its metadata from the request alone, while a write handler decodes
 * the body, fills its metadata and, where the path has an id, puts that id over the body's before
 * calling the service. The service result goes to WriteOK, which writes the answer for both
 * success and failure. The handlers hold no state of their own beyond the shared service pointer.
 */
#include "backend/pos/api/delivery_handlers.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "backend/outbox/envelope_json.h"
#include "backend/pos/api/conventions.h"
#include "backend/sales/pricing/domain/codec.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace delivery_handlers {

// The "limit" query value as a decimal integer; missing, malformed or out of range is 0, which the
// service turns into its default.
int QueryLimit(const httpx::Request& req) {
  const std::string text = req.Query("limit");
  int value = 0;
  // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" give 0, as does an empty
  // text. A minus sign is read, so "-3" is returned as -3.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: for "20x" the parse itself succeeds with 20 but stops at
  // the "x", so the result is 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// "waiting" is true when its value is "true" in any letter case.
bool QueryWaiting(const httpx::Request& req) {
  const std::string text = req.Query("waiting");
  // The length check keeps the loop's four index reads in range and rules out longer texts; the
  // value is not trimmed, so "true " is false.
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast is needed because tolower is undefined for negative char values other than EOF,
    // which bytes above 127 can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(text[i])) != "true"[i]) return false;
  }
  return true;
}

}  // namespace delivery_handlers

// Each handler captures its own copy of the shared pointer, so the service lives at least as long
// as the handlers do. The pointer must not be null, since the handlers call through it without a
// check.
void MountDeliveryHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery) {
  using namespace delivery::app;
  handler.getDeliveryConfiguration = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetConfigurationAsOperator(req.Ctx(), meta));
  };
  handler.setDeliveryPrepOverride = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<PrepOverrideCommand>(req));
    // An empty result means the error has already been written, so the handler must return without
    // writing a second answer.
    if (!cmd) return;
    WriteOK(w, req, delivery->SetPrepOverrideAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.listDeliveryCancelReasons = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->ListCancelReasonsAsOperator(req.Ctx(), meta));
  };
  handler.listActiveFulfillments = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->ListActiveFulfillmentsAsOperator(req.Ctx(), delivery_handlers::QueryLimit(req), meta));
  };
  // The path's fulfilment id wins over one in the body.
  handler.applyFulfillmentAction = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<FulfillmentActionCommand>(req));
    if (!cmd) return;
    cmd->FulfillmentID = req.PathValue("id");
    WriteOK(w, req, delivery->ApplyFulfillmentActionAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.getOrderFulfillment = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetFulfillmentByOrderAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
  // Provider intakes. The path id is the delivery order id and wins over one in the body; the
  // manager's PIN of a price approval goes to the service only.
  handler.listDeliveryIntakes = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    // A missing "waiting" reads as false and a missing "limit" as 0, so a request without a query
    // still reaches the service.
    WriteOK(w, req,
            delivery->ListIntakesAsOperator(req.Ctx(), delivery_handlers::QueryWaiting(req),
                                            delivery_handlers::QueryLimit(req), meta));
  };
  handler.getDeliveryIntake = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetIntakeAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
  handler.acceptDeliveryIntake = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<delivery::IntakeCommand>(req));
    if (!cmd) return;
    // Set after ReadCommand, because the decoded body would otherwise decide which order is acted
    // on.
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteOK(w, req, delivery->AcceptIntakeAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.rejectDeliveryIntake = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<delivery::IntakeCommand>(req));
    if (!cmd) return;
    // Accept and reject decode the same command type; only the service method called afterwards
    // separates the two outcomes.
    cmd->DeliveryOrderID = req.PathValue("id");
    WriteOK(w, req, delivery->RejectIntakeAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.approveDeliveryIntakePrice = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<delivery::ApproveIntakePriceCommand>(req));
    if (!cmd) return;
    cmd->DeliveryOrderID = req.PathValue("id");
    // The command is moved because nothing here needs it after the call.
    WriteOK(w, req, delivery->ApproveIntakePriceAsOperator(req.Ctx(), std::move(*cmd)));
  };
}

}  // namespace norva::posapi
