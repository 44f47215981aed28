/*
 * Reads and writes the topology tables for two kinds of callers. Local edits create or archive
 * single rows, while a master package upserts its rows under one cloud version and then calls the
 * matching ArchiveMissing method with that version to retire what the package did not carry. The
 * caller has to wrap such a sequence in one transaction, or a failure midway leaves half a package
 * applied.
 */
#pragma once
// The topology store: floor plans, tables, restaurant sections and sales points. Every statement runs
// on the transaction the context carries, else on the database handle; none opens a transaction.

#include <memory>

#include "backend/topology/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::topology::store {

class Repository final : public Operations {
 public:
  // Shares ownership of the handle, so the database outlives every call made through this object.
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status ArchiveFloorPlan(const Context& ctx, std::string_view id, std::string_view updated_at) override;
  // Run this after the upserts of the same package: plans and tables not stamped with
  // cloud_version are archived, locally created tables included.
  Status ArchiveMissingMasterFloor(const Context& ctx, std::string_view restaurant_id, std::int64_t cloud_version,
                                   std::string_view synced_at) override;
  Status ArchiveMissingMasterRestaurantSections(const Context& ctx, std::string_view restaurant_id,
                                                std::int64_t cloud_version, std::string_view synced_at) override;
  Status ArchiveMissingMasterSalesPoints(const Context& ctx, std::string_view restaurant_id, std::int64_t cloud_version,
                                         std::string_view synced_at) override;
  Status ArchiveTable(const Context& ctx, std::string_view id, std::string_view updated_at) override;
  Status CreateFloorPlan(const Context& ctx, const FloorPlan& plan) override;
  Status CreateTable(const Context& ctx, const Table& table) override;
  Result<FloorPlan> GetFloorPlan(const Context& ctx, std::string_view id) override;
  Result<RestaurantSection> GetRestaurantSection(const Context& ctx, std::string_view id) override;
  Result<SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) override;
  Result<Table> GetTable(const Context& ctx, std::string_view id) override;
  Result<std::vector<FloorPlan>> ListFloorPlans(const Context& ctx, std::string_view restaurant_id) override;
  Result<std::vector<RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                std::string_view restaurant_id) override;
  Result<std::vector<SalesPoint>> ListSalesPoints(const Context& ctx, std::string_view restaurant_id) override;
  // An empty floor_plan_id lists the tables of all plans and of none; archived tables are listed
  // too.
  Result<std::vector<Table>> ListTables(const Context& ctx, std::string_view restaurant_id,
                                        std::string_view floor_plan_id) override;
  Result<std::string> MasterFloorStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Result<std::string> MasterRestaurantSectionStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Result<std::string> MasterSalesPointStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Status UpsertMasterFloorPlan(const Context& ctx, const FloorPlan& plan, const MasterRecordSyncMeta& meta) override;
  // A section with an older Version keeps its stored content but still takes the new cloud
  // version, so the archive step that follows spares it.
  Status UpsertMasterRestaurantSection(const Context& ctx, const RestaurantSection& section,
                                       const MasterRecordSyncMeta& meta) override;
  Status UpsertMasterSalesPoint(const Context& ctx, const SalesPoint& point, const MasterRecordSyncMeta& meta) override;
  // A layout that fails its check stops the write; an absent layout clears the stored one.
  Status UpsertMasterTable(const Context& ctx, const Table& table, const MasterRecordSyncMeta& meta) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::topology::store
