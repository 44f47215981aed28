#pragma once
// The exchange request in its wire form: one compact JSON object with its members in the fixed order
// (protocol_version, node_device_id, restaurant_id, edge_events, streams, package_acks,
// edge_app_version, command_exchange). The bearer credential is never part of it.

#include <string>

#include "backend/exchange/domain/sync_exchange.h"
#include "common/platform/base/result.h"

namespace norva::exchange {

// The request as compact JSON. Each raw value (event payloads, delivery results and projections) is
// checked and written compact; one that is not valid JSON is the error.
Result<std::string> EncodeSyncExchangeRequest(const SyncExchangeRequest& request);

// The same for raw values already known to be compact valid JSON, which are written as they stand:
// the sender's trial encodings of a request whose payloads it has compacted itself.
std::string EncodeCompactSyncExchangeRequest(const SyncExchangeRequest& request);

}  // namespace norva::exchange
