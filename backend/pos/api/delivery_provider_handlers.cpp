/*
 * Serves the routes that change a fulfilment's recipient, ready time and basket, and those that
 * list and decide price approvals for amendments. The fulfilment routes go to the delivery
 * service, while the approval routes go to a separate executor that may be absent and is therefore
 * checked first. A price decision is decoded into a local body type, checked, given its request
 * metadata and only then split into the arguments the executor takes.
 */
#include "backend/pos/api/delivery_provider_handlers.h"

#include <charconv>

#include "backend/delivery/app/amend_executor.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace delivery_provider_handlers {

// The body of a price decision: the metadata and the decision with its proof.
struct PriceDecisionBody : shared::CommandMeta {
  std::string ComparisonHash;
  // Must be exactly "approve" or "reject", in lower case; the handler refuses other text before it
  // calls the executor.
  std::string Decision;
  std::string Reason;
  // Handed to the executor as an argument of its own and not copied into the
  // AmendmentPriceDecision. It is left out when empty if the record is written as JSON.
  std::string ManagerPIN;
};
// The inherited metadata members are listed here too, so they sit at the top level of the body
// beside the decision. DeviceID is not among them; SetRequestMeta derives it from the node id.
NORVA_JSON_RECORD(PriceDecisionBody, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (Origin, "origin", kOmitEmpty),
                  (ComparisonHash, "comparison_hash"), (Decision, "decision"), (Reason, "reason"),
                  (ManagerPIN, "manager_pin", kOmitEmpty));

// "limit" as a decimal integer; missing or malformed is 0, which the executor turns into 50.
int Limit(const httpx::Request& req) {
  const std::string text = req.Query("limit");
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both conditions are needed: "abc" sets an error code, whereas "12abc" parses as 12 without one
  // and is caught only by the end position.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// Without the amend executor the amendment routes answer the state conflict and read nothing else.
bool RequireAmend(httpx::ResponseWriter& w, const httpx::Request& req,
                  const std::shared_ptr<delivery::app::DeliveryAmendExecutor>& amend) {
  // False means the error answer has been written, so the caller has to return at once.
  if (amend) return true;
  httpx::WriteError(w, Error(domainerror::kErrStateTransitionNotAllowed), &req);
  return false;
}

}  // namespace delivery_provider_handlers

// The amend executor may be null: its routes are still set and answer with an error on each call.
// The delivery pointer has no such check and must be valid.
void MountDeliveryProviderHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery,
                                   std::shared_ptr<delivery::app::DeliveryAmendExecutor> amend) {
  using namespace delivery::app;
  namespace h = delivery_provider_handlers;
  // The path's fulfilment id wins over one in the body.
  handler.changeFulfillmentRecipient = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<ChangeFulfillmentRecipientCommand>(req));
    if (!cmd) return;
    // Placed after ReadCommand so that the path decides which fulfilment is changed, even when the
    // body names another.
    cmd->FulfillmentID = req.PathValue("id");
    WriteOK(w, req, delivery->ChangeFulfillmentRecipientAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.changeFulfillmentReadyAt = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<ChangeFulfillmentReadyAtCommand>(req));
    if (!cmd) return;
    cmd->FulfillmentID = req.PathValue("id");
    WriteOK(w, req, delivery->ChangeFulfillmentReadyAtAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.getFulfillmentBasket = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, delivery->GetFulfillmentBasketAsOperator(req.Ctx(), req.PathValue("id"), ReadMeta(req)));
  };
  handler.changeFulfillmentBasket = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<ChangeFulfillmentBasketCommand>(req));
    if (!cmd) return;
    cmd->FulfillmentID = req.PathValue("id");
    WriteOK(w, req, delivery->ChangeFulfillmentBasketAsOperator(req.Ctx(), std::move(*cmd)));
  };
  handler.listAmendmentPriceApprovals = [amend](ApiResponseWriter& w, ApiRequest& req) {
    // Comes before the use of amend below, which would otherwise go through a null pointer.
    if (!h::RequireAmend(w, req, amend)) return;
    WriteOK(w, req, amend->ListPendingAmendmentPricesAsOperator(req.Ctx(), h::Limit(req), ReadMeta(req)));
  };
  handler.decideAmendmentPriceApproval = [amend](ApiResponseWriter& w, ApiRequest& req) {
    if (!h::RequireAmend(w, req, amend)) return;
    // Decoded without ReadCommand, so the decision text is checked before the metadata is filled;
    // the decode error must therefore be answered here.
    auto body = httpx::Decode<h::PriceDecisionBody>(req);
    if (!body) {
      httpx::WriteError(w, body.error(), &req);
      return;
    }
    if (body->Decision != "approve" && body->Decision != "reject") {
      httpx::WriteError(w, Error(domainerror::kErrInvalidDomainOperation), &req);
      return;
    }
    // Has to run before the decision is built, because Meta is taken from the body there and would
    // otherwise lack the network origin and the ids from the headers.
    SetRequestMeta(static_cast<shared::CommandMeta&>(*body), req);
    // Comparing with "approve" alone is enough here, since the check above leaves "reject" as the
    // only other value; "reject" gives Approve = false. The approval's path id, the comparison
    // hash and the PIN travel beside this record as separate arguments.
    const AmendmentPriceDecision decision{.Meta = *body, .Reason = body->Reason, .Approve = body->Decision == "approve"};
    // The answer is the stored result document as it is.
    WriteStatusText(w, req, 200,
                    amend->DecideAmendmentPriceAsOperator(req.Ctx(), req.PathValue("id"), body->ComparisonHash,
                                                          body->ManagerPIN, decision),
                    [](const exchange::DeliveryResult& r) { return r.JSON; });
  };
}

}  // namespace norva::posapi
