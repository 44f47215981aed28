#pragma once
// The JSON members the manual-order events share (the projection events and the checkpoints); for
// their sources only, as it pulls in the JSON library.

#include <vector>

#include "backend/delivery/app/manual_projection.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::delivery::app {

// {"order", "pricing"} of each child, in order; [] without children.
inline json::OrderedJson manualChildrenJSON(const std::vector<manualSettlementChild>& children) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const manualSettlementChild& child : children) {
    json::OrderedJson one = json::OrderedJson::object();
    one["order"] = json::Encode(child.Order);
    one["pricing"] = json::Encode(child.Pricing);
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace norva::delivery::app
