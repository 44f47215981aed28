#pragma once
// What the entrance checker service reads and writes, narrowed to its own calls. The composite
// repository implements it: the saved sections and the attempt history through its checker slot,
// ticket units through the ticket slot, the rest through the slots of their stores.

#include <string>
#include <string_view>
#include <vector>

#include "backend/commandkit/repositories.h"
#include "backend/outbox/outbox.h"
#include "backend/staff/domain/shift.h"
#include "backend/ticket/checker/domain/operator_setting.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::checker::app {

class Repository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  // Staff, topology and catalog; reads give kErrNotFound for a missing row.
  virtual Result<staff::Shift> GetOpenShiftByEmployee(const norva::Context& ctx, std::string_view restaurant_id,
                                                      std::string_view employee_id) = 0;
  virtual Result<std::vector<topology::RestaurantSection>> ListRestaurantSections(
      const norva::Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<topology::RestaurantSection> GetRestaurantSection(const norva::Context& ctx,
                                                                   std::string_view id) = 0;
  virtual Result<std::vector<std::string>> ListCatalogItemTagIDs(const norva::Context& ctx,
                                                                 std::string_view catalog_item_id) = 0;
  // Ticket units (the ticket store).
  virtual Result<ticket::TicketUnit> GetTicketUnitByTicketNumber(const norva::Context& ctx,
                                                                 std::string_view ticket_number) = 0;
  virtual Status MarkTicketUnitUsed(const norva::Context& ctx, std::string_view id, Time at) = 0;
  // Saved sections and the attempt history (the checker store, operations.inc).
  virtual Status UpsertCheckerOperatorSetting(const norva::Context& ctx, const OperatorSetting& setting) = 0;
  virtual Result<OperatorSetting> GetCheckerOperatorSetting(const norva::Context& ctx, std::string_view restaurant_id,
                                                            std::string_view employee_id) = 0;
  // The attempt a command recorded in the restaurant (its TicketCodeChecked row); kErrNotFound when none.
  virtual Result<exchange::LocalEvent> GetCheckerAttemptByCommandID(const norva::Context& ctx,
                                                                    std::string_view restaurant_id,
                                                                    std::string_view command_id) = 0;
  virtual Result<std::vector<exchange::LocalEvent>> ListCheckerHistoryEvents(const norva::Context& ctx,
                                                                           std::string_view restaurant_id,
                                                                           std::string_view employee_id,
                                                                           int limit) = 0;
};

}  // namespace norva::checker::app
