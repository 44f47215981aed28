#pragma once
// The storage routes: GET "/storage/status", POST "/storage/retention/dry-run",
// "/storage/archive/export-plan", "/storage/archive/export" (201), "/storage/archive/verify",
// "/storage/archive/read-plan", "/storage/archive/lookup", "/storage/archive/apply-plan" and
// "/storage/archive/apply-readiness". A blocked plan is a 200 with its reasons.

#include <memory>

#include "backend/storage/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets the nine storage operations of the handler set over the storage service; a null service
// leaves them empty (501).
void MountStorageHandlers(Handler& handler, std::shared_ptr<storage::Service> storage);

}  // namespace norva::posapi
