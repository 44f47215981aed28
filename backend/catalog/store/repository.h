#pragma once
// The catalog store: items, folders, folder parameters, tags and item tags. Every statement runs on
// the transaction the context carries, else on the database handle. A stored flag reads as true only
// when it is exactly 1.

#include <memory>

#include "backend/catalog/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::catalog::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Result<CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) override;
  Result<std::vector<CatalogFolder>> ListCatalogFolders(const Context& ctx) override;
  Result<std::vector<std::string>> ListCatalogItemTagIDs(const Context& ctx, std::string_view catalog_item_id) override;
  Result<std::vector<CatalogItem>> ListCatalogItems(const Context& ctx) override;
  Status UpsertMasterCatalogFolder(const Context& ctx, const CatalogFolder& folder,
                                   const MasterRecordSyncMeta& meta) override;
  Status UpsertMasterCatalogItem(const Context& ctx, const CatalogItem& item,
                                 const MasterRecordSyncMeta& meta) override;
  Status UpsertMasterCatalogItemTag(const Context& ctx, const CatalogItemTag& link,
                                    const MasterRecordSyncMeta& meta) override;
  Status UpsertMasterCatalogTag(const Context& ctx, const CatalogTag& tag, const MasterRecordSyncMeta& meta) override;
  Status UpsertMasterFolderParameter(const Context& ctx, const FolderParameter& parameter,
                                     const MasterRecordSyncMeta& meta) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::catalog::store
