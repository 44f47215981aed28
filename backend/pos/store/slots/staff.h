#pragma once
// The staff slot of the composite repository: every operation of the staff store's list
// (staff/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/staff/store/operations.h"

namespace norva::posstore {

using staffRepository = staff::store::Operations;

class StaffSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/staff/store/operations.inc"

 protected:
  SlotStore<staffRepository> staff_{"staff"};

 private:
  friend Option WithStaffRepository(std::shared_ptr<staffRepository> store);
};

// Puts the store into the staff slot.
Option WithStaffRepository(std::shared_ptr<staffRepository> store);

}  // namespace norva::posstore
