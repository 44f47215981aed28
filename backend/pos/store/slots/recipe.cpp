// The recipe slot's forwarders, read off the recipe store's operation list, and its option.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

#define NORVA_SLOT_OP(R, Name, Params, Args) NORVA_DEFINE_FORWARDER(RecipeSlot, recipe_, R, Name, Params, Args)
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/recipe/store/operations.inc"

Option WithRecipeRepository(std::shared_ptr<recipeRepository> store) {
  return FillSlot(&RecipeSlot::recipe_, std::move(store));
}

}  // namespace norva::posstore
