#pragma once
// What the terminal store offers, sorted by name. The composite repository's terminal slot holds one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/terminal/domain/device.h"
#include "backend/terminal/domain/identity.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::terminal::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // Deactivates and stamps as cloud-deleted (cloud_deleted_at and last_synced_at = synced_at) every
  // device of the trimmed restaurant whose cloud_version differs from the given one; touching no row
  // is no error.
  virtual Status ArchiveMissingMasterDevices(const Context& ctx, std::string_view restaurant_id,
                                             std::int64_t cloud_version, std::string_view synced_at) = 0;

  // Inserts the device's own columns; the cloud columns take their defaults.
  virtual Status CreateDevice(const Context& ctx, const Device& device) = 0;
  // Inserts all nine columns of the client device.
  virtual Status CreateClientDevice(const Context& ctx, const ClientDevice& device) = 0;
  // The client device of the node with that client device id, whatever its status; kErrNotFound when
  // there is none.
  virtual Result<ClientDevice> GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                               std::string_view client_device_id) = 0;
  // kErrNotFound when no device has the id.
  virtual Result<Device> GetDevice(const Context& ctx, std::string_view device_id) = 0;
  // Every device, by creation time.
  virtual Result<std::vector<Device>> ListDevices(const Context& ctx) = 0;
  // State hash of the "devices" stream: the trimmed restaurant's devices not deleted in the cloud.
  virtual Result<std::string> MasterDeviceStateSHA256(const Context& ctx, std::string_view restaurant_id) = 0;
  // The row with id "local"; kErrNotFound while the node was never paired.
  virtual Result<EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) = 0;
  // The provisioning row (id "local") with its credentials token; kErrNotFound before the first write.
  virtual Result<EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
  // Sets the last-seen and update times of the active client device with both ids; kErrNotFound when
  // no row changed.
  virtual Status TouchClientDevice(const Context& ctx, std::string_view node_device_id,
                                   std::string_view client_device_id, std::string_view seen_at) = 0;
  // Inserts the device from master data, or updates every column but id and created_at of the
  // existing row, without a version guard.
  virtual Status UpsertMasterDevice(const Context& ctx, const Device& device, const MasterRecordSyncMeta& meta) = 0;
  // Moves the device to another restaurant (restaurant_id and updated_at); kErrNotFound when no device
  // has the id.
  virtual Status UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id,
                                        std::string_view restaurant_id, std::string_view updated_at) = 0;
  // Inserts the identity, or updates every column but id and created_at of the existing row.
  virtual Status UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) = 0;
  // Writes the provisioning row under the id "local" (the record's ID is not used): empty texts are
  // stored as NULL, an empty lifecycle state as "active"; an existing row keeps only its created_at.
  virtual Status UpsertEdgeProvisioningState(const Context& ctx, const EdgeProvisioningState& state) = 0;
};

}  // namespace norva::terminal::store
