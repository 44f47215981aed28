#pragma once
// A print route: which receipt printer prints the documents of one part of a restaurant (the whole
// restaurant, one sales point or one section). Routes are a local setting of the site; at most one
// route per scope is active at a time.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::printing {

inline constexpr char kRouteOriginCloud[] = "cloud";
inline constexpr char kRouteOriginEdgeOverride[] = "edge_override";

// The actions of the route audit rows.
inline constexpr char kRouteAuditCreate[] = "create";
inline constexpr char kRouteAuditUpdate[] = "update";
inline constexpr char kRouteAuditDelete[] = "delete";

struct PrintRoute {
  std::string ID;
  std::string RestaurantID;
  std::string ScopeType;
  std::optional<std::string> ScopeID;  // always none for "restaurant"
  std::string PrinterID;
  bool IsRequired = false;
  std::int64_t SortOrder = 0;
  std::string Origin;
  bool IsActive = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(PrintRoute, (ID, "id"), (RestaurantID, "restaurant_id"), (ScopeType, "scope_type"),
                  (ScopeID, "scope_id", kOmitEmpty), (PrinterID, "printer_id"), (IsRequired, "is_required"),
                  (SortOrder, "sort_order"), (Origin, "origin"), (IsActive, "is_active"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

// A route write of the store: the route as it was before (none for a create) and as it is stored now.
struct PrintRouteChange {
  std::optional<PrintRoute> Previous;
  PrintRoute Stored;
};

}  // namespace norva::printing
