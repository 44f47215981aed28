#pragma once
// The one-shot update modes of the back-end: each reads JSON on standard input (the release
// information reads nothing), writes one JSON object and a line feed on standard output when every
// check passed, and otherwise writes nothing and returns the mode's error text.

#include <iosfwd>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::edgeruntime {

// The component and versions the back-end reports and verifies for.
inline constexpr char kUpdateComponent[] = "edge-host-update";
inline constexpr char kComponentVersion[] = "0.2.33";
inline constexpr int kReleaseInfoProtocol = 2;

// "--release-info": the release identity of the build.
Status WriteReleaseInfo(std::ostream& out);

// "--verify-update-release": the verified release of the component's artifact.
Status VerifyUpdateRelease(const Context& ctx, std::istream& in, std::ostream& out, std::string_view component);

// "--verify-update-command": the verified command, verified at the current time.
Status WriteVerifiedUpdateCommand(const Context& ctx, std::istream& in, std::ostream& out,
                                  std::string_view deployment_id, std::string_view node_device_id,
                                  std::string_view component);
// The same at the given time.
Status WriteVerifiedUpdateCommandAt(const Context& ctx, std::istream& in, std::ostream& out, Time now,
                                    std::string_view deployment_id, std::string_view node_device_id,
                                    std::string_view component);

// "--verify-update-command-recovery": the verified command, verified at its own issue time, so that an
// expired command can be verified again. It proves signature, binding and release evidence, not
// freshness: the output carries the command's expiry for the caller to judge.
Status writeVerifiedUpdateCommandRecovery(const Context& ctx, std::istream& in, std::ostream& out,
                                          std::string_view deployment_id, std::string_view node_device_id,
                                          std::string_view component);

}  // namespace norva::edgeruntime
