#pragma once
// What the cash store offers: every operation of operations.inc. The composite repository's cash
// slot holds one.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/cash/domain/cash_drawer_event.h"
#include "backend/cash/domain/cash_session.h"
#include "backend/cash/domain/close_summary.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::cash::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/cash/store/operations.inc"
};

}  // namespace norva::cash::store
