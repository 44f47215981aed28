#pragma once
// What the notification store offers: every operation of operations.inc. The composite repository's
// notifications slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/notifications/domain/notification.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::notifications::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/notifications/store/operations.inc"
};

}  // namespace norva::notifications::store
