/*
 * Answers the two sync diagnostic reads by passing the path id, the request context and the
 * command meta to the delivery service and writing its result. The handlers hold shared ownership
 * of the service, so it lives as long as they do.
 */
#include "backend/pos/api/delivery_sync_diagnostic_handlers.h"

#include <charconv>

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace delivery_sync_diagnostic_handlers {

// "limit" as a decimal integer; missing or malformed is 0, which the service turns into 50.
int Limit(const httpx::Request& req) {
  const std::string text = req.Query("limit");
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "25" gives 25, while "25x" stops early, "" has no digits and
  // a value beyond int reports an error, so these three give 0. A negative number such as "-5"
  // parses and is passed on.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace delivery_sync_diagnostic_handlers

void MountDeliverySyncDiagnosticHandlers(Handler& handler, std::shared_ptr<delivery::app::Service> delivery) {
  handler.getDeliverySyncDiagnostic = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, delivery->GetSyncDiagnosticAsOperator(req.Ctx(), req.PathValue("id"), meta));
  };
  handler.listDeliverySyncDiagnostics = [delivery](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req,
            delivery->ListSyncDiagnosticsAsOperator(req.Ctx(), req.PathValue("id"),
                                                    delivery_sync_diagnostic_handlers::Limit(req),
                                                    req.Query("cursor"), meta));
  };
}

}  // namespace norva::posapi
