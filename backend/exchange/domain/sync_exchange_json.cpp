#include "backend/exchange/domain/sync_exchange_json.h"

#include <functional>

#include "backend/exchange/domain/raw_json.h"
#include "common/platform/json/codec.h"

namespace norva::exchange {

namespace sync_exchange_json {

// Writes a raw value; the checked form compacts it, the trusted one copies it.
using RawWriter = std::function<Status(std::string& out, std::string_view raw)>;

void Text(std::string& out, std::string_view value) { out += json::Dump(json::Json(std::string(value))); }

void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  Text(out, key);
  out += ':';
}

template <class List, class Each>
Status Array(std::string& out, const List& list, Each each) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    NORVA_TRY_VOID(each(item));
  }
  out += ']';
  return Ok();
}

Status Commands(std::string& out, const SyncExchangeV3RequestCommands& c, const RawWriter& raw) {
  out += '{';
  bool first = true;
  Key(out, first, "capabilities");
  {
    const SyncExchangeV3Handshake& h = c.Capabilities;
    out += '{';
    bool inner = true;
    Key(out, inner, "protocol_version");
    Text(out, h.ProtocolVersion);
    Key(out, inner, "command_schema_versions");
    (void)Array(out, h.CommandSchemaVersions, [&](std::int64_t v) {
      out += std::to_string(v);
      return Ok();
    });
    Key(out, inner, "calculator_versions");
    (void)Array(out, h.CalculatorVersions, [&](const std::string& v) {
      Text(out, v);
      return Ok();
    });
    Key(out, inner, "target_node_id");
    Text(out, h.TargetNodeID);
    Key(out, inner, "assignment_generation");
    out += std::to_string(h.AssignmentGeneration);
    Key(out, inner, "command_capabilities");
    (void)Array(out, h.CommandCapabilities, [&](const std::string& v) {
      Text(out, v);
      return Ok();
    });
    if (h.SyncDiagnosticsVersion != 0) {
      Key(out, inner, "sync_diagnostics_version");
      out += std::to_string(h.SyncDiagnosticsVersion);
    }
    out += '}';
  }
  Key(out, first, "max_commands");
  out += std::to_string(c.MaxCommands);
  Key(out, first, "results");
  NORVA_TRY_VOID(Array(out, c.Results, [&](const std::string& v) { return raw(out, v); }));
  Key(out, first, "pending_command_ids");
  (void)Array(out, c.PendingCommandIDs, [&](const std::string& v) {
    Text(out, v);
    return Ok();
  });
  Key(out, first, "delivery_projections");
  NORVA_TRY_VOID(Array(out, c.DeliveryProjections, [&](const std::string& v) { return raw(out, v); }));
  if (c.SyncDiagnosticACKs) {
    Key(out, first, "sync_diagnostic_acks");
    (void)Array(out, *c.SyncDiagnosticACKs, [&](const DeliverySyncDiagnosticACK& a) {
      out += '{';
      bool inner = true;
      Key(out, inner, "delivery_order_id");
      Text(out, a.DeliveryOrderID);
      Key(out, inner, "target_node_id");
      Text(out, a.TargetNodeID);
      Key(out, inner, "assignment_generation");
      out += std::to_string(a.AssignmentGeneration);
      Key(out, inner, "source_order_version");
      out += std::to_string(a.SourceOrderVersion);
      Key(out, inner, "latest_fact_sequence");
      out += std::to_string(a.LatestFactSequence);
      Key(out, inner, "latest_event_sequence");
      out += std::to_string(a.LatestEventSequence);
      Key(out, inner, "diagnostic_hash");
      Text(out, a.DiagnosticHash);
      out += '}';
      return Ok();
    });
  }
  if (c.FenceReceipt) {
    Key(out, first, "fence_receipt");
    out += '{';
    bool inner = true;
    Key(out, inner, "target_node_id");
    Text(out, c.FenceReceipt->TargetNodeID);
    Key(out, inner, "assignment_generation");
    out += std::to_string(c.FenceReceipt->AssignmentGeneration);
    out += '}';
  }
  out += '}';
  return Ok();
}

Result<std::string> Encode(const SyncExchangeRequest& r, const RawWriter& raw) {
  std::string out;
  std::size_t payload_bytes = 0;
  for (const SyncExchangeEdgeEvent& e : r.EdgeEvents) payload_bytes += e.Payload.size() + e.ClientItemID.size() + 40;
  out.reserve(payload_bytes + 2048);
  out += '{';
  bool first = true;
  Key(out, first, "protocol_version");
  Text(out, r.ProtocolVersion);
  Key(out, first, "node_device_id");
  Text(out, r.NodeDeviceID);
  Key(out, first, "restaurant_id");
  Text(out, r.RestaurantID);
  Key(out, first, "edge_events");
  NORVA_TRY_VOID(Array(out, r.EdgeEvents, [&](const SyncExchangeEdgeEvent& e) -> Status {
    out += "{\"client_item_id\":";
    Text(out, e.ClientItemID);
    out += ",\"payload\":";
    NORVA_TRY_VOID(raw(out, e.Payload));
    out += '}';
    return Ok();
  }));
  Key(out, first, "streams");
  (void)Array(out, r.Streams, [&](const SyncExchangeStreamRequest& s) {
    out += "{\"stream_name\":";
    Text(out, s.StreamName);
    out += ",\"last_cloud_version\":" + std::to_string(s.LastCloudVersion);
    if (!s.CheckpointToken.empty()) {
      out += ",\"checkpoint_token\":";
      Text(out, s.CheckpointToken);
    }
    out += '}';
    return Ok();
  });
  if (!r.PackageACKs.empty()) {
    Key(out, first, "package_acks");
    (void)Array(out, r.PackageACKs, [&](const MasterDataPackageACK& ack) {
      out += json::EncodeText(ack);
      return Ok();
    });
  }
  if (!r.EdgeAppVersion.empty()) {
    Key(out, first, "edge_app_version");
    Text(out, r.EdgeAppVersion);
  }
  if (r.CommandExchange) {
    Key(out, first, "command_exchange");
    NORVA_TRY_VOID(Commands(out, *r.CommandExchange, raw));
  }
  out += '}';
  return out;
}

}  // namespace sync_exchange_json

Result<std::string> EncodeSyncExchangeRequest(const SyncExchangeRequest& request) {
  return sync_exchange_json::Encode(request, [](std::string& out, std::string_view raw) -> Status {
    NORVA_TRY(std::string compact, CompactJSON(raw));
    out += compact;
    return Ok();
  });
}

std::string EncodeCompactSyncExchangeRequest(const SyncExchangeRequest& request) {
  auto encoded = sync_exchange_json::Encode(request, [](std::string& out, std::string_view raw) -> Status {
    out += raw;
    return Ok();
  });
  return encoded ? std::move(*encoded) : std::string();
}

}  // namespace norva::exchange
