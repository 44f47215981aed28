#pragma once
// What the recipe store offers: every operation of operations.inc. The composite repository's
// recipe slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/recipe/domain/recipe.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::recipe::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/recipe/store/operations.inc"
};

}  // namespace norva::recipe::store
