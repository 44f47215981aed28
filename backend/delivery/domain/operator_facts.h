#pragma once
// The payload of "DeliveryOperatorFactsChanged": what the edge tells the cloud about a provider
// order's fulfilment after every change. Every key is always written; absent values are empty text.

#include <cstdint>
#include <string>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::deliveryfacts {

struct Facts {
  std::string RestaurantID;
  std::string NodeDeviceID;  // the node that owns the order
  std::string OrderID;       // the provider's delivery order id
  std::int64_t Version = 0;
  std::string NumberDisplay;
  std::string NumberShort;
  std::string CancelReasonCode;
  std::string CancelReasonComment;
  Time AcceptedAt{};

  bool operator==(const Facts&) const = default;

  // Restaurant, node and order ids UUIDv7 ("invalid delivery operator identity"); version 1..2^53-1,
  // an acceptance time, a display number of at most 200 code points, a short one of at most 80, a
  // reason code of at most 64 bytes without CR, LF or NUL, a comment of at most 1000 code points
  // ("invalid delivery operator facts"). Plain errors.
  Status Validate() const;
};
NORVA_JSON_RECORD(Facts, (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"), (OrderID, "order_id"),
                  (Version, "version"), (NumberDisplay, "number_display"), (NumberShort, "number_short"),
                  (CancelReasonCode, "cancel_reason_code"), (CancelReasonComment, "cancel_reason_comment"),
                  (AcceptedAt, "accepted_at"));

}  // namespace norva::deliveryfacts
