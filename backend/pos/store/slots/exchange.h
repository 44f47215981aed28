#pragma once
// The exchange slot of the composite repository: every operation of the exchange store's list
// (exchange/store/operations.inc), forwarded unchanged to the store in the slot (slot.h). The
// composite fills it with the exchange store over its own handle when it is made.

#include <memory>

#include "backend/exchange/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using exchangeRepository = exchange::store::Operations;

class ExchangeSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/exchange/store/operations.inc"

 protected:
  SlotStore<exchangeRepository> exchange_{"exchange"};

 private:
  friend Option WithExchangeRepository(std::shared_ptr<exchangeRepository> store);
};

// Puts the store into the exchange slot.
Option WithExchangeRepository(std::shared_ptr<exchangeRepository> store);

}  // namespace norva::posstore
