#include "backend/pos/api/shift_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

void MountShiftHandlers(Handler& handler, std::shared_ptr<staff::app::ShiftService> shifts) {
  // 201 with the new shift. The opening cash has no key, so a body naming one is refused.
  handler.openShift = [shifts](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<staff::app::OpenShiftCommand>(req));
    if (!cmd) return;
    WriteCreated(w, req, shifts->OpenShift(req.Ctx(), std::move(*cmd)));
  };
  // The shift id of the path replaces any "id" of the body.
  handler.closeShift = [shifts](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<staff::app::CloseShiftCommand>(req));
    if (!cmd) return;
    cmd->ID = req.PathValue("id");
    WriteOK(w, req, shifts->CloseShift(req.Ctx(), std::move(*cmd)));
  };
  // No open shift answers 200 "null".
  handler.currentShift = [shifts](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOptionalOK(w, req, shifts->GetCurrentShift(req.Ctx(), meta));
  };
  // A "limit" that does not read as a decimal integer counts as 0, which the service turns into 5.
  handler.recentShifts = [shifts](ApiResponseWriter& w, ApiRequest& req) {
    staff::app::RecentShiftsQuery query;
    query.Meta = ReadMeta(req);
    query.Limit = ParseInt64(req.Query("limit")).value_or(0);
    WriteOK(w, req, shifts->ListRecentShifts(req.Ctx(), query));
  };
}

}  // namespace norva::posapi
