// The outbox slot's forwarders, read off the outbox store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(OutboxSlot, outbox_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/outbox/store/operations.inc"

Option WithOutboxRepository(std::shared_ptr<outboxRepository> store) {
  return FillSlot(&OutboxSlot::outbox_, std::move(store));
}

}  // namespace norva::posstore
