// The kitchen's change proposals: catalog and recipe suggestions sent to the cloud, and their listing.

#include <array>
#include <cstdlib>

#include "backend/kitchen/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"

namespace norva::kitchen::app {

namespace proposals {

using namespace domainerror;

// The data of "CatalogItemChangeSuggested", members in key order; every member is always written.
struct CatalogSuggestionPayload {
  // Text the command left out goes out as an empty string, so a receiver finds the key present
  // with "" and not missing.
  std::string AccountingCategory;
  std::string Action;
  std::string BaseUnit;
  // Empty for a create that names no existing item; update and archive cannot get this far without
  // it.
  std::string CatalogItemID;
  // Carried exactly as the command gave it, because the validation compares it untrimmed and
  // refuses a value with blanks around it.
  std::string Kind;
  std::string KitchenType;
  std::string Name;
  std::string ProposalGroupID;
  std::string Reason;
  std::string RestaurantID;
  std::string SKU;
  // Formatted from the same clock reading that fills the proposal's CreatedAt and UpdatedAt, so
  // the event and the row agree on the time.
  std::string SuggestedAt;
  std::string SuggestedByEmployeeID;
  std::string SuggestionID;
};
// Ties each field to its snake_case key. The tests compare the encoded text as a whole, so a key
// that is added or renamed here has to be changed there too.
NORVA_JSON_RECORD(CatalogSuggestionPayload, (AccountingCategory, "accounting_category"), (Action, "action"),
                  (BaseUnit, "base_unit"), (CatalogItemID, "catalog_item_id"), (Kind, "kind"),
                  (KitchenType, "kitchen_type"), (Name, "name"), (ProposalGroupID, "proposal_group_id"),
                  (Reason, "reason"), (RestaurantID, "restaurant_id"), (SKU, "sku"), (SuggestedAt, "suggested_at"),
                  (SuggestedByEmployeeID, "suggested_by_employee_id"), (SuggestionID, "suggestion_id"));

// One change of "RecipeChangeSuggested", its seven members in key order, each trimmed and always written.
struct RecipeChangePayload {
  // Comes from the same list of actions as the suggestion's own Action, but the two need not be
  // equal.
  std::string Action;
  std::string FromCatalogItemID;
  std::string LineID;
  // Loss and quantity stay text: they are trimmed and passed on without being parsed, so " 3 "
  // becomes "3" and a left-out value becomes "".
  std::string LossPercent;
  std::string Quantity;
  std::string ToCatalogItemID;
  std::string UnitCode;
};
NORVA_JSON_RECORD(RecipeChangePayload, (Action, "action"), (FromCatalogItemID, "from_catalog_item_id"),
                  (LineID, "line_id"), (LossPercent, "loss_percent"), (Quantity, "quantity"),
                  (ToCatalogItemID, "to_catalog_item_id"), (UnitCode, "unit_code"));

// The data of the recipe event. The owner and version in it are the ones validateRecipeSuggestion
// resolved, which can hold more than the command did.
struct RecipeSuggestionPayload {
  std::string Action;
  // Keeps the order of the command's changes. It may be empty only when the action is
  // change_prep_time.
  std::vector<RecipeChangePayload> Changes;
  std::string OwnerCatalogItemID;
  // Lets a new recipe point at a catalog suggestion when its owner has no catalog item id to give.
  std::string OwnerCatalogSuggestionID;
  // Signed: with a limit of 120 the accepted values run from -120 to 120, both ends included.
  std::int64_t PrepTimeDeltaMinutes = 0;
  std::string ProposalGroupID;
  std::string Reason;
  std::string RecipeVersionID;
  std::string RestaurantID;
  std::string SuggestedAt;
  std::string SuggestedByEmployeeID;
  std::string SuggestionID;
};
NORVA_JSON_RECORD(RecipeSuggestionPayload, (Action, "action"), (Changes, "changes"),
                  (OwnerCatalogItemID, "owner_catalog_item_id"),
                  (OwnerCatalogSuggestionID, "owner_catalog_suggestion_id"),
                  (PrepTimeDeltaMinutes, "prep_time_delta_minutes"), (ProposalGroupID, "proposal_group_id"),
                  (Reason, "reason"), (RecipeVersionID, "recipe_version_id"), (RestaurantID, "restaurant_id"),
                  (SuggestedAt, "suggested_at"), (SuggestedByEmployeeID, "suggested_by_employee_id"),
                  (SuggestionID, "suggestion_id"));

// The size must match the number of names. With fewer names than the size, the rest would be empty
// views, and IsRecipeAction would then accept an empty action.
constexpr std::array<std::string_view, 8> kRecipeActions{
    "create_recipe",      "update_recipe",      "add_ingredient",     "change_quantity",
    "change_prep_time",   "remove_ingredient",  "replace_ingredient", "change_loss_percent"};

// Compares exactly, with case and blanks counting, so callers trim first. An empty action matches
// nothing and is refused.
bool IsRecipeAction(std::string_view action) {
  for (std::string_view known : kRecipeActions) {
    if (known == action) return true;
  }
  return false;
}

// Returns an owned copy, so the result stays valid after the command it was cut from has changed
// or gone.
std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// Leaves DataObjectID unset, since no proposal exists yet when the attempt is logged; OutcomeAttrs
// fills it in once there is a result.
shared::Audit ProposalAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta) {
  return shared::Audit{.Operation = "edge.kitchen",
                       .Action = std::string(action),
                       .DataObject = "kitchen_proposal",
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// Checks what can be judged from the command alone, and the first failed check decides the
// message. Whether a named catalog item exists is left to the caller, which looks it up afterwards
// in the transaction.
Status ValidateCatalogSuggestion(const CreateCatalogSuggestionCommand& cmd) {
  const std::string action = Trimmed(cmd.Action);
  if (action != "create" && action != "update" && action != "archive") {
    return Fail(kErrInvalidDomainOperation, "unsupported catalog suggestion action");
  }
  // Tested without trimming because the payload carries Kind as it came: " dish" is refused here
  // and so can't reach the event.
  if (!catalog::IsCatalogItemType(cmd.Kind)) {
    return Fail(kErrInvalidDomainOperation, "unsupported catalog suggestion kind");
  }
  // A name or unit of blanks counts as missing. Update and archive may leave both out, as they
  // name an existing item.
  if (action == "create" && (TrimSpace(cmd.Name).empty() || TrimSpace(cmd.BaseUnit).empty())) {
    return Fail(kErrInvalidDomainOperation, "catalog suggestion name and base_unit are required");
  }
  // A create may still carry an item id. It passes here, and the caller then requires that the
  // item exists.
  if (action != "create" && TrimSpace(cmd.CatalogItemID).empty()) {
    return Fail(kErrInvalidDomainOperation, "catalog_item_id is required for catalog suggestion update/archive");
  }
  if (TrimSpace(cmd.Reason).empty()) return Fail(kErrInvalidDomainOperation, "catalog suggestion reason is required");
  return Ok();
}

// A new proposal of this node, waiting for its event to reach the cloud: the operator's restaurant and
// employee, the command's id, created and updated now.
Proposal PendingProposal(const shared::OperatorContext& op, const shared::CommandMeta& meta, std::string id,
                         std::string group, ProposalKind kind, std::string action, std::string event_type, Time now) {
  // OutboxCommandID is the key replayedProposal searches by, so it is trimmed here just as the id
  // is trimmed there; otherwise a repeat could miss its proposal. The owner, version and payload
  // fields are left for the callers to fill before Record.
  return Proposal{.ID = std::move(id),
                  .RestaurantID = op.Employee.RestaurantID,
                  .ProposalGroupID = std::move(group),
                  .Kind = std::move(kind),
                  .Status = kProposalPendingSync,
                  .Action = std::move(action),
                  .OutboxCommandID = Trimmed(meta.CommandID),
                  .OutboxEventType = std::move(event_type),
                  .CreatedByEmployeeID = op.Employee.ID,
                  .CreatedAt = now,
                  .UpdatedAt = now};
}

// Stores the proposal and writes its event, whose data is the proposal's own document.
Result<Proposal> Record(const Context& ctx, Repository& repo, idgen::Generator& ids, const clock::Clock& clock,
                        const shared::CommandMeta& meta, Proposal proposal) {
  // Both callers run this inside WithinTx and pass its context, which ties the row and its event
  // to one transaction. Outside it, a failed event write could leave a proposal pending with
  // nothing to send.
  NORVA_TRY_VOID(repo.CreateKitchenProposal(ctx, proposal));
  // The event type and the payload are read back from the proposal, so the row and the event
  // cannot carry different documents.
  NORVA_TRY_VOID(shared::WriteOutbox(ctx, repo, ids, clock,
                                     shared::OutboxWrite{.Meta = meta,
                                                         .RestaurantID = proposal.RestaurantID,
                                                         .AggregateType = kProposalAggregate,
                                                         .AggregateID = proposal.ID,
                                                         .EventType = proposal.OutboxEventType,
                                                         .Payload = proposal.Payload}));
  return proposal;
}

// The proposal's status in the audit line, and its id as the data object, when one came back.
std::vector<logging::Attr> OutcomeAttrs(shared::Audit& audit, const Result<Proposal>& result,
                                        std::vector<logging::Attr> attrs) {
  // Works in two ways at once: the id is set in the caller's audit, while the status is added to
  // the returned list. After a failure both stay as they were passed in.
  if (result) {
    audit.DataObjectID = result->ID;
    attrs.push_back({"proposal_status", result->Status});
  }
  return attrs;
}

}  // namespace proposals

// Decides whether a command id is new. It gives the stored proposal for a repeat, an empty
// optional for a new id, and an error for an id already used otherwise. Both create methods call
// it before they validate or write anything.
Result<std::optional<Proposal>> Service::replayedProposal(const Context& ctx, std::string_view command_id,
                                                          std::string_view expected_event_type) {
  using namespace domainerror;
  // Trimmed to match the stored OutboxCommandID, so " cmd-1 " finds the proposal made by "cmd-1".
  const std::string id = proposals::Trimmed(command_id);
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "command_id is required");
  Result<Proposal> found = repo_->GetKitchenProposalByCommandID(ctx, id);
  if (found) {
    // The same id with another event type is a different command and not a repeat: a recipe
    // suggestion sent as "cmd-1" after a catalog suggestion "cmd-1" fails here with that id as the
    // message.
    if (found->OutboxEventType != expected_event_type) return Fail(kErrDuplicateCommand, id);
    // Marks only the value being returned; nothing is written back to the repository.
    found->Replayed = true;
    return std::optional<Proposal>(std::move(*found));
  }
  // Only "not found" may go on. Any other error is returned, so that a failed read isn't taken for
  // a new command and written a second time.
  if (!Is(found.error(), kErrNotFound)) return Fail(found.error());
  // No proposal carries the id, but it must also pass the shared check on processed commands
  // before it counts as new.
  NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(ctx, *repo_, id));
  return std::optional<Proposal>();
}

