#include "backend/delivery/store/repository.h"

#include "backend/platform/sqlite/store_support.h"

namespace norva::delivery::store {

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

Result<bool> Repository::UpsertPrepOverride(const Context& ctx, const deliveryprep::State& state) {
  NORVA_TRY_VOID(state.Validate());
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(
                sqlite::StatementRunner(ctx, *db_), ctx,
                "INSERT INTO delivery_prep_override (restaurant_id, node_device_id, change_id, version, extra_minutes, "
                "set_at, expires_at, employee_id, reason) VALUES (?,?,?,?,?,?,?,?,?) "
                "ON CONFLICT (restaurant_id) DO UPDATE SET node_device_id = excluded.node_device_id, "
                "change_id = excluded.change_id, version = excluded.version, extra_minutes = excluded.extra_minutes, "
                "set_at = excluded.set_at, expires_at = excluded.expires_at, employee_id = excluded.employee_id, "
                "reason = excluded.reason "
                "WHERE (excluded.version, excluded.change_id) > "
                "(delivery_prep_override.version, delivery_prep_override.change_id)",
                {state.RestaurantID, state.NodeDeviceID, state.ChangeID, state.Version, state.ExtraMinutes,
                 sqlite::DBTime(state.SetAt), sqlite::DBTime(state.ExpiresAt), state.EmployeeID, state.Reason}));
  return changed > 0;
}

}  // namespace norva::delivery::store
