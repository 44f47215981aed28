#pragma once
// The notifications slot of the composite repository: every operation of the notification store's
// list (notifications/store/operations.inc), forwarded unchanged to the store in the slot (slot.h).
// The composite fills it with the notification store over its own handle when it is made.

#include <memory>

#include "backend/notifications/store/operations.h"
#include "backend/pos/store/slot.h"

namespace norva::posstore {

using notificationsRepository = notifications::store::Operations;

class NotificationsSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/notifications/store/operations.inc"

 protected:
  SlotStore<notificationsRepository> notifications_{"notifications"};

 private:
  friend Option WithNotificationsRepository(std::shared_ptr<notificationsRepository> store);
};

// Puts the store into the notifications slot.
Option WithNotificationsRepository(std::shared_ptr<notificationsRepository> store);

}  // namespace norva::posstore