// The order inside is fixed: operator, replay, validation, item lookup, then the writes. Refusals
// and repeats therefore leave before anything is stored.
Result<Proposal> Service::CreateCatalogSuggestion(const Context& ctx, CreateCatalogSuggestionCommand cmd) {
  using namespace domainerror;
  // Copies just the CommandMeta part of the command. The normalizing below changes this copy and
  // not cmd, so later steps read meta.
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  // Returns before the audit attempt is made, so a command refused here leaves no attempt or
  // outcome line from this method.
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  shared::Audit audit = proposals::ProposalAudit("kitchen_proposal.suggest_catalog", "write", meta);
  // Taken outside the transaction because the audit calls before and after it need the action as
  // well.
  const std::string action = proposals::Trimmed(cmd.Action);
  const std::string catalog_item_id = proposals::Trimmed(cmd.CatalogItemID);
  // The item id is masked for the log; the payload below gets it in full.
  shared::AuditAttempt(ctx, audit, "catalog suggestion requested",
                       {{"suggestion_action", action}, {"catalog_item_id", logging::MaskID(catalog_item_id)}});

  // Everything in the lambda uses tx_ctx; a call made with the outer ctx would not be given this
  // transaction.
  Result<Proposal> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Proposal> {
    // Runs before the replay lookup, so even a repeated command must first resolve to an operator
    // for this permission.
    NORVA_TRY(shared::OperatorContext op, operatorFor(tx_ctx, meta, "pos.kitchen.catalog.suggest"));
    // Comes before validation, so a repeat answers with the stored proposal even if its other
    // fields have changed. A blank command id is refused here.
    NORVA_TRY(std::optional<Proposal> replayed, replayedProposal(tx_ctx, meta.CommandID, kCatalogItemChangeSuggested));
    if (replayed) return std::move(*replayed);
    NORVA_TRY_VOID(proposals::ValidateCatalogSuggestion(cmd));
    // Only the success of the lookup matters and the item itself is dropped. It also applies to a
    // create that names an item: the unknown id "ci-none" gives a not-found error.
    if (!catalog_item_id.empty()) NORVA_TRY_VOID(repo_->GetCatalogItem(tx_ctx, catalog_item_id));

    // An id given by the caller is kept, trimmed; a missing or blank one is replaced by a
    // generated id.
    const std::string id = proposals::Trimmed(cmd.SuggestionID).empty() ? ids_->NewID()
                                                                         : proposals::Trimmed(cmd.SuggestionID);
    // Read once, so that the event's SuggestedAt and the proposal's two times come from the same
    // instant.
    const Time now = clock_->Now();
    const std::string group = proposals::Trimmed(cmd.ProposalGroupID);
    // Encoded a single time; the stored row and the outbox event both receive this result.
    const json::RawJSON payload = shared::EncodePayload(proposals::CatalogSuggestionPayload{
        .AccountingCategory = proposals::Trimmed(cmd.AccountingCategory),
        .Action = action,
        .BaseUnit = proposals::Trimmed(cmd.BaseUnit),
        .CatalogItemID = catalog_item_id,
        .Kind = cmd.Kind,
        .KitchenType = proposals::Trimmed(cmd.KitchenType),
        .Name = proposals::Trimmed(cmd.Name),
        .ProposalGroupID = group,
        .Reason = proposals::Trimmed(cmd.Reason),
        .RestaurantID = op.Employee.RestaurantID,
        .SKU = proposals::Trimmed(cmd.SKU),
        .SuggestedAt = FormatRFC3339(now),
        .SuggestedByEmployeeID = op.Employee.ID,
        .SuggestionID = id});
    Proposal proposal = proposals::PendingProposal(op, meta, id, group, kProposalCatalog, action,
                                                   kCatalogItemChangeSuggested, now);
    proposal.OwnerCatalogItemID = catalog_item_id;
    proposal.Payload = payload;
    return proposals::Record(tx_ctx, *repo_, *ids_, *clock_, meta, std::move(proposal));
  });

  // Placed after WithinTx so that the line reports the final result, including an error from the
  // transaction itself. A replay is reported too, with the status it has now.
  shared::AuditOutcome(ctx, audit, "catalog suggestion completed", result,
                       proposals::OutcomeAttrs(audit, result, {{"suggestion_action", action}}));
  return result;
}

