/*
 * Settles which node a command speaks for and refuses a write that claims another. Validation
 * works out the node id by the same fallback that normalisation stores, so its verdict is the same
 * before and after normalising, and it leaves the record untouched.
 */
#include "backend/platform/commandmeta/command_meta.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::shared {

using domainerror::kErrForbidden;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

void NormalizeDeviceMeta(CommandMeta& meta) {
  // The fallback must read DeviceID here, before the last assignment overwrites it with the
  // result.
  if (TrimSpace(meta.NodeDeviceID).empty()) meta.NodeDeviceID = std::string(TrimSpace(meta.DeviceID));
  meta.NodeDeviceID = std::string(TrimSpace(meta.NodeDeviceID));
  meta.ClientDeviceID = std::string(TrimSpace(meta.ClientDeviceID));
  meta.DeviceID = meta.NodeDeviceID;
}

std::string EffectiveNodeDeviceID(const CommandMeta& meta) {
  std::string_view node = TrimSpace(meta.NodeDeviceID);
  if (!node.empty()) return std::string(node);
  return std::string(TrimSpace(meta.DeviceID));
}

Status ValidateWriteMeta(const Context& ctx, PairedNodeReader* identity, const CommandMeta& meta) {
  const std::string node_device_id = EffectiveNodeDeviceID(meta);
  if (node_device_id.empty()) return Fail(kErrInvalidDomainOperation, "node_device_id is required");
  const std::string& origin = meta.Origin;
  if (!origin.empty() && origin != kOriginCloudSync && origin != kOriginEdgeDevice && origin != kOriginSystemSeed) {
    return Fail(kErrInvalidDomainOperation, "valid origin is required");
  }
  // Cloud-sync and seed commands leave before the lookup, so a failing identity read cannot stop
  // them.
  if (identity == nullptr || !(origin.empty() || origin == kOriginEdgeDevice)) return Ok();
  Result<std::string> paired = identity->GetPairedNodeDeviceID(ctx);
  if (!paired) {
    if (Is(paired.error(), kErrNotFound)) return Ok();
    return Fail(paired.error());
  }
  // The paired id is compared as stored, untrimmed; an empty one passes, as for an unpaired node.
  if (!paired->empty() && *paired != node_device_id) {
    return Fail(kErrForbidden, "node_device_id does not match this edge node's paired identity");
  }
  return Ok();
}

std::string DBTime(Time t) { return FormatRFC3339(t); }

}  // namespace norva::shared
