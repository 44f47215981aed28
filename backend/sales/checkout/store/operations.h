#pragma once
// What the checkout store offers: every operation of operations.inc. The composite repository's
// checkout slot holds one.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/sales/checkout/domain/check.h"
#include "backend/sales/checkout/domain/financial.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "common/platform/base/time.h"
#include "common/pricing/types.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::checkout::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/sales/checkout/store/operations.inc"
};

}  // namespace norva::checkout::store