// Checks the command and works out the recipe version and owner it is about, returned in that
// order. Owner without version gives the owner's active version, and version without owner gives
// the version's dish. Either may remain empty only for create_recipe.
Result<std::pair<std::string, std::string>> Service::validateRecipeSuggestion(
    const Context& ctx, const CreateRecipeSuggestionCommand& cmd) {
  using namespace domainerror;
  const std::string action = proposals::Trimmed(cmd.Action);
  if (!proposals::IsRecipeAction(action)) return Fail(kErrInvalidDomainOperation, "unsupported recipe suggestion action");
  // |delta| compared without negating: the most negative integer has no positive counterpart.
  const std::int64_t limit = options_.RecipeSuggestionMaxPrepTimeDeltaMinutes;
  // Applies to every action and not only to change_prep_time. With a limit of 120, 121 and -121
  // are refused while 120 and -120 pass.
  if (cmd.PrepTimeDeltaMinutes > limit || cmd.PrepTimeDeltaMinutes < -limit) {
    return Fail(kErrInvalidDomainOperation, "kitchen recipe suggestion limit exceeded");
  }
  // The owner and version start as the command's values and may be filled in below from the stored
  // recipe.
  std::string owner = proposals::Trimmed(cmd.OwnerCatalogItemID);
  std::string version = proposals::Trimmed(cmd.RecipeVersionID);
  if (action == "create_recipe") {
    // A new recipe needs an item or a catalog suggestion as its owner. The suggestion's id is only
    // checked for being present and is not looked up here.
    if (owner.empty() && TrimSpace(cmd.OwnerCatalogSuggestionID).empty()) {
      return Fail(kErrInvalidDomainOperation, "owner_catalog_item_id or owner_catalog_suggestion_id is required");
    }
    if (!owner.empty()) {
      // An unknown owner leaves with the repository's own error, unlike the recipe lookups below,
      // which give their own text.
      NORVA_TRY(catalog::CatalogItem item, repo_->GetCatalogItem(ctx, owner));
      if (!item.Active || (item.Type != catalog::kCatalogItemDish && item.Type != catalog::kCatalogItemSemiFinished)) {
        return Fail(kErrInvalidDomainOperation, "recipe owner must be active dish or semi_finished item");
      }
    }
  } else if (version.empty() && owner.empty()) {
    return Fail(kErrInvalidDomainOperation, "recipe_version_id or owner_catalog_item_id is required");
  }
  // A given version is looked up for every action, create_recipe included, and it decides the
  // owner.
  if (!version.empty()) {
    Result<recipe::RecipeVersion> found = repo_->GetRecipeVersion(ctx, version);
    if (!found) {
      // Only "not found" gets the kitchen's wording; other errors keep their kind and text.
      if (Is(found.error(), kErrNotFound)) return Fail(kErrNotFound, "kitchen recipe not found");
      return Fail(found.error());
    }
    // If both are given they must agree: "rv-stock" belongs to "ci-stock", so naming it with owner
    // "ci-soup" is refused.
    if (!owner.empty() && owner != found->DishCatalogItemID) {
      return Fail(kErrInvalidDomainOperation, "recipe_version_id does not match owner_catalog_item_id");
    }
    // Fills the owner when only the version came; when both came, they are already equal.
    owner = found->DishCatalogItemID;
  } else if (!owner.empty() && action != "create_recipe") {
    // Picks the version in force for the owner, so "ci-soup" resolves to "rv-soup". create_recipe
    // skips this, because an owner that is getting its first recipe has no version to find.
    Result<recipe::RecipeVersion> active = repo_->GetActiveRecipeVersionByCatalogItem(ctx, owner);
    if (!active) {
      if (Is(active.error(), kErrNotFound)) return Fail(kErrNotFound, "kitchen recipe not found");
      return Fail(active.error());
    }
    version = active->ID;
  }
  // A change of preparation time is fully described by its delta, so it alone may come without
  // changes.
  if (action != "change_prep_time" && cmd.Changes.empty()) {
    return Fail(kErrInvalidDomainOperation, "recipe suggestion changes are required");
  }
  // One unknown action refuses the whole suggestion. The trimming here is repeated when the
  // payload is built, since cmd is const and keeps its blanks.
  for (const RecipeSuggestionChangeCommand& change : cmd.Changes) {
    if (!proposals::IsRecipeAction(TrimSpace(change.Action))) {
      return Fail(kErrInvalidDomainOperation, "unsupported recipe suggestion change action");
    }
  }
  if (TrimSpace(cmd.Reason).empty()) return Fail(kErrInvalidDomainOperation, "recipe suggestion reason is required");
  // Both halves are strings, so swapping them would still compile; the caller unpacks version
  // first and owner second.
  return std::pair{version, owner};
}

