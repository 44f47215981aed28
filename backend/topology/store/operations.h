#pragma once
// What the topology store offers, sorted by name. The composite repository's topology slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::topology::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // Sets active 0 and updated_at; kErrNotFound when no floor plan has the id.
  virtual Status ArchiveFloorPlan(const Context& ctx, std::string_view id, std::string_view updated_at) = 0;
  // Archives (active 0, cloud_deleted_at and last_synced_at = synced_at) the restaurant's tables, then
  // its floor plans, whose cloud_version differs from the given one.
  virtual Status ArchiveMissingMasterFloor(const Context& ctx, std::string_view restaurant_id,
                                           std::int64_t cloud_version, std::string_view synced_at) = 0;
  // Deactivates (is_active 0, synced_at) the restaurant's sections whose cloud_version differs.
  virtual Status ArchiveMissingMasterRestaurantSections(const Context& ctx, std::string_view restaurant_id,
                                                        std::int64_t cloud_version, std::string_view synced_at) = 0;
  // Deactivates (is_active 0, synced_at) the restaurant's sales points whose cloud_version differs.
  virtual Status ArchiveMissingMasterSalesPoints(const Context& ctx, std::string_view restaurant_id,
                                                 std::int64_t cloud_version, std::string_view synced_at) = 0;
  // Sets active 0 and updated_at; kErrNotFound when no table has the id.
  virtual Status ArchiveTable(const Context& ctx, std::string_view id, std::string_view updated_at) = 0;
  virtual Status CreateFloorPlan(const Context& ctx, const FloorPlan& plan) = 0;
  // Inserts a table without a layout.
  virtual Status CreateTable(const Context& ctx, const Table& table) = 0;
  virtual Result<FloorPlan> GetFloorPlan(const Context& ctx, std::string_view id) = 0;
  virtual Result<RestaurantSection> GetRestaurantSection(const Context& ctx, std::string_view id) = 0;
  virtual Result<SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) = 0;
  virtual Result<Table> GetTable(const Context& ctx, std::string_view id) = 0;
  // The restaurant's floor plans by name; database errors come back unchanged.
  virtual Result<std::vector<FloorPlan>> ListFloorPlans(const Context& ctx, std::string_view restaurant_id) = 0;
  // The restaurant's sections by mode, name and id.
  virtual Result<std::vector<RestaurantSection>> ListRestaurantSections(const Context& ctx,
                                                                        std::string_view restaurant_id) = 0;
  // The restaurant's sales points by name and id.
  virtual Result<std::vector<SalesPoint>> ListSalesPoints(const Context& ctx, std::string_view restaurant_id) = 0;
  // The restaurant's tables (active or not), only those whose section lies on the floor plan when one
  // is named, ordered by floor plan and name; database errors come back unchanged.
  virtual Result<std::vector<Table>> ListTables(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view floor_plan_id) = 0;
  // State hash of the "floor" stream: floor plans and tables not deleted in the cloud, hall sections.
  virtual Result<std::string> MasterFloorStateSHA256(const Context& ctx, std::string_view restaurant_id) = 0;
  // State hash of the "restaurant_sections" stream.
  virtual Result<std::string> MasterRestaurantSectionStateSHA256(const Context& ctx,
                                                                 std::string_view restaurant_id) = 0;
  // State hash of the "sales_points" stream.
  virtual Result<std::string> MasterSalesPointStateSHA256(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Status UpsertMasterFloorPlan(const Context& ctx, const FloorPlan& plan, const MasterRecordSyncMeta& meta) = 0;
  // An older incoming version leaves the stored content but marks the row as seen in this package.
  virtual Status UpsertMasterRestaurantSection(const Context& ctx, const RestaurantSection& section,
                                               const MasterRecordSyncMeta& meta) = 0;
  virtual Status UpsertMasterSalesPoint(const Context& ctx, const SalesPoint& point,
                                        const MasterRecordSyncMeta& meta) = 0;
  // Checks the layout (when there is one) before writing; a table sent without a layout loses it.
  virtual Status UpsertMasterTable(const Context& ctx, const Table& table, const MasterRecordSyncMeta& meta) = 0;
};

}  // namespace norva::topology::store
