// The exchange slot's forwarders, read off the exchange store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(ExchangeSlot, exchange_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/exchange/store/operations.inc"

Option WithExchangeRepository(std::shared_ptr<exchangeRepository> store) {
  return FillSlot(&ExchangeSlot::exchange_, std::move(store));
}

}  // namespace norva::posstore
