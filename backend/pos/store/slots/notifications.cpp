// The notifications slot's forwarders, read off the notification store's operation list, and its
// option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) \
  NORVA_DEFINE_FORWARDER(NotificationsSlot, notifications_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/notifications/store/operations.inc"

Option WithNotificationsRepository(std::shared_ptr<notificationsRepository> store) {
  return FillSlot(&NotificationsSlot::notifications_, std::move(store));
}

}  // namespace norva::posstore
