// The staff slot's forwarders, read off the staff store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(StaffSlot, staff_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/staff/store/operations.inc"

Option WithStaffRepository(std::shared_ptr<staffRepository> store) {
  return FillSlot(&StaffSlot::staff_, std::move(store));
}

}  // namespace norva::posstore
