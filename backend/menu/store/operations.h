#pragma once
// What the menu store offers: every operation of operations.inc. The composite repository's menu
// slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/menu/domain/menu.h"
#include "backend/modifier/domain/modifier.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::menu::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/menu/store/operations.inc"
};

}  // namespace norva::menu::store
