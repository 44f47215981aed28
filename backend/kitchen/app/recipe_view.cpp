// The kitchen's recipe view: a pure read, no transaction, nothing written.

#include <string>

#include "backend/kitchen/app/service.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "common/platform/base/strings.h"

namespace norva::kitchen::app {

// Runs as a chain of reads in which each step needs the one before: operator, item, active
// version, lines, components, proposals. The first failure ends the call, so a caller gets a
// complete view or an error, never a partly filled one.
Result<RecipeView> Service::GetRecipe(const Context& ctx, const shared::CommandMeta& request,
                                      std::string_view catalog_item_id) {
  using namespace domainerror;
  // The request is const and normalizing edits its argument, so the work goes on a copy. The copy
  // feeds both the session check and the audit record, which therefore carry the same metadata.
  shared::CommandMeta meta = request;
  shared::NormalizeDeviceMeta(meta);
  // Checked before the id is looked at, so a caller without the permission gets the session
  // refusal even when the id is blank.
  NORVA_TRY(shared::OperatorContext op, operatorFor(ctx, meta, "pos.kitchen.recipe.view"));
  const std::string id(TrimSpace(catalog_item_id));
  if (id.empty()) return Fail(kErrInvalidDomainOperation, "catalog_item_id is required");

  RecipeView view;
  NORVA_TRY(view.CatalogItem, repo_->GetCatalogItem(ctx, id));
  // An alias into the view, valid to the end because view.CatalogItem is not assigned again or
  // moved from.
  const catalog::CatalogItem& item = view.CatalogItem;
  // The store also returns archived items, so the active test has to be made here. An archived
  // dish and an active item of another type get the same answer as an item without a recipe.
  if (!item.Active || (item.Type != catalog::kCatalogItemDish && item.Type != catalog::kCatalogItemSemiFinished)) {
    return Fail(kErrNotFound, "kitchen recipe not found");
  }
  Result<recipe::RecipeVersion> version = repo_->GetActiveRecipeVersionByCatalogItem(ctx, item.ID);
  if (!version) {
    // Only "not found" is reworded for the kitchen; another store error goes back as it is, so a
    // failed read is not mistaken for a missing recipe.
    if (Is(version.error(), kErrNotFound)) return Fail(kErrNotFound, "kitchen recipe not found");
    return Fail(version.error());
  }
  view.RecipeVersion = std::move(*version);

  NORVA_TRY(std::vector<recipe::RecipeLine> lines, repo_->ListRecipeLines(ctx, view.RecipeVersion.ID));
  view.Ingredients.reserve(lines.size());
  for (const recipe::RecipeLine& line : lines) {
    // One lookup per line. Archived components are still found and keep their names, but a
    // component the store can't find fails the whole view.
    NORVA_TRY(catalog::CatalogItem component, repo_->GetCatalogItem(ctx, line.CatalogItemID));
    // Numbers become text here: a quantity of 2 is sent as "2". A cloud version of 0 is left out
    // of the JSON by the record's kOmitEmpty.
    view.Ingredients.push_back(RecipeIngredientView{.LineID = line.ID,
                                                    .CatalogItemID = line.CatalogItemID,
                                                    .CatalogItemName = component.Name,
                                                    .Quantity = std::to_string(line.Quantity),
                                                    .UnitCode = line.Unit,
                                                    .LossPercent = std::to_string(line.LossPercent),
                                                    .CloudVersion = line.CloudVersion,
                                                    .CloudUpdatedAt = line.CloudUpdatedAt.value_or("")});
  }
  // The restaurant comes from the operator, not from the request. IncludeTerminal keeps approved
  // proposals in the answer, and the query asks for the first 100 at most.
  NORVA_TRY(view.Proposals, repo_->ListKitchenProposals(ctx, ProposalListQuery{.RestaurantID = op.Employee.RestaurantID,
                                                                               .Kind = kProposalRecipe,
                                                                               .OwnerCatalogItemID = item.ID,
                                                                               .RecipeVersionID = view.RecipeVersion.ID,
                                                                               .IncludeTerminal = true,
                                                                               .Limit = 100,
                                                                               .Offset = 0}));

  // Reached only when every read has succeeded. The catalog item id is masked in the attributes,
  // while the recipe version id is recorded as the data object.
  shared::AuditSuccess(ctx,
                       shared::Audit{.Operation = "edge.kitchen",
                                     .Action = "kitchen_recipe.read",
                                     .DataObject = "recipe_version",
                                     .DataObjectID = view.RecipeVersion.ID,
                                     .DataDirection = "read",
                                     .Meta = meta},
                       "kitchen recipe read completed",
                       {{"catalog_item_id", logging::MaskID(item.ID)},
                        {"ingredient_count", static_cast<std::int64_t>(view.Ingredients.size())},
                        {"proposal_count", static_cast<std::int64_t>(view.Proposals.size())}});
  return view;
}

}  // namespace norva::kitchen::app
