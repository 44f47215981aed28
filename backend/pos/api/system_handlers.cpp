/*
 * Connects the pairing, startup and provisioning routes to the device service, the provisioning
 * service and the startup status function. The routes that take a body decode it first and answer
 * a decoding error without calling a service. The others pass the Result they get to the writer,
 * so service errors take the same path as values. Only the provisioning status makes a choice of
 * its own, between the stored view and a fresh poll.
 */
#include "backend/pos/api/system_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "backend/terminal/domain/device.h"

namespace norva::posapi {

void MountSystemHandlers(Handler& handler, SystemHandlerDeps deps) {
  auto devices = deps.Devices;
  auto provisioning = deps.Provisioning;
  auto startup = deps.StartupStatus;

  // 201 with the identity. The identity headers only matter when the node is paired already.
  handler.pairEdgeNode = [devices](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = httpx::Decode<terminal::app::PairEdgeNodeCommand>(req);
    if (!cmd) return httpx::WriteError(w, cmd.error(), &req);
    WriteCreated(w, req, devices->PairEdgeNodeFromNetwork(req.Ctx(), std::move(*cmd), ReadMeta(req)));
  };
  handler.getPairingStatus = [devices](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, devices->GetPairingStatus(req.Ctx()));
  };
  handler.getStartupStatus = [startup](ApiResponseWriter& w, ApiRequest& req) { WriteOK(w, req, startup(req.Ctx())); };
  // While the node waits for approval, every read asks the cloud once.
  handler.getProvisioningStatus = [provisioning](ApiResponseWriter& w, ApiRequest& req) {
    auto view = provisioning->GetStatus(req.Ctx());
    // The first test guards the dereference: a failed read falls through and is answered as an
    // error below. While pending, the poll's result replaces the view completely, so an error from
    // the poll is what the caller sees.
    if (view && view->Status == terminal::kProvisioningPendingAdminApproval) {
      return WriteOK(w, req, provisioning->PollAssignment(req.Ctx()));
    }
    WriteOK(w, req, view);
  };
  handler.registerCloudProvisioning = [provisioning](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = httpx::Decode<terminal::app::RegisterCloudCommand>(req);
    if (!cmd) return httpx::WriteError(w, cmd.error(), &req);
    WriteOK(w, req, provisioning->RegisterCloud(req.Ctx(), cmd->CloudURL, cmd->DisplayName, cmd->AppVersion));
  };
}

}  // namespace norva::posapi
