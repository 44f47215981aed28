#pragma once
// The ticket slot of the composite repository: every operation of the ticket store's list
// (ticket/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/ticket/store/operations.h"

namespace norva::posstore {

using ticketRepository = ticket::store::Operations;

class TicketSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/ticket/store/operations.inc"

 protected:
  SlotStore<ticketRepository> ticket_{"ticket"};

 private:
  friend Option WithTicketRepository(std::shared_ptr<ticketRepository> store);
};

// Puts the store into the ticket slot.
Option WithTicketRepository(std::shared_ptr<ticketRepository> store);

}  // namespace norva::posstore
