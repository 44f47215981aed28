#pragma once
// What the staff store offers: every operation of operations.inc. The composite repository's staff
// slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/staff/domain/manager_override_audit.h"
#include "backend/staff/domain/shift.h"
#include "backend/staff/domain/staff.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::staff::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/staff/store/operations.inc"
};

}  // namespace norva::staff::store
