/*
 * Puts the Operations interface on top of one shared database handle, covering devices, client
 * devices, the node's identity and its provisioning state. The object keeps no rows between calls,
 * so calls that must commit together need the same transaction-carrying context. Failures come
 * back as Status or Result values that the caller has to check.
 */
#pragma once
// The terminal store: devices (with their master data) and this node's pairing identity. Every statement runs on the
// transaction the context carries, else on the database handle.

#include <memory>

#include "backend/terminal/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::terminal::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status ArchiveMissingMasterDevices(const Context& ctx, std::string_view restaurant_id, std::int64_t cloud_version,
                                     std::string_view synced_at) override;
  // A repeated device code is refused with kErrDuplicateResource, an unknown restaurant with
  // kErrInvalidDomainOperation.
  Status CreateDevice(const Context& ctx, const Device& device) override;
  Status CreateClientDevice(const Context& ctx, const ClientDevice& device) override;
  Result<ClientDevice> GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                       std::string_view client_device_id) override;
  Result<Device> GetDevice(const Context& ctx, std::string_view device_id) override;
  // Takes no key because the table admits a single identity row; before the first upsert the
  // answer is kErrNotFound.
  Result<EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) override;
  Result<EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) override;
  Result<std::vector<Device>> ListDevices(const Context& ctx) override;
  Result<std::string> MasterDeviceStateSHA256(const Context& ctx, std::string_view restaurant_id) override;
  Status TouchClientDevice(const Context& ctx, std::string_view node_device_id, std::string_view client_device_id,
                           std::string_view seen_at) override;
  Status UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id, std::string_view restaurant_id,
                                std::string_view updated_at) override;
  // Overwrites the pairing data of an existing row but keeps the CreatedAt of the first write.
  Status UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) override;
  Status UpsertEdgeProvisioningState(const Context& ctx, const EdgeProvisioningState& state) override;
  Status UpsertMasterDevice(const Context& ctx, const Device& device, const MasterRecordSyncMeta& meta) override;

 private:
  // Shared ownership keeps the handle alive for as long as the repository exists.
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::terminal::store
