#pragma once
// What the catalog service reads, narrowed to its own calls and the operator-session check. The
// composite repository implements it.

#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/commandkit/repositories.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::catalog::app {

class Repository : public virtual shared::OperatorRepository {
 public:
  // Every folder by sort order and name.
  virtual Result<std::vector<CatalogFolder>> ListCatalogFolders(const Context& ctx) = 0;
  // Every item, active or archived, by creation time.
  virtual Result<std::vector<CatalogItem>> ListCatalogItems(const Context& ctx) = 0;
};

}  // namespace norva::catalog::app
