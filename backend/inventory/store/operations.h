#pragma once
// What the inventory store offers: every operation of operations.inc. The composite repository's
// inventory slot holds one.

#include <string>
#include <string_view>
#include <vector>

#include "backend/inventory/domain/inventory.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::inventory::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/inventory/store/operations.inc"
};

}  // namespace norva::inventory::store
