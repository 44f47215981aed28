// The read the shift close needs from the orders table: whether a shift still has orders open.

#include "backend/platform/sqlite/store_support.h"
#include "backend/staff/store/repository.h"

namespace norva::staff::store {

Result<bool> Repository::HasOpenOrdersForShift(const Context& ctx, std::string_view shift_id) {
  std::int64_t count = 0;
  sqldb::Row row = sqlite::StatementRunner(ctx, *db_).QueryRowContext(
      ctx, "SELECT COUNT(1) FROM orders WHERE shift_id = ? AND status IN ('open', 'locked')", {shift_id});
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(count)));
  return count > 0;
}

}  // namespace norva::staff::store
