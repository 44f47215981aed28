/*
 * Binds the storage operations of the handler set to one shared service. The POST routes go
 * through a common template that decodes a command, calls a service member function and writes its
 * result; the status route needs only the request metadata.
 */
#include "backend/pos/api/storage_handlers.h"

#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace storage_handlers {

// A POST route whose body decodes strictly into Cmd (metadata from the request where the body left it
// empty) and whose operation answers with status.
template <class Cmd, class Op>
HandlerFunc Route(std::shared_ptr<storage::Service> service, int status, Op op) {
  // The copied shared pointer keeps the service alive as long as the stored handler.
  return [service, status, op](ApiResponseWriter& w, ApiRequest& req) {
    auto cmd = ReadCommand(w, req, httpx::Decode<Cmd>(req));
    // ReadCommand has already answered a refused body, such as 400 for an unknown key.
    if (!cmd) return;
    // The status holds for success only: a failed apply answers 500 although its route passes 200.
    // shared_ptr has no ->* operator, hence the explicit dereference.
    WriteStatusJSON(w, req, status, ((*service).*op)(req.Ctx(), *cmd));
  };
}

}  // namespace storage_handlers

void MountStorageHandlers(Handler& handler, std::shared_ptr<storage::Service> service) {
  // Past this point each closure dereferences the service unchecked.
  if (!service) return;
  using storage_handlers::Route;
  handler.storageStatus = [service](ApiResponseWriter& w, ApiRequest& req) {
    WriteOK(w, req, service->GetStatus(req.Ctx(), ReadMeta(req)));
  };
  handler.dryRunStorageRetention = Route<storage::RetentionDryRunCommand>(service, 200, &storage::Service::DryRunRetention);
  handler.storageArchiveExportPlan =
      Route<storage::ArchiveExportPlanCommand>(service, 200, &storage::Service::BuildArchiveExportPlan);
  handler.exportStorageArchive = Route<storage::ArchiveExportCommand>(service, 201, &storage::Service::ExportArchive);
  handler.storageArchiveVerify = Route<storage::ArchiveVerifyCommand>(service, 200, &storage::Service::VerifyArchive);
  handler.storageArchiveReadPlan =
      Route<storage::ArchiveReadPlanCommand>(service, 200, &storage::Service::BuildArchiveReadPlan);
  handler.storageArchiveLookup =
      Route<storage::ArchiveLookupCommand>(service, 200, &storage::Service::LookupArchivePreview);
  // Can delete data: without confirm_archive_sha256 the plan comes back blocked, with the
  // manifest's sha256 the archived orders are removed.
  handler.storageArchiveApplyPlan =
      Route<storage::ArchiveApplyPlanCommand>(service, 200, &storage::Service::BuildArchiveApplyPlan);
  handler.storageArchiveApplyReadiness =
      Route<storage::ArchiveApplyReadinessCommand>(service, 200, &storage::Service::BuildArchiveApplyReadiness);
}

}  // namespace norva::posapi
