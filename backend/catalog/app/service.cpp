/*
 * Answers an operator's request for the catalog items or the catalog folders. Both public methods
 * pass their audit names and a read callback to one shared template, which traces the request,
 * checks the operator session for the view permission and only then runs the callback. After the
 * trace, each path writes one audit outcome, denied or completed, and hands the rows or the error
 * back to the caller.
 */
#include "backend/catalog/app/service.h"

#include <string>

#include "backend/commandkit/audit.h"
#include "backend/commandkit/operator_session.h"

namespace norva::catalog::app {

namespace service {

constexpr std::string_view kCatalogView = "pos.catalog.view";

shared::Audit CatalogAudit(std::string_view action, std::string_view object, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.catalog",
                       .Action = std::string(action),
                       .DataObject = std::string(object),
                       .DataDirection = "read",
                       .Meta = meta};
}

// The two listings differ only in their names and what they read.
struct Listing {
  std::string_view action;
  std::string_view object;
  // Starts the log messages: "catalog items" becomes "catalog items list requested".
  std::string_view subject;  // "catalog items"
  std::string_view count_attr;
};

// T appears only in the return type, so callers must name it; ReadFn is deduced from the callback.
template <class T, class ReadFn>
Result<std::vector<T>> ListAsOperator(const Context& ctx, Repository& repo, const shared::SessionPolicy& sessions,
                                      const shared::CommandMeta& meta, const Listing& listing, ReadFn&& read) {
  const shared::Audit audit = CatalogAudit(listing.action, listing.object, meta);
  const std::string subject(listing.subject);
  shared::AuditTrace(ctx, audit, subject + " list requested");
  // Must stay ahead of read(): a refused caller gets the check's error and the store is not
  // queried.
  if (auto op = shared::EnsureOperatorSession(ctx, repo, sessions, meta, kCatalogView); !op) {
    shared::AuditOutcome(ctx, audit, subject + " list denied", op.error());
    return Fail(op.error());
  }
  Result<std::vector<T>> rows = read();
  // A failed read has no size, so it is logged with count 0, while its error still reaches the
  // caller in rows.
  const std::int64_t count = rows ? static_cast<std::int64_t>(rows->size()) : 0;
  shared::AuditOutcome(ctx, audit, subject + " list completed", rows, {{std::string(listing.count_attr), count}});
  return rows;
}

}  // namespace service

Service::Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions)
    : repo_(std::move(deps.Repo)), sessions_(std::move(sessions)) {}

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions) {
  return std::make_shared<Service>(std::move(deps), std::move(sessions));
}

Result<std::vector<CatalogItem>> Service::ListCatalogItemsAsOperator(const Context& ctx,
                                                                    const shared::CommandMeta& meta) const {
  // The lambda may capture by reference because it runs before this call returns.
  return service::ListAsOperator<CatalogItem>(ctx, *repo_, sessions_, meta,
                                              {"catalog_item.list", "catalog_item", "catalog items", "item_count"},
                                              [&] { return repo_->ListCatalogItems(ctx); });
}

Result<std::vector<CatalogFolder>> Service::ListCatalogFoldersAsOperator(const Context& ctx,
                                                                        const shared::CommandMeta& meta) const {
  return service::ListAsOperator<CatalogFolder>(
      ctx, *repo_, sessions_, meta, {"catalog_folder.list", "catalog_folder", "catalog folders", "folder_count"},
      [&] { return repo_->ListCatalogFolders(ctx); });
}

}  // namespace norva::catalog::app
