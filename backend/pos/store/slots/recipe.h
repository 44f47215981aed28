#pragma once
// The recipe slot of the composite repository: every operation of the recipe store's list
// (recipe/store/operations.inc) but the store-only ones, forwarded unchanged to the store in the
// slot (slot.h).

#include <memory>

#include "backend/pos/store/slot.h"
#include "backend/recipe/store/operations.h"

namespace norva::posstore {

using recipeRepository = recipe::store::Operations;

class RecipeSlot : public virtual ServiceInterfaces {
 public:
#define NORVA_SLOT_OP NORVA_DECLARE_FORWARDER
#define NORVA_STORE_ONLY_OP NORVA_SKIP_OP
#include "backend/recipe/store/operations.inc"

 protected:
  SlotStore<recipeRepository> recipe_{"recipe"};

 private:
  friend Option WithRecipeRepository(std::shared_ptr<recipeRepository> store);
};

// Puts the store into the recipe slot.
Option WithRecipeRepository(std::shared_ptr<recipeRepository> store);

}  // namespace norva::posstore
