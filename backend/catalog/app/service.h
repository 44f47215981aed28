#pragma once
// The catalog service: the operator listings of the node's copy of the cloud catalog.

#include <memory>
#include <vector>

#include "backend/catalog/app/repository.h"
#include "backend/catalog/domain/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::catalog::app {

// A plain record of collaborators, filled by the service composition.
struct Service {
  std::shared_ptr<Repository> Repo;
  std::shared_ptr<tx::Manager> TX;
  std::shared_ptr<idgen::Generator> IDs;
  std::shared_ptr<const clock::Clock> Clock;

  // Every catalog item, active or archived (callers test Active); needs "pos.catalog.view". The
  // session check's and the store's errors come back unchanged.
  Result<std::vector<CatalogItem>> ListCatalogItemsAsOperator(const Context& ctx, const shared::CommandMeta& meta) const;
  // Every folder, by sort order and name; the same check.
  Result<std::vector<CatalogFolder>> ListCatalogFoldersAsOperator(const Context& ctx,
                                                                  const shared::CommandMeta& meta) const;
};

}  // namespace norva::catalog::app
