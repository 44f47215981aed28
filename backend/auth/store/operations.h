#pragma once
// What the auth store offers: every operation of operations.inc. The composite repository's auth
// slot holds one.

#include <string_view>

#include "backend/auth/domain/session.h"
#include "backend/platform/storeops/operation_list.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::auth::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/auth/store/operations.inc"
};

}  // namespace norva::auth::store
