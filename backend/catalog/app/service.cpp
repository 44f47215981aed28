#include "backend/catalog/app/service.h"

#include <string>

#include "backend/platform/shared/audit.h"
#include "backend/platform/shared/operator_session.h"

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
  std::string_view subject;  // "catalog items"
  std::string_view count_attr;
};

template <class T, class ReadFn>
Result<std::vector<T>> ListAsOperator(const Context& ctx, Repository& repo, const shared::CommandMeta& meta,
                                      const Listing& listing, ReadFn&& read) {
  const shared::Audit audit = CatalogAudit(listing.action, listing.object, meta);
  const std::string subject(listing.subject);
  shared::AuditTrace(ctx, audit, subject + " list requested");
  if (auto op = shared::EnsureOperatorSession(ctx, repo, meta, kCatalogView); !op) {
    shared::AuditOutcome(ctx, audit, subject + " list denied", op.error());
    return Fail(op.error());
  }
  Result<std::vector<T>> rows = read();
  const std::int64_t count = rows ? static_cast<std::int64_t>(rows->size()) : 0;
  shared::AuditOutcome(ctx, audit, subject + " list completed", rows, {{std::string(listing.count_attr), count}});
  return rows;
}

}  // namespace service

Result<std::vector<CatalogItem>> Service::ListCatalogItemsAsOperator(const Context& ctx,
                                                                    const shared::CommandMeta& meta) const {
  return service::ListAsOperator<CatalogItem>(ctx, *Repo, meta,
                                              {"catalog_item.list", "catalog_item", "catalog items", "item_count"},
                                              [&] { return Repo->ListCatalogItems(ctx); });
}

Result<std::vector<CatalogFolder>> Service::ListCatalogFoldersAsOperator(const Context& ctx,
                                                                        const shared::CommandMeta& meta) const {
  return service::ListAsOperator<CatalogFolder>(
      ctx, *Repo, meta, {"catalog_folder.list", "catalog_folder", "catalog folders", "folder_count"},
      [&] { return Repo->ListCatalogFolders(ctx); });
}

}  // namespace norva::catalog::app
