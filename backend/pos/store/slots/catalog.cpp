// The catalog slot's forwarders, read off the catalog store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(CatalogSlot, catalog_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/catalog/store/operations.inc"

Option WithCatalogRepository(std::shared_ptr<catalogRepository> store) {
  return FillSlot(&CatalogSlot::catalog_, std::move(store));
}

}  // namespace norva::posstore
