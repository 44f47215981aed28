#pragma once
// What the topology service reads, narrowed to its own calls and the operator-session check. The
// composite repository implements it.

#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::topology::app {

class Repository : public virtual shared::OperatorRepository {
 public:
  virtual Result<std::vector<FloorPlan>> ListFloorPlans(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<std::vector<RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                        std::string_view restaurant_id) = 0;
  virtual Result<std::vector<Table>> ListTables(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view floor_plan_id) = 0;
};

}  // namespace norva::topology::app
