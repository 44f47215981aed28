#include "backend/pos/api/notification_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace notification_handlers {

using notifications::app::RecordList;
using notifications::app::Service;

// A route of one notification id from the path: the read, acknowledge and delete marks.
HandlerFunc IDRoute(std::shared_ptr<Service> service,
                    Result<RecordList> (Service::*mark)(const Context&, const shared::CommandMeta&, std::string_view)) {
  return [service = std::move(service), mark](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, ((*service).*mark)(req.Ctx(), meta, req.PathValue("id")));
  };
}

}  // namespace notification_handlers

void MountNotificationHandlers(Handler& handler, std::shared_ptr<notifications::app::Service> notifications) {
  namespace nh = notification_handlers;
  // "limit" and "offset" must be non-negative integers when given; only the limit is passed on (the
  // service lists 200 for 0 and at most 200), the offset is checked and then has no effect.
  handler.listUINotifications = [notifications](ApiResponseWriter& w, ApiRequest& req) {
    auto paging = ReadLimitOffset(w, req);
    if (!paging) return;
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, notifications->List(req.Ctx(), meta, paging->first));
  };
  handler.recordUINotification = [notifications](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<notifications::RecordNotificationCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, notifications->Record(req.Ctx(), *cmd));
  };
  handler.recoverUINotification = [notifications](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<notifications::RecoverNotificationCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, notifications->Recover(req.Ctx(), *cmd));
  };
  // The body is not read.
  handler.clearAcknowledgedUINotifications = [notifications](ApiResponseWriter& w, ApiRequest& req) {
    const shared::CommandMeta meta = ReadMeta(req);
    WriteOK(w, req, notifications->ClearAcknowledged(req.Ctx(), meta));
  };
  handler.markUINotificationRead = nh::IDRoute(notifications, &notifications::app::Service::MarkRead);
  handler.acknowledgeUINotification = nh::IDRoute(notifications, &notifications::app::Service::Acknowledge);
  handler.deleteUINotification = nh::IDRoute(notifications, &notifications::app::Service::Delete);
}

}  // namespace norva::posapi
