#pragma once
// What the print contexts read, narrowed to their own calls: every read goes into the store that owns
// the record. A missing record is the not-found kind. The print service's repository extends this
// interface; the composite repository implements it once every owner's store has its reads.

#include <string_view>

#include "backend/cash/domain/cash_session.h"
#include "backend/printing/app/document_sources.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/domain/shift.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::printing::app {

class PrintContextRepository : public virtual reference::CurrencyReader {
 public:
  virtual ~PrintContextRepository() = default;

  // Checkout.
  virtual Result<sources::Precheck> GetPrecheck(const Context& ctx, std::string_view precheck_id) = 0;
  virtual Result<sources::Check> GetCheck(const Context& ctx, std::string_view check_id) = 0;
  // Orders.
  virtual Result<sources::Order> GetOrder(const Context& ctx, std::string_view order_id) = 0;
  // Cash sessions and tickets.
  virtual Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view cash_session_id) = 0;
  // The device's open cash session; kErrNotFound when it has none.
  virtual Result<cash::CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) = 0;
  virtual Result<sources::CashSessionCloseSummary> GetCashSessionCloseSummary(const Context& ctx,
                                                                              std::string_view cash_session_id) = 0;
  virtual Result<sources::TicketUnit> GetTicketUnit(const Context& ctx, std::string_view ticket_unit_id) = 0;
  // Restaurants, staff and devices.
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<staff::Shift> GetShift(const Context& ctx, std::string_view shift_id) = 0;
  virtual Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view employee_id) = 0;
  virtual Result<terminal::Device> GetDevice(const Context& ctx, std::string_view device_id) = 0;
  // Kitchen and menu.
  virtual Result<sources::KitchenTicket> GetKitchenTicket(const Context& ctx, std::string_view kitchen_ticket_id) = 0;
  virtual Result<sources::MenuItem> GetMenuItem(const Context& ctx, std::string_view menu_item_id) = 0;
};

}  // namespace norva::printing::app
