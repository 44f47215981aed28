#pragma once
// The topology service: the floor plans, tables and hall sections a POS terminal draws.
//
// The operator listings need "pos.floor.view" and answer only for the operator's own restaurant (the
// restaurant of the session's employee): a request naming another restaurant is refused with the bare
// forbidden kind, and a request without an operator behind it (system origins) with "invalid domain
// operation: operator session is required".

#include <memory>
#include <string_view>
#include <vector>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/topology/app/repository.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::topology::app {

class Service {
 public:
  // Use NewService. Only the repository of the record is used; sessions is the policy of the
  // operator-session check.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // The restaurant's floor plans by name; a blank (trimmed) restaurant id is
  // "invalid domain operation: restaurant_id is required".
  Result<std::vector<FloorPlan>> ListFloorPlans(const Context& ctx, std::string_view restaurant_id) const;
  Result<std::vector<FloorPlan>> ListFloorPlansAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                          const shared::CommandMeta& meta) const;
  // The restaurant's tables (active or not), only those on the floor plan when one is named; the
  // restaurant id is required as for the floor plans.
  Result<std::vector<Table>> ListTables(const Context& ctx, std::string_view restaurant_id,
                                        std::string_view floor_plan_id) const;
  Result<std::vector<Table>> ListTablesAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                  std::string_view floor_plan_id,
                                                  const shared::CommandMeta& meta) const;
  // The restaurant's active hall sections other than the default one, by name and id; an empty list
  // when none qualifies.
  Result<std::vector<RestaurantSection>> ListFloorSectionsAsOperator(const Context& ctx,
                                                                     std::string_view restaurant_id,
                                                                     const shared::CommandMeta& meta) const;

 private:
  std::shared_ptr<Repository> repo_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::topology::app
