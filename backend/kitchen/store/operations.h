#pragma once
// What the kitchen store offers: every operation of operations.inc. The composite repository's
// kitchen slot holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/kitchen/domain/kitchen.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::kitchen::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/kitchen/store/operations.inc"
};

}  // namespace norva::kitchen::store