// Follows the same order as CreateCatalogSuggestion, but its validation also reads the repository
// and returns the ids to store.
Result<Proposal> Service::CreateRecipeSuggestion(const Context& ctx, CreateRecipeSuggestionCommand cmd) {
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  shared::Audit audit = proposals::ProposalAudit("kitchen_proposal.suggest_recipe", "write", meta);
  const std::string action = proposals::Trimmed(cmd.Action);
  shared::AuditAttempt(ctx, audit, "recipe suggestion requested",
                       {{"suggestion_action", action}, {"change_count", static_cast<std::int64_t>(cmd.Changes.size())}});

  Result<Proposal> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<Proposal> {
    NORVA_TRY(shared::OperatorContext op, operatorFor(tx_ctx, meta, "pos.kitchen.recipe.suggest"));
    NORVA_TRY(std::optional<Proposal> replayed, replayedProposal(tx_ctx, meta.CommandID, kRecipeChangeSuggested));
    if (replayed) return std::move(*replayed);
    // Uses tx_ctx, so the version and owner are resolved within the transaction that stores the
    // proposal.
    NORVA_TRY(auto resolved, validateRecipeSuggestion(tx_ctx, cmd));
    // These names refer into resolved, which must therefore stay alive to the end of the lambda.
    const auto& [version_id, owner_id] = resolved;

    const std::string id = proposals::Trimmed(cmd.SuggestionID).empty() ? ids_->NewID()
                                                                         : proposals::Trimmed(cmd.SuggestionID);
    const Time now = clock_->Now();
    const std::string group = proposals::Trimmed(cmd.ProposalGroupID);
    const std::string owner_suggestion = proposals::Trimmed(cmd.OwnerCatalogSuggestionID);
    // Takes the resolved version and owner and not the command's, so the event names both even
    // when the command named one. Changes is filled by the loop below.
    proposals::RecipeSuggestionPayload data{.Action = action,
                                            .OwnerCatalogItemID = owner_id,
                                            .OwnerCatalogSuggestionID = owner_suggestion,
                                            .PrepTimeDeltaMinutes = cmd.PrepTimeDeltaMinutes,
                                            .ProposalGroupID = group,
                                            .Reason = proposals::Trimmed(cmd.Reason),
                                            .RecipeVersionID = version_id,
                                            .RestaurantID = op.Employee.RestaurantID,
                                            .SuggestedAt = FormatRFC3339(now),
                                            .SuggestedByEmployeeID = op.Employee.ID,
                                            .SuggestionID = id};
    data.Changes.reserve(cmd.Changes.size());
    for (const RecipeSuggestionChangeCommand& c : cmd.Changes) {
      data.Changes.push_back(proposals::RecipeChangePayload{.Action = proposals::Trimmed(c.Action),
                                                            .FromCatalogItemID = proposals::Trimmed(c.FromCatalogItemID),
                                                            .LineID = proposals::Trimmed(c.LineID),
                                                            .LossPercent = proposals::Trimmed(c.LossPercent),
                                                            .Quantity = proposals::Trimmed(c.Quantity),
                                                            .ToCatalogItemID = proposals::Trimmed(c.ToCatalogItemID),
                                                            .UnitCode = proposals::Trimmed(c.UnitCode)});
    }
    Proposal proposal = proposals::PendingProposal(op, meta, id, group, kProposalRecipe, action,
                                                   kRecipeChangeSuggested, now);
    proposal.OwnerCatalogItemID = owner_id;
    proposal.OwnerCatalogSuggestionID = owner_suggestion;
    proposal.RecipeVersionID = version_id;
    // Must come after the loop that fills Changes; encoded earlier, the document would go out with
    // an empty list.
    proposal.Payload = shared::EncodePayload(data);
    return proposals::Record(tx_ctx, *repo_, *ids_, *clock_, meta, std::move(proposal));
  });

  shared::AuditOutcome(ctx, audit, "recipe suggestion completed", result,
                       proposals::OutcomeAttrs(audit, result, {{"suggestion_action", action}}));
  return result;
}

