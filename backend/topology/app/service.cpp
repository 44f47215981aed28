/*
 * Answers what a terminal may list of a restaurant's floor: plans, tables and hall sections. The
 * operator forms first check the session and its permission, then that the restaurant is the
 * employee's own, and only then read through the repository. Plans and tables also have plain
 * forms that check just the restaurant id, and their operator forms wrap these with a log entry
 * before the check and one for the outcome. The section listing writes no such entries and filters
 * the repository's rows itself. The service keeps no state between calls.
 */
#include "backend/topology/app/service.h"

#include <optional>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"
#include "common/platform/base/strings.h"

namespace norva::topology::app {

namespace service {

using namespace domainerror;

constexpr std::string_view kFloorView = "pos.floor.view";

// Built once per listing and passed to each of its log calls, so request, denial and completion
// carry the same operation, action and command meta.
shared::Audit FloorAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.floor",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataDirection = "read",
                       .Meta = meta};
}

// The listings answer only for the restaurant of the operator's employee. A system origin has no
// operator, so there is no restaurant to answer for.
Status EnsureOwnRestaurant(const std::optional<shared::OperatorContext>& op, std::string_view restaurant_id) {
  // Has to come first, since the next line dereferences op. An operator context with an empty
  // session id counts as no operator.
  if (!op || op->Session.ID.empty()) return Fail(kErrInvalidDomainOperation, "operator session is required");
  // Only the requested id is trimmed: " rest-1 " matches an employee of "rest-1". An id that
  // exists nowhere gets the same bare refusal as another restaurant's, because nothing is looked
  // up.
  if (TrimSpace(restaurant_id) != op->Employee.RestaurantID) return Fail(kErrForbidden);
  return Ok();
}

// The operator check of the two audited listings: the session with its permission, then the
// restaurant unless it is blank (a blank id is refused by the listing itself as required).
Status EnsureOperatorForRestaurant(const Context& ctx, Repository& repo, const shared::SessionPolicy& sessions,
                                   const shared::CommandMeta& meta, std::string_view restaurant_id) {
  // The session check runs before the restaurant is compared, so a caller without the permission
  // gets that error whatever restaurant was named.
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, repo, sessions, meta, kFloorView));
  // Without this exception a blank id would be compared with the employee's restaurant and
  // reported as forbidden. A blank id without an operator session still falls through and is
  // refused for the missing session.
  if (TrimSpace(restaurant_id).empty() && op && !op->Session.ID.empty()) return Ok();
  return EnsureOwnRestaurant(op, restaurant_id);
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)), sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

// Makes no operator check of its own; ListFloorPlansAsOperator does that before calling it.
Result<std::vector<FloorPlan>> Service::ListFloorPlans(const Context& ctx, std::string_view restaurant_id) const {
  const std::string_view id = TrimSpace(restaurant_id);
  if (id.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "restaurant_id is required");
  return repo_->ListFloorPlans(ctx, id);
}

Result<std::vector<FloorPlan>> Service::ListFloorPlansAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                                 const shared::CommandMeta& meta) const {
  const shared::Audit audit = service::FloorAudit("floor_plan.list", "floor_plan", meta);
  // Logged before the check, so a denied request leaves a trace as well. The id is masked as
  // received, surrounding blanks included.
  shared::AuditTrace(ctx, audit, "floor_plans list requested", {{"restaurant_id", logging::MaskID(restaurant_id)}});
  if (Status allowed = service::EnsureOperatorForRestaurant(ctx, *repo_, sessions_, meta, restaurant_id); !allowed) {
    shared::AuditOutcome(ctx, audit, "floor_plans list denied", allowed.error());
    return Fail(allowed.error());
  }
  Result<std::vector<FloorPlan>> plans = ListFloorPlans(ctx, restaurant_id);
  // A failed listing has no value to measure, so its count is 0. The "completed" entry is written
  // in that case too, with the error carried by the result passed to AuditOutcome; this is where a
  // blank restaurant id shows up.
  const std::int64_t count = plans ? static_cast<std::int64_t>(plans->size()) : 0;
  shared::AuditOutcome(ctx, audit, "floor_plans list completed", plans, {{"floor_plan_count", count}});
  return plans;
}

Result<std::vector<Table>> Service::ListTables(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view floor_plan_id) const {
  const std::string_view id = TrimSpace(restaurant_id);
  if (id.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "restaurant_id is required");
  // A blank plan id reaches the repository as an empty string, which selects the tables of the
  // whole restaurant.
  return repo_->ListTables(ctx, id, TrimSpace(floor_plan_id));
}

Result<std::vector<Table>> Service::ListTablesAsOperator(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view floor_plan_id,
                                                         const shared::CommandMeta& meta) const {
  // Same sequence as for the floor plans: request entry, check, denial or listing, outcome entry.
  // The plan id is not part of the check, only the restaurant is.
  const shared::Audit audit = service::FloorAudit("table.list", "table", meta);
  shared::AuditTrace(ctx, audit, "tables list requested",
                     {{"restaurant_id", logging::MaskID(restaurant_id)},
                      {"floor_plan_id", logging::MaskID(floor_plan_id)}});
  if (Status allowed = service::EnsureOperatorForRestaurant(ctx, *repo_, sessions_, meta, restaurant_id); !allowed) {
    shared::AuditOutcome(ctx, audit, "tables list denied", allowed.error());
    return Fail(allowed.error());
  }
  Result<std::vector<Table>> tables = ListTables(ctx, restaurant_id, floor_plan_id);
  const std::int64_t count = tables ? static_cast<std::int64_t>(tables->size()) : 0;
  shared::AuditOutcome(ctx, audit, "tables list completed", tables, {{"table_count", count}});
  return tables;
}

Result<std::vector<RestaurantSection>> Service::ListFloorSectionsAsOperator(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            const shared::CommandMeta& meta) const {
  NORVA_TRY(std::optional<shared::OperatorContext> op,
            shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, service::kFloorView));
  // Called directly, not through EnsureOperatorForRestaurant, so a blank id gets no exception here
  // and is compared like any other.
  NORVA_TRY_VOID(service::EnsureOwnRestaurant(op, restaurant_id));
  const std::string id(TrimSpace(restaurant_id));
  NORVA_TRY(std::vector<RestaurantSection> sections, repo_->ListRestaurantSections(ctx, id));
  std::vector<RestaurantSection> out;
  for (RestaurantSection& section : sections) {
    // All conditions must hold, which drops kitchen workshops, entrances, the default section and
    // inactive ones. Kept sections stay in the repository's order.
    if (section.RestaurantID == id && section.Mode == kSectionModeHallSection && !section.IsDefault &&
        section.IsActive) {
      out.push_back(std::move(section));
    }
  }
  return out;
}

}  // namespace norva::topology::app
