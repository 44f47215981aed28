#pragma once
// The info-centre routes: GET and POST "/ui/notifications", POST "/ui/notifications/recover",
// POST "/ui/notifications/clear-acknowledged", POST "/ui/notifications/{id}/read",
// POST "/ui/notifications/{id}/acknowledge" and DELETE "/ui/notifications/{id}".

#include <memory>

#include "backend/notifications/app/service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

// Sets handler.listUINotifications, recordUINotification, recoverUINotification,
// clearAcknowledgedUINotifications, markUINotificationRead, acknowledgeUINotification and
// deleteUINotification over the notification service. Every route answers 200 with a list.
void MountNotificationHandlers(Handler& handler, std::shared_ptr<notifications::app::Service> notifications);

}  // namespace norva::posapi
