#pragma once
// What the order store offers: every operation of operations.inc. The composite repository's order
// slot holds one.

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/sales/checkout/domain/closed_order.h"
#include "backend/sales/order/domain/guest_transfer.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::order::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/sales/order/store/operations.inc"
};

}  // namespace norva::order::store
