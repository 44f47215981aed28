#pragma once
// The operator-session check: the one check between an operator's command and its effect. It proves
// that the command comes from an employee logged in on the very client device that sent it, through
// this edge node, in a session that is still live, that the employee and the role are active, and that
// the role holds every permission the command needs. Commands the node applies from the cloud or seeds
// itself pass without a session.

#include <array>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/domain/session.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/commandkit/repositories.h"
#include "backend/staff/domain/staff.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::shared {

// The operator behind a command.
struct OperatorContext {
  auth::AuthSession Session;
  staff::Employee Employee;
  staff::Role Role;
  std::vector<std::string> Permissions;  // every permission of the role
};

// What the session check compares a session's lifetime with. Every service that calls the check is
// built with the policy of the running back-end (the service composition makes it from the auth
// service's runtime session epoch and the clock) and hands it to each call.
//
// RuntimeSessionEpoch: the session epoch of the running process. Only a session made under this
// epoch is live; a session of an earlier run of the back-end, or one stored without an epoch, is not,
// and an empty policy epoch matches no session at all.
// Clock: the time an expiry is compared with. A policy without a clock fails every operator check
// with an internal error instead of skipping the expiry.
struct SessionPolicy {
  std::string RuntimeSessionEpoch;
  std::shared_ptr<const clock::Clock> Clock;
};

// Checks the operator of a command (see the header comment), working on a normalised copy of meta;
// the caller's record is not changed. Gives no operator for origins "system_seed" and "cloud_sync".
// Refusals: missing client device, employee or session id (invalid operation, "... required for
// operator flow"); a session that is not active, has expired (expiry at or before the policy clock's
// now) or was not made under the policy's runtime epoch ("forbidden: session is not active"); a session
// of another node, client device or employee; an archived employee or role; an employee now of another
// restaurant than the session's ("forbidden: employee no longer has restaurant access"); the first missing permission
// ("forbidden: permission <p> is required"). Permissions compare exactly; blank ones are skipped.
// Store errors, not found included, pass through unchanged.
Result<std::optional<OperatorContext>> EnsureOperatorSession(const Context& ctx, OperatorRepository& repo,
                                                             const SessionPolicy& policy, const CommandMeta& meta,
                                                             std::span<const std::string_view> permissions);

// EnsureOperatorSession(ctx, repo, policy, meta, "pos.sync.view", ...): the permissions as arguments.
template <class... P>
  requires(std::convertible_to<const P&, std::string_view> && ...)
Result<std::optional<OperatorContext>> EnsureOperatorSession(const Context& ctx, OperatorRepository& repo,
                                                             const SessionPolicy& policy, const CommandMeta& meta,
                                                             const P&... permissions) {
  const std::array<std::string_view, sizeof...(P)> list{std::string_view(permissions)...};
  return EnsureOperatorSession(ctx, repo, policy, meta, std::span<const std::string_view>(list));
}

}  // namespace norva::shared
