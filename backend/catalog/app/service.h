#pragma once
// The catalog service: the operator listings of the node's copy of the cloud catalog.

#include <memory>
#include <vector>

#include "backend/catalog/app/repository.h"
#include "backend/catalog/domain/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::catalog::app {

class Service {
 public:
  // Use NewService. Only the repository of the record is used; sessions is the policy of the
  // operator-session check.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // Every catalog item, active or archived (callers test Active); needs "pos.catalog.view". The
  // session check's and the store's errors come back unchanged.
  Result<std::vector<CatalogItem>> ListCatalogItemsAsOperator(const Context& ctx, const shared::CommandMeta& meta) const;
  // Every folder, by sort order and name; the same check.
  Result<std::vector<CatalogFolder>> ListCatalogFoldersAsOperator(const Context& ctx,
                                                                  const shared::CommandMeta& meta) const;

 private:
  std::shared_ptr<Repository> repo_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::catalog::app
