#pragma once
// What the reference service reads, narrowed to its own calls and the operator-session check. The
// composite repository implements it.

#include <string_view>

#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::reference::app {

class Repository : public virtual shared::OperatorRepository, public virtual CurrencyReader {
 public:
  // kErrNotFound when no restaurant has the id.
  virtual Result<Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
};

}  // namespace norva::reference::app
