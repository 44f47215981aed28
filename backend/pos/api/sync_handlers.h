#pragma once
// The sync routes of the support screens: the outbox and the local event journal, the sync status
// with the cloud connection state, re-queuing failed outbox rows, and repairing gaps in the event
// stream by producer sequence. Each operator route checks the session and permission in the service,
// except the local-events list, which checks and audits the read itself.

#include <functional>
#include <memory>

#include "backend/outbox/outbox_repository.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/app/outbox_service.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

struct SyncHandlerDeps {
  std::shared_ptr<shared::OutboxService> Outbox;
  std::shared_ptr<exchange::LocalEventRepository> LocalEvents;
  // The operator-session check of the local-events list.
  std::shared_ptr<shared::OperatorRepository> Operators;
  shared::SessionPolicy Sessions;
};

// Mounts the seven sync routes. The sync status reads the handler set's CloudConnection and
// DeliveryChannel functions as they are when mounted (the runtime sets them first); without them the
// status carries no connection state and no delivery channel.
void MountSyncHandlers(Handler& handler, SyncHandlerDeps deps);

}  // namespace norva::posapi
