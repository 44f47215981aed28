#include "backend/exchange/domain/sync_exchange_json.h"

#include "common/platform/json/member_writer.h"
#include "common/platform/json/raw_json.h"

namespace norva::exchange {

namespace sync_exchange_json {

// Room for a request: its events' payloads and ids, and the rest.
std::size_t RequestBytes(const SyncExchangeRequest& r) {
  std::size_t bytes = 2048;
  for (const SyncExchangeEdgeEvent& e : r.EdgeEvents) bytes += e.Payload.size() + e.ClientItemID.size() + 40;
  return bytes;
}

// The checked form: each raw value compacted, one that is not JSON the error.
Status AppendCompacted(std::string& out, std::string_view raw) {
  NORVA_TRY(std::string compact, json::CompactJSON(raw));
  out += compact;
  return Ok();
}

}  // namespace sync_exchange_json

Result<std::string> EncodeSyncExchangeRequest(const SyncExchangeRequest& request) {
  return json::WriteTextWith(request, &sync_exchange_json::AppendCompacted, sync_exchange_json::RequestBytes(request));
}

std::string EncodeCompactSyncExchangeRequest(const SyncExchangeRequest& request) {
  auto encoded =
      json::WriteTextWith(request, &json::AppendRawTextAsItStands, sync_exchange_json::RequestBytes(request));
  return encoded ? std::move(*encoded) : std::string();
}

}  // namespace norva::exchange
