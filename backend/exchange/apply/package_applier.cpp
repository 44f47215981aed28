/*
 * Runs one cloud package through decoding, header takeover and the service. The three outcomes
 * stay distinct: a payload that cannot be decoded clears Decoded, a refusal by the service is
 * carried in Applied, and success is the default outcome.
 */
#include "backend/exchange/apply/package_applier.h"

#include "backend/exchange/apply/command_json.h"

namespace norva::exchange::apply {

packages::PackageApplyOutcome PackageApplier::ApplyCloudPackage(const Context& ctx,
                                                                const packages::PackageHeader& header,
                                                                std::string_view payload_json) {
  auto decoded = DecodeApplyMasterDataCommand(payload_json);
  if (!decoded) return packages::PackageApplyOutcome{.Decoded = false};
  ApplyMasterDataCommand cmd = std::move(*decoded);
  // These assignments must follow the decoding, or keys of the same name in the payload would win
  // over the header.
  cmd.StreamName = header.StreamName;
  cmd.PackageID = header.PackageID;
  cmd.PayloadSHA256 = header.PayloadSHA256;
  cmd.CanonicalSHA256 = header.CanonicalSHA256;
  // Kept byte for byte, because the service hashes this text and compares it with PayloadSHA256.
  cmd.PayloadJSON = std::string(payload_json);
  cmd.RestaurantID = header.RestaurantID;
  cmd.SyncMode = header.SyncMode;
  cmd.FullSnapshotReason = header.FullSnapshotReason;
  cmd.CheckpointToken = header.CheckpointToken;
  cmd.CloudUpdatedAt = header.CloudUpdatedAt;
  cmd.CloudVersion = header.CloudVersion;
  // Who sent it is the exchange itself: only the node and the cloud origin.
  cmd.CommandMeta = shared::CommandMeta{
      .NodeDeviceID = header.NodeDeviceID, .DeviceID = header.NodeDeviceID, .Origin = "cloud_sync"};
  auto applied = service_->ApplyMasterData(ctx, std::move(cmd));
  if (!applied) return packages::PackageApplyOutcome{.Applied = Fail(applied.error())};
  return {};
}

}  // namespace norva::exchange::apply
