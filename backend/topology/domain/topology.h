#pragma once
// The physical layout of a restaurant: floor plans, dining tables with their drawn layout, restaurant
// sections and sales points, all cloud master data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::topology {

struct FloorPlan {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(FloorPlan, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

inline constexpr char kTableShapeRectangle[] = "rectangle";
inline constexpr char kTableShapeCircle[] = "circle";

// Where a table is drawn, in percent of the 100 × 100 floor canvas: (XPercent, YPercent) is the top-left
// corner of the unrotated table, which rotates about its centre. The four sizes are decimal texts.
struct TableLayout {
  std::string XPercent;
  std::string YPercent;
  std::string WidthPercent;
  std::string HeightPercent;
  std::string Shape;  // "rectangle" or "circle"
  int RotationDegrees = 0;
};
NORVA_JSON_RECORD(TableLayout, (XPercent, "x_percent"), (YPercent, "y_percent"), (WidthPercent, "width_percent"),
                  (HeightPercent, "height_percent"), (Shape, "shape"), (RotationDegrees, "rotation_degrees"));

struct Table {
  std::string ID;
  std::string RestaurantID;
  std::string FloorPlanID;  // the floor plan of the table's section; empty when it has none
  std::string SectionID;
  std::string Name;
  int Seats = 0;
  bool IsDefault = false;
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<TableLayout> Layout;  // absent: the table is not drawn
};
NORVA_JSON_RECORD(Table, (ID, "id"), (RestaurantID, "restaurant_id"), (FloorPlanID, "floor_plan_id", kOmitEmpty),
                  (SectionID, "section_id"), (Name, "name"), (Seats, "seats"), (IsDefault, "is_default"),
                  (Active, "active"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"), (Layout, "layout"));

// "hall_section", "kitchen_workshop" or "entrance".
using RestaurantSectionMode = std::string;
inline constexpr char kSectionModeHallSection[] = "hall_section";
inline constexpr char kSectionModeKitchenWorkshop[] = "kitchen_workshop";
inline constexpr char kSectionModeEntrance[] = "entrance";

struct RestaurantSection {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  RestaurantSectionMode Mode;
  std::string FloorPlanID;
  std::string WarehouseID;
  std::string AccessTagID;
  bool IsDefault = false;
  bool IsActive = false;
  std::int64_t Version = 0;
  std::int64_t CloudVersion = 0;
  std::optional<Time> SyncedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(RestaurantSection, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"), (Mode, "mode"),
                  (FloorPlanID, "floor_plan_id", kOmitEmpty), (WarehouseID, "warehouse_id", kOmitEmpty),
                  (AccessTagID, "access_tag_id", kOmitEmpty), (IsDefault, "is_default"), (IsActive, "is_active"),
                  (Version, "version"), (CloudVersion, "cloud_version"), (SyncedAt, "synced_at", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

struct SalesPoint {
  std::string ID;
  std::string RestaurantID;
  std::string Name;
  std::string AnalyticsTag;
  std::string DefaultTableID;
  std::string EdgeNodeDeviceID;  // the edge node the sales point is bound to; empty when none
  bool IsActive = false;
  std::int64_t Version = 0;
  std::int64_t CloudVersion = 0;
  std::optional<Time> SyncedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(SalesPoint, (ID, "id"), (RestaurantID, "restaurant_id"), (Name, "name"),
                  (AnalyticsTag, "analytics_tag"), (DefaultTableID, "default_table_id"),
                  (EdgeNodeDeviceID, "edge_node_device_id", kOmitEmpty), (IsActive, "is_active"),
                  (Version, "version"), (CloudVersion, "cloud_version"), (SyncedAt, "synced_at", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// The sync fields passed with every master upsert of this area.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;  // RFC 3339 text
  std::optional<std::string> CloudDeletedAt;  // RFC 3339 text
  std::string LastSyncedAt;                   // RFC 3339 text
};

// Checks a drawn layout: each size a decimal of at most three integer and two fractional digits; positive
// width and height; rotation 0..359; shape exactly "rectangle" or "circle", a circle as wide as high; and
// the box of the rotated table inside the canvas (a circle never widens), up to 1e-8 percent. Every
// failure wraps the invalid-operation kind.
Status ValidateTableLayout(std::string_view x, std::string_view y, std::string_view width, std::string_view height,
                           std::string_view shape, int rotation);

}  // namespace norva::topology
