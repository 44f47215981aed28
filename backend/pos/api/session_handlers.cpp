#include "backend/pos/api/session_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

void MountSessionHandlers(Handler& handler, std::shared_ptr<auth::app::Service> auth) {
  // 201 with the session, the actor and the permissions. Wrong PINs count against the client device
  // and against the connection's own peer address (never a forwarded header).
  handler.pinLogin = [auth](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<auth::app::PinLoginCommand>(req));
    if (!cmd) return;
    cmd->PeerAddress = req.remote_addr;
    WriteCreated(w, req, auth->PinLogin(req.Ctx(), std::move(*cmd)));
  };
  // The body's "session_id" names the session to end; the metadata's session id comes only from the
  // identity header, and the service falls back to it when the body names none.
  handler.logout = [auth](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<auth::app::LogoutCommand>(req));
    if (!cmd) return;
    WriteOK(w, req, auth->Logout(req.Ctx(), std::move(*cmd)));
  };
  // No metadata: the session id only from the query, the device ids from the identity headers.
  handler.getAuthSession = [auth](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req,
            auth->GetSession(req.Ctx(), req.Query("session_id"), RequestNodeDeviceID(req), RequestClientDeviceID(req)));
  };
}

}  // namespace norva::posapi
