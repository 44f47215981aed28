#pragma once
// The catalog slot of the composite repository: every operation of the catalog store's list
// (catalog/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/catalog/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using catalogRepository = catalog::store::Operations;

class CatalogSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/catalog/store/operations.inc"

 protected:
  SlotStore<catalogRepository> catalog_{"catalog"};

 private:
  friend Option WithCatalogRepository(std::shared_ptr<catalogRepository> store);
};

// Puts the store into the catalog slot.
Option WithCatalogRepository(std::shared_ptr<catalogRepository> store);

}  // namespace norva::posstore
