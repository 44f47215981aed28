#pragma once
// The outbox slot of the composite repository: every operation of the outbox store's list
// (outbox/store/operations.inc), forwarded unchanged to the store in the slot (slot.h). The composite
// fills it with the outbox store over its own handle when it is made.

#include <memory>

#include "backend/outbox/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using outboxRepository = outbox::store::Operations;

class OutboxSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/outbox/store/operations.inc"

 protected:
  SlotStore<outboxRepository> outbox_{"outbox"};

 private:
  friend Option WithOutboxRepository(std::shared_ptr<outboxRepository> store);
};

// Puts the store into the outbox slot.
Option WithOutboxRepository(std::shared_ptr<outboxRepository> store);

}  // namespace norva::posstore
