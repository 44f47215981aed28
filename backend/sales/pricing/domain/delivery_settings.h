#pragma once
// A restaurant's delivery pricing and ordering settings: filled from cloud master data, kept by the
// pricing store, read by delivery orders and guest transfer.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/sales/pricing/domain/ordering_settings.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::pricing::domain {

struct RestaurantDeliverySettings {
  std::string RestaurantID;
  std::int64_t Revision = 0;  // 0 when nothing was published
  bool DeliveryFeeEnabled = false;
  std::string DeliveryFeePolicyID;
  bool SplitDiscountsProportionally = false;
  // Embedded: its JSON keys sit at this record's top level.
  domain::OrderingSettings OrderingSettings;
  std::optional<Time> AppliedAt;  // when the local copy was applied; never written to JSON

  // Published settings carry a revision and a fulfilment-mode list (an empty list counts).
  bool OrderingPublished() const;
  // The range check of the embedded alert settings.
  Status Validate() const;

  bool operator==(const RestaurantDeliverySettings&) const = default;
};

}  // namespace norva::pricing::domain
