/*
 * Lists the whole menu for an operator in a fixed sequence: an audit trace, the session check, the
 * store read, then one outcome line. The same audit record goes into each log call, so request and
 * result carry the same operation and action. Nothing is kept between calls but the repository and
 * the session policy.
 */
#include "backend/menu/app/service.h"

#include "backend/commandkit/audit.h"

namespace norva::menu::app {

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)), sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

Result<std::vector<MenuItem>> Service::ListMenuItemsAsOperator(const Context& ctx,
                                                               const shared::CommandMeta& meta) const {
  const shared::Audit audit{.Operation = "edge.menu",
                            .Action = "menu_item.list",
                            .DataObject = "menu_item",
                            .DataDirection = "read",
                            .Meta = meta};
  shared::AuditTrace(ctx, audit, "menu items list requested");
  if (auto op = shared::EnsureOperatorSession(ctx, *repo_, sessions_, meta, "pos.menu.view"); !op) {
    shared::AuditOutcome(ctx, audit, "menu items list denied", op.error());
    return Fail(op.error());
  }
  Result<std::vector<MenuItem>> items = repo_->ListMenuItems(ctx);
  // A failed read has no list to size, so it is logged with a count of 0; the result itself still
  // returns the error.
  const std::int64_t count = items ? static_cast<std::int64_t>(items->size()) : 0;
  shared::AuditOutcome(ctx, audit, "menu items list completed", items, {{"item_count", count}});
  return items;
}

}  // namespace norva::menu::app
