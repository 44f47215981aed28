// The read the shift close needs from a table of another module, answered with the composite's own SQL
// (the staff slot forwards the shift operations themselves, the cash slot the open cash session).

#include "backend/platform/sqlite/store_support.h"
#include "backend/pos/store/repository.h"

namespace norva::posstore {

Result<bool> Repository::HasOpenOrdersForShift(const Context& ctx, std::string_view shift_id) {
  std::int64_t count = 0;
  sqldb::Row row = queryer(ctx).QueryRowContext(
      ctx, "SELECT COUNT(1) FROM orders WHERE shift_id = ? AND status IN ('open', 'locked')", {shift_id});
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(count)));
  return count > 0;
}

}  // namespace norva::posstore
