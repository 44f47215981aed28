#pragma once
// What the kitchen service reads and writes, narrowed to its own calls, the operator-session check and
// the outbox. The composite repository implements it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/kitchen/domain/kitchen.h"
#include "backend/commandkit/repositories.h"
#include "backend/recipe/domain/recipe.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::kitchen::app {

class Repository : public virtual shared::OperatorRepository, public virtual shared::OutboxSet {
 public:
  // The kitchen store (kitchen/store/operations.inc documents each).
  virtual Result<std::int64_t> CountKitchenServedEvents(const Context& ctx, std::string_view ticket_id) = 0;
  virtual Status CreateKitchenTicketEvent(const Context& ctx, const TicketEvent& event) = 0;
  virtual Result<Ticket> GetKitchenTicket(const Context& ctx, std::string_view ticket_id) = 0;
  virtual Result<TicketEvent> GetKitchenTicketEventByCommandID(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<TicketEvent> GetLatestKitchenServedEvent(const Context& ctx, std::string_view ticket_id) = 0;
  virtual Result<std::vector<Ticket>> ListKitchenTickets(const Context& ctx, TicketListQuery query) = 0;
  virtual Result<std::vector<OrderTicket>> ListKitchenOrderQueueTickets(const Context& ctx,
                                                                        OrderQueueQuery query) = 0;
  virtual Status UpdateKitchenTicketStatus(const Context& ctx, std::string_view ticket_id, const TicketStatus& status,
                                           std::string_view updated_at) = 0;
  virtual Status CreateKitchenProposal(const Context& ctx, const Proposal& proposal) = 0;
  virtual Result<Proposal> GetKitchenProposalByCommandID(const Context& ctx, std::string_view command_id) = 0;
  virtual Result<std::vector<Proposal>> ListKitchenProposals(const Context& ctx, ProposalListQuery query) = 0;

  // The catalog item, active or archived; kErrNotFound when no item has the id.
  virtual Result<catalog::CatalogItem> GetCatalogItem(const Context& ctx, std::string_view id) = 0;
  // The item's recipe (its active version); kErrNotFound when it has none.
  virtual Result<recipe::RecipeVersion> GetActiveRecipeVersionByCatalogItem(const Context& ctx,
                                                                            std::string_view catalog_item_id) = 0;
  // The version unless archived; kErrNotFound otherwise.
  virtual Result<recipe::RecipeVersion> GetRecipeVersion(const Context& ctx, std::string_view version_id) = 0;
  // The version's lines, in line order.
  virtual Result<std::vector<recipe::RecipeLine>> ListRecipeLines(const Context& ctx,
                                                                  std::string_view version_id) = 0;
};

}  // namespace norva::kitchen::app
