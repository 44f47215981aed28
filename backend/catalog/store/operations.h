#pragma once
// What the catalog store offers, sorted by name. The composite repository's catalog slot holds one.

#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::catalog::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // The item, active or archived; kErrNotFound when no item has the id.
  virtual Result<CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  // Every folder by sort order and name.
  virtual Result<std::vector<CatalogFolder>> ListCatalogFolders(const Context& ctx) = 0;
  // The ids of the item's tags whose link is not deleted in the cloud, in no fixed order.
  virtual Result<std::vector<std::string>> ListCatalogItemTagIDs(const Context& ctx,
                                                                 std::string_view catalog_item_id) = 0;
  // Every item, active or archived, by creation time.
  virtual Result<std::vector<CatalogItem>> ListCatalogItems(const Context& ctx) = 0;
  // The master upserts: the row takes the values given whatever its stored cloud_version.
  virtual Status UpsertMasterCatalogFolder(const Context& ctx, const CatalogFolder& folder,
                                           const MasterRecordSyncMeta& meta) = 0;
  // Keeps created_at of an existing item.
  virtual Status UpsertMasterCatalogItem(const Context& ctx, const CatalogItem& item,
                                         const MasterRecordSyncMeta& meta) = 0;
  // An existing link changes only its sync columns.
  virtual Status UpsertMasterCatalogItemTag(const Context& ctx, const CatalogItemTag& link,
                                            const MasterRecordSyncMeta& meta) = 0;
  virtual Status UpsertMasterCatalogTag(const Context& ctx, const CatalogTag& tag,
                                        const MasterRecordSyncMeta& meta) = 0;
  virtual Status UpsertMasterFolderParameter(const Context& ctx, const FolderParameter& parameter,
                                             const MasterRecordSyncMeta& meta) = 0;
};

}  // namespace norva::catalog::store
