#pragma once
// The two master-data push routes ("/sync/master-data/snapshots" and "/sync/master-data/{stream}"):
// a support operator with "sync.gap.resolve" pushes a master-data command into this node. The body
// never chooses who the command comes from: it runs as the node's own cloud sync, only for this
// node's paired identity (its node and its restaurant), and a pushed immutable package must carry a canonical hash that matches its
// records, as a package from the exchange must.

#include <memory>

#include "backend/exchange/apply/service.h"
#include "backend/commandkit/operator_session.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

struct MasterPushHandlerDeps {
  std::shared_ptr<exchange::apply::Service> MasterSync;
  // The operator-session check and this node's paired identity.
  std::shared_ptr<shared::OperatorRepository> Operators;
  shared::SessionPolicy Sessions;
};

void MountMasterPushHandlers(Handler& handler, MasterPushHandlerDeps deps);

}  // namespace norva::posapi
