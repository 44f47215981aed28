#pragma once
// What the payment store offers: every operation of operations.inc. The composite repository's
// payment slot holds one.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/payment/domain/evidence.h"
#include "backend/payment/domain/payment.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::payment::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/payment/store/operations.inc"
};

}  // namespace norva::payment::store
