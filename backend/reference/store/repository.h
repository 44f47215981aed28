#pragma once
// The reference store: restaurants, currency profiles and per-restaurant POS behaviour. Every
// statement runs on the transaction the context carries, else on the database handle; none opens a
// transaction of its own.

#include <memory>

#include "backend/reference/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::reference::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status ArchiveMissingMasterRestaurants(const Context& ctx, std::int64_t cloud_version,
                                         std::string_view synced_at) override;
  Status CreateRestaurant(const Context& ctx, const Restaurant& restaurant) override;
  Result<std::optional<CurrencyProfile>> GetCurrencyProfile(const Context& ctx, std::string_view code) override;
  Result<POSBehaviorSettings> GetPOSBehaviorSettings(const Context& ctx, std::string_view restaurant_id) override;
  Result<Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) override;
  Result<std::vector<Restaurant>> ListRestaurants(const Context& ctx) override;
  Result<std::string> MasterCurrencyStateSHA256(const Context& ctx) override;
  Result<std::string> MasterRestaurantStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Status ReplaceMasterCurrencyProfiles(const Context& ctx, const std::vector<CurrencyProfile>& profiles,
                                       std::string_view synced_at) override;
  Status UpsertMasterRestaurant(const Context& ctx, const Restaurant& restaurant,
                                const MasterRecordSyncMeta& meta) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::reference::store
