#include "backend/pos/api/masterpush_handlers.h"

#include "backend/exchange/apply/command_json.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"
#include "common/platform/base/strings.h"

namespace norva::exchange {
NORVA_JSON_RECORD(MasterDataSyncState, (ID, "id"), (RestaurantID, "restaurant_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id"), (StreamName, "stream_name"), (Direction, "direction"),
                  (SyncMode, "sync_mode"), (CheckpointToken, "checkpoint_token", kOmitEmpty),
                  (LastCloudVersion, "last_cloud_version"), (LastCloudUpdatedAt, "last_cloud_updated_at", kOmitEmpty),
                  (LastAppliedAt, "last_applied_at", kOmitEmpty), (Status, "status"),
                  (LastError, "last_error", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));
}  // namespace norva::exchange

namespace norva::exchange::apply {
NORVA_JSON_RECORD(ApplyMasterDataResult, (NodeDeviceID, "node_device_id"), (AppliedAt, "applied_at"),
                  (AppliedStreams, "applied_streams"), (Counts, "counts"), (SyncStates, "sync_states"));
}  // namespace norva::exchange::apply

namespace norva::posapi {

namespace masterpush_handlers {

using domainerror::kErrForbidden;
using domainerror::kErrInvalidDomainOperation;

Result<exchange::apply::ApplyMasterDataResult> Push(const MasterPushHandlerDeps& deps, ApiRequest& req,
                                                    const std::string* path_stream) {
  const Context& ctx = req.Ctx();
  // The operator first: nothing of the body is read without the permission.
  shared::CommandMeta meta;
  SetRequestMeta(meta, req);
  NORVA_TRY_VOID(shared::EnsureOperatorSession(ctx, *deps.Operators, deps.Sessions, meta, "sync.gap.resolve"));

  auto decoded = exchange::apply::DecodeApplyMasterDataCommand(req.Body());
  if (!decoded) return Fail(Wrap(kErrInvalidDomainOperation, std::string_view(decoded.error().message())));
  exchange::apply::ApplyMasterDataCommand cmd = std::move(*decoded);
  if (path_stream != nullptr) cmd.StreamName = *path_stream;

  // The node's own cloud sync, whatever the body said; only the node id may come from the request.
  cmd.CommandMeta.Origin = "cloud_sync";
  if (TrimSpace(cmd.CommandMeta.NodeDeviceID).empty()) cmd.CommandMeta.NodeDeviceID = RequestNodeDeviceID(req);
  NORVA_TRY(terminal::EdgeNodeIdentity paired, deps.Operators->GetEdgeNodeIdentity(ctx));
  if (TrimSpace(cmd.CommandMeta.NodeDeviceID) != TrimSpace(paired.NodeDeviceID)) {
    return Fail(Wrap(kErrForbidden, "node_device_id does not match this edge node's paired identity"));
  }
  // Another restaurant's package is refused as a package from the exchange is: it would rewrite this
  // node's sync state, queue an acknowledgement for the other restaurant and, as a replacing snapshot,
  // retire this restaurant's rows.
  const std::string_view restaurant = TrimSpace(paired.RestaurantID);
  if (!restaurant.empty() && TrimSpace(cmd.RestaurantID) != restaurant) {
    return Fail(Wrap(kErrForbidden, "restaurant_id does not match this edge node's paired identity"));
  }
  // A pushed package is held to the checks of a package from the exchange: its size, its payload
  // hash and its canonical hash are those of the records it carries.
  NORVA_TRY_VOID(exchange::apply::VerifyPushedPackage(req.Body(), cmd));
  return deps.MasterSync->ApplyMasterData(ctx, std::move(cmd));
}

}  // namespace masterpush_handlers

void MountMasterPushHandlers(Handler& handler, MasterPushHandlerDeps deps) {
  handler.applyMasterDataSnapshot = [deps](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, masterpush_handlers::Push(deps, req, nullptr));
  };
  handler.applyMasterDataStream = [deps](ApiResponseWriter& w, ApiRequest& req) {
    const std::string stream = req.PathValue("stream");
    WriteOK(w, req, masterpush_handlers::Push(deps, req, &stream));
  };
}

}  // namespace norva::posapi
