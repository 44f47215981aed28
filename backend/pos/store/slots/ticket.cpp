// The ticket slot's forwarders, read off the ticket store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(TicketSlot, ticket_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/store/operations.inc"

Option WithTicketRepository(std::shared_ptr<ticketRepository> store) {
  return FillSlot(&TicketSlot::ticket_, std::move(store));
}

}  // namespace norva::posstore
