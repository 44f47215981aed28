#pragma once
// What the shift service reads and writes, narrowed to its own calls. The composite repository
// implements it.

#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_session.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/domain/shift.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::staff::app {

class ShiftRepository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  // Shifts (the staff store); reads give kErrNotFound when no shift matches.
  virtual Status CreateShift(const Context& ctx, const Shift& shift) = 0;
  virtual Status UpdateShiftClosed(const Context& ctx, const Shift& shift) = 0;
  virtual Result<Shift> GetShift(const Context& ctx, std::string_view shift_id) = 0;
  virtual Result<Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view employee_id) = 0;
  virtual Result<std::vector<Shift>> ListRecentShiftsByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                                std::string_view employee_id, int limit) = 0;

  // Whether the shift still has orders that are open or locked.
  virtual Result<bool> HasOpenOrdersForShift(const Context& ctx, std::string_view shift_id) = 0;
  // The open cash session of a device; kErrNotFound when there is none.
  virtual Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) = 0;
  // kErrNotFound when no restaurant has the id.
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
};

}  // namespace norva::staff::app
