#pragma once
// What the reference store offers, sorted by name. The composite repository's reference slot holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::reference::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // Archives (active 0, cloud_deleted_at and last_synced_at = synced_at) every restaurant whose
  // cloud_version differs from the given one, whichever restaurant it is.
  virtual Status ArchiveMissingMasterRestaurants(const Context& ctx, std::int64_t cloud_version,
                                                 std::string_view synced_at) = 0;
  virtual Status CreateRestaurant(const Context& ctx, const Restaurant& restaurant) = 0;
  // The synced profile of the trimmed, upper-cased code; nullopt (no error) when none is synced.
  virtual Result<std::optional<CurrencyProfile>> GetCurrencyProfile(const Context& ctx, std::string_view code) = 0;
  // The restaurant's POS behaviour, or the defaults when it has no row.
  virtual Result<POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx, std::string_view restaurant_id) = 0;
  // kErrNotFound when no restaurant has the id.
  virtual Result<Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<std::vector<Restaurant>> ListRestaurants(const Context& ctx) = 0;
  // State hash of the "currencies" stream.
  virtual Result<std::string> MasterCurrencyStateSHA256(const Context& ctx) = 0;
  // State hash of the "restaurants" stream for one restaurant (empty projection once archived in the cloud).
  virtual Result<std::string> MasterRestaurantStateSHA256(const Context& ctx, std::string_view restaurant_id) = 0;
  // Replaces every currency profile by the given ones, in order; the caller's transaction keeps the
  // replacement whole.
  virtual Status ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<CurrencyProfile>& profiles,
                                               std::string_view synced_at) = 0;
  // Inserts or updates the restaurant from master data; a changed currency is refused with
  // "invalid domain operation: restaurant currency is immutable" and the row keeps its values.
  virtual Status UpsertMasterRestaurant(const Context& ctx, const Restaurant& restaurant,
                                        const MasterRecordSyncMeta& meta) = 0;
};

}  // namespace norva::reference::store
