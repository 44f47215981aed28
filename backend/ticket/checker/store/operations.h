#pragma once
// What the ticket checker store offers: every operation of operations.inc. The composite repository's
// checker slot holds one.

#include <string_view>
#include <vector>

#include "backend/outbox/outbox.h"
#include "backend/platform/storeops/operation_list.h"
#include "backend/ticket/checker/domain/operator_setting.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::checker::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/ticket/checker/store/operations.inc"
};

}  // namespace norva::checker::store
