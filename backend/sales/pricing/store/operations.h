#pragma once
// What the pricing store offers: every operation of operations.inc. The composite repository's
// pricing slot holds one.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/storeops/operation_list.h"
#include "backend/sales/pricing/domain/delivery_settings.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing::store {

// Tax master data keyed by tax profile id: the profiles, and each profile's rules.
using TaxProfilesByID = std::map<std::string, pricing::TaxProfile>;
using TaxRulesByProfileID = std::map<std::string, std::vector<pricing::TaxRule>>;

class Operations {
 public:
  virtual ~Operations() = default;

#define NORVA_SLOT_OP NORVA_DECLARE_PURE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_PURE_OP
#include "backend/sales/pricing/store/operations.inc"
};

}  // namespace norva::pricing::store
