#pragma once
// What the ticket service reads and writes, narrowed to its own calls. The composite repository
// implements it: ticket units through its ticket slot, the rest through the slots of their stores.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_session.h"
#include "backend/catalog/domain/catalog.h"
#include "backend/commandkit/repositories.h"
#include "backend/sales/order/domain/order.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::ticket::app {

class Repository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  // Orders, catalog and cash sessions; reads give kErrNotFound for a missing row.
  virtual Result<std::vector<order::OrderLine>> ListOrderLines(const Context& ctx, std::string_view order_id) = 0;
  virtual Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  virtual Result<cash::CashSession> GetCashSession(const Context& ctx, std::string_view id) = 0;
  // Ticket units (the ticket store, operations.inc).
  virtual Status CreateTicketUnit(const Context& ctx, const TicketUnit& unit) = 0;
  virtual Result<TicketUnit> GetTicketUnit(const Context& ctx, std::string_view id) = 0;
  virtual Result<TicketUnit> GetTicketUnitByOrderLine(const Context& ctx, std::string_view order_line_id) = 0;
  virtual Result<std::vector<TicketUnit>> ListTicketUnitsByCheck(const Context& ctx, std::string_view check_id) = 0;
  virtual Result<std::int64_t> NextTicketCashShiftSequence(const Context& ctx, std::string_view cash_session_id) = 0;
};

}  // namespace norva::ticket::app
