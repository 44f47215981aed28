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
  // kErrNotFound when no device has the id.
  virtual Result<Device> GetDevice(const Context& ctx, std::string_view device_id) = 0;
  // The row with id "local"; kErrNotFound while the node was never paired.
  virtual Result<EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) = 0;
  // Inserts the identity, or updates every column but id and created_at of the existing row.
  virtual Status UpsertEdgeNodeIdentity(const Context& ctx, const EdgeNodeIdentity& identity) = 0;
};

}  // namespace norva::terminal::store
