#pragma once
// What the cash session service reads and writes, narrowed to its own calls. The composite repository
// implements it: the cash operations through its cash slot, the rest through the slots of their
// stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_drawer_event.h"
#include "backend/cash/domain/cash_session.h"
#include "backend/cash/domain/close_summary.h"
#include "backend/commandkit/repositories.h"
#include "backend/printing/domain/print_route.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/domain/shift.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::cash::app {

class Repository : public virtual shared::OutboxSet,
                   public virtual shared::OperatorRepository,
                   public virtual reference::CurrencyReader {
 public:
  // The site (staff, reference, topology and print stores); reads give kErrNotFound for a missing row.
  virtual Result<staff::Shift> GetOpenShiftByEmployee(const Context& ctx, std::string_view restaurant_id,
                                                      std::string_view employee_id) = 0;
  virtual Result<reference::Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<topology::SalesPoint> GetSalesPoint(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<topology::SalesPoint>> ListSalesPoints(const Context& ctx,
                                                                    std::string_view restaurant_id) = 0;
  virtual Result<std::vector<printing::PrintRoute>> ListActivePrintRoutes(
      const Context& ctx, std::string_view restaurant_id, std::string_view scope_type,
      const std::optional<std::string>& scope_id) = 0;

  // Cash sessions and drawer events (the cash store, operations.inc).
  virtual Status CreateCashSession(const Context& ctx, const CashSession& session) = 0;
  virtual Result<std::int64_t> NextCashSessionSalesPointSequence(const Context& ctx,
                                                                 std::string_view sales_point_id) = 0;
  virtual Status UpdateCashSessionClosed(const Context& ctx, const CashSession& session) = 0;
  virtual Result<CashSession> GetCashSession(const Context& ctx, std::string_view id) = 0;
  virtual Result<CashSession> GetOpenCashSessionByDevice(const Context& ctx, std::string_view device_id) = 0;
  virtual Result<CashSession> GetLatestClosedCashSession(const Context& ctx, std::string_view device_id,
                                                         std::string_view sales_point_id) = 0;
  virtual Result<CashSessionCloseSummary> GetCashSessionCloseSummary(const Context& ctx,
                                                                     std::string_view cash_session_id) = 0;
  virtual Status CreateCashDrawerEvent(const Context& ctx, const CashDrawerEvent& event) = 0;
  virtual Result<std::vector<CashDrawerEvent>> ListCashDrawerEvents(const Context& ctx,
                                                                    const CashDrawerEventFilter& filter) = 0;
};

}  // namespace norva::cash::app
