#pragma once
// What the inventory service reads and writes, narrowed to its own calls, the operator-session check
// and the outbox. The composite repository implements it.

#include <string_view>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/outbox/outbox.h"
#include "backend/inventory/domain/inventory.h"
#include "backend/commandkit/repositories.h"
#include "backend/recipe/domain/recipe.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::inventory::app {

class Repository : public virtual shared::OperatorRepository, public virtual shared::OutboxSet {
 public:
  // The inventory store (operations.inc documents each).
  virtual Result<WarehouseReference> GetWarehouseReference(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view warehouse_id) = 0;
  virtual Result<WarehouseReference> GetDefaultWarehouseReference(const Context& ctx,
                                                                  std::string_view restaurant_id) = 0;
  virtual Result<std::vector<WarehouseReference>> ListWarehouseReferences(const Context& ctx,
                                                                          std::string_view restaurant_id) = 0;
  virtual Result<std::vector<SupplierRef>> ListSuppliers(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<std::vector<StopListEntry>> ListStopListEntries(const Context& ctx,
                                                                 std::string_view restaurant_id) = 0;
  virtual Status UpsertLocalStopListEntry(const Context& ctx, const StopListEntry& entry) = 0;

  // The catalog item, active or archived; kErrNotFound when no item has the id.
  virtual Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  // The item's recipe (its active version); kErrNotFound when it has none.
  virtual Result<recipe::RecipeVersion> GetActiveRecipeVersionByCatalogItem(const Context& ctx,
                                                                            std::string_view catalog_item_id) = 0;
  // The newest outbox rows of one command type, by sequence number descending; a limit outside 1..500
  // means 100.
  virtual Result<std::vector<exchange::OutboxMessage>> ListOutboxByCommandType(const Context& ctx,
                                                                               std::string_view command_type,
                                                                               int limit) = 0;
};

}  // namespace norva::inventory::app
