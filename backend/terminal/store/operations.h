#pragma once
// What the terminal store offers, sorted by name. The composite repository's terminal slot holds one.

#include <string_view>

#include "backend/terminal/domain/device.h"
#include "backend/terminal/domain/identity.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::terminal::store {

class Operations {
 public:
  virtual ~Operations() = default;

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
  // The row with id "local"; kErrNotFound while the node was never paired.
  virtual Result<EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) = 0;
  // Sets the last-seen and update times of the active client device with both ids; kErrNotFound when
  // no row changed.
  virtual Status TouchClientDevice(const Context& ctx, std::string_view node_device_id,
                                   std::string_view client_device_id, std::string_view seen_at) = 0;
  // Inserts the identity, or updates every column but id and created_at of the existing row.
  virtual Status UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) = 0;
};

}  // namespace norva::terminal::store
