#pragma once
// What the delivery store offers: every operation of operations.inc. The composite repository's
// delivery slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/delivery/domain/delivery.h"
#include "backend/delivery/domain/fulfillment.h"
#include "backend/delivery/domain/intake.h"
#include "backend/delivery/domain/manual.h"
#include "backend/delivery/domain/numbers.h"
#include "backend/delivery/domain/prep_override.h"
#include "backend/delivery/domain/worklist.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::delivery::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/delivery/store/operations.inc"
};

}  // namespace norva::delivery::store
