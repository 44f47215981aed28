#pragma once
// The narrow repository interfaces of the command pipeline. Each names only what its caller reads or
// writes; the composite repository implements all of them (one override answers every interface that
// declares the same operation). Larger interfaces combine smaller ones by virtual inheritance, so a
// service's repository can include several of them without ambiguity. The outbox writer's own
// interfaces (CommandOutboxReader, EventOutboxRepository, OutboxSet) are the outbox's
// (backend/outbox/writer_repositories.h); this header brings them along.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/domain/session.h"
#include "backend/outbox/writer_repositories.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/identity.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::shared {

// Reads this node's pairing identity; kErrNotFound while the node is not paired. The paired node
// device id the command check compares with is the identity's.
class LocalIdentityReader : public virtual PairedNodeReader {
 public:
  virtual Result<terminal::EdgeNodeIdentity> GetEdgeNodeIdentity(const Context& ctx) = 0;
  Result<std::string> GetPairedNodeDeviceID(const Context& ctx) final {
    NORVA_TRY(terminal::EdgeNodeIdentity identity, GetEdgeNodeIdentity(ctx));
    return identity.NodeDeviceID;
  }
};

// What the operator-session check reads. Each read gives kErrNotFound for a missing record.
class OperatorRepository : public virtual LocalIdentityReader {
 public:
  virtual Result<auth::AuthSession> GetAuthSession(const Context& ctx, std::string_view session_id) = 0;
  virtual Result<staff::Employee> GetEmployee(const Context& ctx, std::string_view employee_id) = 0;
  virtual Result<staff::Role> GetRole(const Context& ctx, std::string_view role_id) = 0;
};

}  // namespace norva::shared
