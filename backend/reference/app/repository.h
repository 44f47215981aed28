#pragma once
// What the reference service reads, narrowed to its own calls and the operator-session check. The
// composite repository implements it.

#include <string_view>
#include <vector>

#include "backend/outbox/app/outbox_service.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/currency.h"
#include "backend/reference/domain/restaurant.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::reference::app {

class Repository : public virtual shared::OperatorRepository,
                   public virtual shared::OutboxServiceRepository,
                   public virtual CurrencyReader {
 public:
  virtual Status CreateRestaurant(const Context& ctx, const Restaurant& restaurant) = 0;
  // kErrNotFound when no restaurant has the id.
  virtual Result<Restaurant> GetRestaurant(const Context& ctx, std::string_view restaurant_id) = 0;
  virtual Result<std::vector<Restaurant>> ListRestaurants(const Context& ctx) = 0;
};

}  // namespace norva::reference::app
