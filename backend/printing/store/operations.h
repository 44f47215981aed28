#pragma once
// What the print store offers: every operation of operations.inc. The composite repository's print
// slot holds one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/printing/domain/print_job.h"
#include "backend/printing/domain/print_route.h"
#include "backend/printing/domain/printer.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::printing::store {

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/printing/store/operations.inc"
};

}  // namespace norva::printing::store
