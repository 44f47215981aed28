#pragma once
// What the modifier store offers: every operation of operations.inc. The composite repository's
// modifier slot holds one.

#include <string>
#include <vector>

#include "backend/modifier/domain/modifier.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::modifier::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/modifier/store/operations.inc"
};

}  // namespace norva::modifier::store
