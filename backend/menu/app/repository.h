#pragma once
// What the menu service reads, narrowed to its own call and the operator-session check. The
// composite repository implements it.

#include <vector>

#include "backend/menu/domain/menu.h"
#include "backend/commandkit/repositories.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::menu::app {

class Repository : public virtual shared::OperatorRepository {
 public:
  // Every menu item by creation time, each with its groups and stop-list state.
  virtual Result<std::vector<MenuItem>> ListMenuItems(const Context& ctx) = 0;
};

}  // namespace norva::menu::app
