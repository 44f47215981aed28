#pragma once
// The kitchen service: the stations' status changes of tickets, their ticket list and order queue,
// the recipe view of a dish, and the catalog and recipe suggestions the kitchen sends to the cloud.
// Every operation acts for the restaurant of the operator's employee; the system origins, which pass
// the session check without an operator, are refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/catalog/domain/catalog.h"
#include "backend/kitchen/app/repository.h"
#include "backend/kitchen/domain/kitchen.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/recipe/domain/recipe.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::kitchen::app {

// The service's own settings.
struct Options {
  // The largest absolute preparation-time change a recipe suggestion may carry, in minutes.
  std::int64_t RecipeSuggestionMaxPrepTimeDeltaMinutes = kDefaultRecipeSuggestionMaxPrepTimeDeltaMinutes;
  static constexpr std::int64_t kDefaultRecipeSuggestionMaxPrepTimeDeltaMinutes = 120;
};
// The options of a configured limit: a value below 1 means the default of 120.
Options OptionsFromSetting(std::int64_t recipe_suggestion_max_prep_time_delta_minutes);

// One action on one ticket; the API fills both from the route.
struct ChangeTicketStatusCommand : shared::CommandMeta {
  std::string TicketID;
  std::string Action;
};
NORVA_JSON_RECORD(ChangeTicketStatusCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (TicketID, "ticket_id", kOmitEmpty), (Action, "action", kOmitEmpty));

struct CreateCatalogSuggestionCommand : shared::CommandMeta {
  std::string SuggestionID;
  std::string ProposalGroupID;
  std::string Action;  // "create", "update" or "archive"
  std::string CatalogItemID;
  std::string Kind;  // a catalog item type
  std::string Name;
  std::string SKU;
  std::string BaseUnit;
  std::string KitchenType;
  std::string AccountingCategory;
  std::string Reason;
};
NORVA_JSON_RECORD(CreateCatalogSuggestionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (SuggestionID, "suggestion_id", kOmitEmpty),
                  (ProposalGroupID, "proposal_group_id", kOmitEmpty), (Action, "action"),
                  (CatalogItemID, "catalog_item_id", kOmitEmpty), (Kind, "kind"), (Name, "name"),
                  (SKU, "sku", kOmitEmpty), (BaseUnit, "base_unit"), (KitchenType, "kitchen_type", kOmitEmpty),
                  (AccountingCategory, "accounting_category", kOmitEmpty), (Reason, "reason"));

// One change of a recipe suggestion; quantity and loss percent travel as text and are not checked.
struct RecipeSuggestionChangeCommand {
  std::string LineID;
  std::string Action;
  std::string FromCatalogItemID;
  std::string ToCatalogItemID;
  std::string Quantity;
  std::string UnitCode;
  std::string LossPercent;
};
NORVA_JSON_RECORD(RecipeSuggestionChangeCommand, (LineID, "line_id", kOmitEmpty), (Action, "action"),
                  (FromCatalogItemID, "from_catalog_item_id", kOmitEmpty),
                  (ToCatalogItemID, "to_catalog_item_id", kOmitEmpty), (Quantity, "quantity", kOmitEmpty),
                  (UnitCode, "unit_code", kOmitEmpty), (LossPercent, "loss_percent", kOmitEmpty));

struct CreateRecipeSuggestionCommand : shared::CommandMeta {
  std::string SuggestionID;
  std::string ProposalGroupID;
  std::string RecipeVersionID;
  std::string OwnerCatalogItemID;
  std::string OwnerCatalogSuggestionID;
  std::string Action;
  std::int64_t PrepTimeDeltaMinutes = 0;
  std::vector<RecipeSuggestionChangeCommand> Changes;
  std::string Reason;
};
NORVA_JSON_RECORD(CreateRecipeSuggestionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (SuggestionID, "suggestion_id", kOmitEmpty),
                  (ProposalGroupID, "proposal_group_id", kOmitEmpty),
                  (RecipeVersionID, "recipe_version_id", kOmitEmpty),
                  (OwnerCatalogItemID, "owner_catalog_item_id", kOmitEmpty),
                  (OwnerCatalogSuggestionID, "owner_catalog_suggestion_id", kOmitEmpty), (Action, "action"),
                  (PrepTimeDeltaMinutes, "prep_time_delta_minutes", kOmitEmpty), (Changes, "changes", kOmitEmpty),
                  (Reason, "reason"));

// One ingredient of the recipe view: the line with its component's name; quantity and loss percent as
// decimal text.
struct RecipeIngredientView {
  std::string LineID;
  std::string CatalogItemID;
  std::string CatalogItemName;
  std::string Quantity;
  std::string UnitCode;
  std::string LossPercent;
  std::int64_t CloudVersion = 0;
  std::string CloudUpdatedAt;
};
NORVA_JSON_RECORD(RecipeIngredientView, (LineID, "line_id"), (CatalogItemID, "catalog_item_id"),
                  (CatalogItemName, "catalog_item_name"), (Quantity, "quantity"), (UnitCode, "unit_code"),
                  (LossPercent, "loss_percent"), (CloudVersion, "cloud_version", kOmitEmpty),
                  (CloudUpdatedAt, "cloud_updated_at", kOmitEmpty));

