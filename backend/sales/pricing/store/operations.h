#pragma once
// What the pricing store offers: every operation of operations.inc. The composite repository's
// pricing slot holds one.

#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::pricing::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/sales/pricing/store/operations.inc"
};

}  // namespace norva::pricing::store
