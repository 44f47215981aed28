#pragma once
// What the ticket store offers: every operation of operations.inc. The composite repository's
// ticket slot holds one.

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/ticket/domain/ticket_unit.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::ticket::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/ticket/store/operations.inc"
};

}  // namespace norva::ticket::store
