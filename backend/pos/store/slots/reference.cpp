// The reference slot's forwarders, read off the reference store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(ReferenceSlot, reference_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/reference/store/operations.inc"

Option WithReferenceRepository(std::shared_ptr<referenceRepository> store) {
  return FillSlot(&ReferenceSlot::reference_, std::move(store));
}

}  // namespace norva::posstore
