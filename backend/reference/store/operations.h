#pragma once
// What the reference store offers: every operation of operations.inc. The composite
// repository's reference slot holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::reference::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/reference/store/operations.inc"
};

}  // namespace norva::reference::store
