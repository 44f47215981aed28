#pragma once
// What the exchange store offers: every operation of operations.inc. The composite repository's
// exchange slot holds one.

#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/master_data.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::exchange::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/exchange/store/operations.inc"
};

}  // namespace norva::exchange::store
