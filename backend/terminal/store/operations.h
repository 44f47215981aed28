#pragma once
// What the terminal store offers: every operation of operations.inc. The composite
// repository's terminal slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/terminal/domain/device.h"
#include "backend/terminal/domain/identity.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::terminal::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/terminal/store/operations.inc"
};

}  // namespace norva::terminal::store
