#pragma once
// The menu service: the operator listing of the whole menu.

#include <memory>
#include <vector>

#include "backend/menu/app/repository.h"
#include "backend/menu/domain/menu.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::menu::app {

class Service {
 public:
  // Use NewService. Only the repository of the record is used; sessions is the policy of the
  // operator-session check.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // Every menu item, inactive, hidden and archived ones included, with its modifier groups and
  // stop-list state; needs "pos.menu.view". A refused session is answered before anything is read.
  // The session check's and the store's errors come back unchanged.
  Result<std::vector<MenuItem>> ListMenuItemsAsOperator(const Context& ctx, const shared::CommandMeta& meta) const;

 private:
  std::shared_ptr<Repository> repo_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::menu::app
