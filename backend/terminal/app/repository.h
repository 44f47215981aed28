#pragma once
// What the terminal services read and write, narrowed to their own calls. The composite repository
// implements all of them.

#include <string_view>
#include <vector>

#include "backend/exchange/domain/master_data.h"
#include "backend/commandkit/repositories.h"
#include "backend/reference/domain/restaurant.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/device.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::terminal::app {

// The provisioning service: the node identity and the provisioning row, and for the bootstrap
// verification the node's master-data sync states and package acknowledgements.
class ProvisioningRepository : public virtual shared::LocalIdentityReader {
 public:
  // kErrNotFound before the row was first written.
  virtual Result<EdgeProvisioningState> GetEdgeProvisioningState(const Context& ctx) = 0;
  virtual Status UpsertEdgeProvisioningState(const Context& ctx, const EdgeProvisioningState& state) = 0;
  // The node's sync states, in ascending stream name order.
  virtual Result<std::vector<exchange::MasterDataSyncState>> ListMasterDataSyncStates(
      const Context& ctx, std::string_view node_device_id) = 0;
  // The node's acknowledgements the cloud has not confirmed yet, in the order they were first recorded.
  virtual Result<std::vector<exchange::MasterDataPackageACK>> ListPendingMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) = 0;
  // The node's confirmed acknowledgements in verification order; AppliedAt holds the verification time.
  virtual Result<std::vector<exchange::MasterDataPackageACK>> ListVerifiedMasterDataPackageACKs(
      const Context& ctx, std::string_view node_device_id) = 0;
};

// Local pairing: the identity, the node's device row, the restaurants, the producer and the outbox
// writer, plus the operator-session reads that guard a re-pairing.
class DeviceRepository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  virtual Result<Device> GetDevice(const Context& ctx, std::string_view device_id) = 0;
  virtual Status CreateDevice(const Context& ctx, const Device& device) = 0;
  virtual Status UpdateDeviceRestaurant(const Context& ctx, std::string_view device_id,
                                        std::string_view restaurant_id, std::string_view updated_at) = 0;
  virtual Status UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) = 0;
  // Every restaurant, active or not.
  virtual Result<std::vector<reference::Restaurant>> ListRestaurants(const Context& ctx) = 0;
  // Creates the node's sync producer unless it exists.
  virtual Status EnsureEdgeSyncProducer(const Context& ctx, std::string_view node_device_id,
                                        std::string_view epoch_id, std::string_view now) = 0;
};

// What the start-up status reads for its readiness flags.
class StartupStatusReader {
 public:
  virtual ~StartupStatusReader() = default;
  virtual Result<std::vector<topology::SalesPoint>> ListSalesPoints(const Context& ctx,
                                                                    std::string_view restaurant_id) = 0;
  virtual Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                         std::string_view restaurant_id) = 0;
};

}  // namespace norva::terminal::app