// Only reads, so it skips the write check and the transaction. An unknown operator or filter
// returns before the query and leaves no audit line from here.
Result<std::vector<Proposal>> Service::ListProposals(const Context& ctx, const shared::CommandMeta& request,
                                                     std::string_view kind, std::string_view status,
                                                     std::int64_t limit, std::int64_t offset) {
  using namespace domainerror;
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY(shared::OperatorContext op, operatorFor(ctx, meta, "pos.kitchen.view"));
  // An empty kind means no filter. The value isn't trimmed, so " recipe" is refused.
  if (!kind.empty() && !IsProposalKind(kind)) return Fail(kErrInvalidDomainOperation, "unsupported kitchen proposal kind");
  if (!status.empty() && !IsProposalStatus(status)) {
    return Fail(kErrInvalidDomainOperation, "unsupported kitchen proposal status");
  }
  // Proposals in a terminal status, such as approved, are included only when a status is asked
  // for. The restaurant comes from the operator and not from the request; limit and offset are
  // handed on unchanged.
  Result<std::vector<Proposal>> listed =
      repo_->ListKitchenProposals(ctx, ProposalListQuery{.RestaurantID = op.Employee.RestaurantID,
                                                         .Kind = ProposalKind(kind),
                                                         .Status = ProposalStatus(status),
                                                         .IncludeTerminal = !status.empty(),
                                                         .Limit = limit,
                                                         .Offset = offset});
  // After a failed query the count is logged as 0, since there is no list to measure.
  shared::AuditOutcome(ctx, proposals::ProposalAudit("kitchen_proposal.list", "read", meta),
                       "kitchen proposals list completed", listed,
                       {{"proposal_count", static_cast<std::int64_t>(listed ? listed->size() : 0)},
                        {"kind", kind},
                        {"status", status}});
  return listed;
}

}  // namespace norva::kitchen::app