// A dish's or semi-finished item's recipe as a kitchen screen shows it.
struct RecipeView {
  catalog::CatalogItem CatalogItem;
  recipe::RecipeVersion RecipeVersion;
  std::vector<RecipeIngredientView> Ingredients;
  std::vector<Proposal> Proposals;  // recipe proposals of this item and version, newest first
};
NORVA_JSON_RECORD(RecipeView, (CatalogItem, "catalog_item"), (RecipeVersion, "recipe_version"),
                  (Ingredients, "ingredients"), (Proposals, "proposals"));

class Service {
 public:
  // Use NewService. sessions: the policy of the operator-session check of every operation.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions, Options options);

  // Applies the action to the ticket by the table of transitions, records the ticket event and writes
  // "KitchenTicketStatusChanged" (and, for a serve, "ItemServed" with the serve sequence and the serve
  // it supersedes) in one transaction; needs "pos.kitchen.status.change". A blank command id gets a new
  // one, carried by the event and both outbox rows. A command id already used for this ticket and
  // action answers the ticket as stored and writes nothing; used for another ticket or action, or by
  // another command, it is a duplicate command. Refusals: the write-metadata check's; a blank ticket id
  // or action (invalid operation); the session check's; no operator session (forbidden); no such ticket
  // (not found); a ticket of another restaurant (forbidden); a transition not allowed (invariant
  // violation "kitchen ticket transition <action> from <state> is not allowed").
  Result<Ticket> ChangeTicketStatus(const Context& ctx, ChangeTicketStatusCommand cmd);
  // A page of the operator restaurant's tickets (of the state and station when given); needs
  // "pos.kitchen.view". A state outside the eight is "unsupported kitchen status".
  Result<std::vector<Ticket>> ListTickets(const Context& ctx, const shared::CommandMeta& meta, std::string_view status,
                                          std::string_view station, std::int64_t limit, std::int64_t offset);
  // The operator restaurant's orders (of the station when given) with their kitchen status, oldest
  // waiting first, paged by order (a limit outside 1..100 is 50, a negative offset 0); without a status
  // filter the served and cancelled orders are left out. Needs "pos.kitchen.view"; a filter outside
  // the nine order statuses is "unsupported kitchen order status".
  Result<OrderQueue> ListOrderQueue(const Context& ctx, const shared::CommandMeta& meta, std::string_view status,
                                    std::string_view station, std::int64_t limit, std::int64_t offset);

  // The recipe of an active dish or semi-finished item: the item, its active version, the lines with
  // their components' names and the recipe proposals made for that version (terminal ones included);
  // needs "pos.kitchen.recipe.view". Refusals: a blank id (invalid operation); an unknown item (the
  // catalog's not found); any other item, or one without an active version, "kitchen recipe not found".
  Result<RecipeView> GetRecipe(const Context& ctx, const shared::CommandMeta& meta, std::string_view catalog_item_id);

  // Records a suggestion about a catalog item and writes "CatalogItemChangeSuggested" in one
  // transaction; needs "pos.kitchen.catalog.suggest". The command id is required; a repeated one answers
  // the stored proposal marked replayed, one used by another command is a duplicate command.
  Result<Proposal> CreateCatalogSuggestion(const Context& ctx, CreateCatalogSuggestionCommand cmd);
  // The same for a recipe suggestion ("RecipeChangeSuggested", "pos.kitchen.recipe.suggest"); the
  // preparation-time change is bounded by the options' limit for every action.
  Result<Proposal> CreateRecipeSuggestion(const Context& ctx, CreateRecipeSuggestionCommand cmd);
  // A page of the operator restaurant's proposals, newest first; needs "pos.kitchen.view". Without a
  // status filter approved and rejected proposals are left out. A kind other than "catalog" or
  // "recipe", or a status outside the seven, is refused.
  Result<std::vector<Proposal>> ListProposals(const Context& ctx, const shared::CommandMeta& meta,
                                              std::string_view kind, std::string_view status, std::int64_t limit,
                                              std::int64_t offset);

  const Options& options() const { return options_; }

 private:
  // The operator of a command checked for the permission (none for the system origins: forbidden).
  Result<shared::OperatorContext> operatorFor(const Context& ctx, const shared::CommandMeta& meta,
                                              std::string_view permission);
  // The replay rule of both suggestions, after the session check: a blank command id is invalid; a
  // proposal of the command with the expected event type is the answer (marked replayed); one of the
  // other type is a duplicate command; none goes on after the duplicate-command check.
  Result<std::optional<Proposal>> replayedProposal(const Context& ctx, std::string_view command_id,
                                                   std::string_view expected_event_type);
  // Validates a recipe suggestion and resolves its recipe version and owner item (both may stay empty
  // for a "create_recipe" on a catalog suggestion).
  Result<std::pair<std::string, std::string>> validateRecipeSuggestion(const Context& ctx,
                                                                       const CreateRecipeSuggestionCommand& cmd);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  shared::SessionPolicy sessions_;
  Options options_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions,
                                    Options options);

}  // namespace norva::kitchen::app
