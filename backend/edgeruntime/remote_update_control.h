#pragma once
// The remote update control: one action per run against the cloud's update-control endpoints, with
// the node's own credentials read from its database (opened read-only): poll for a pending update
// command, download and verify the artifact a verified command names, or send a receipt. Every failure
// is "EDGE_UPDATE_CONTROL_UNAVAILABLE" with nothing written.

#include <functional>
#include <iosfwd>
#include <string_view>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::edgeruntime {

inline constexpr char kErrUpdateControlUnavailableText[] = "EDGE_UPDATE_CONTROL_UNAVAILABLE";

// Reads the request from in, runs its action and writes the answer to out. The configuration comes
// from "POS_CONFIG_PATH" (default "config/Norva.Edge.Backend.json") and the environment:
// "POS_HTTP_PROXY_FROM_ENV", "POS_SQLITE_PATH" and "POS_CLOUD_CA_FILE" (an absolute file of
// certificates trusted beside the system store).
Status RemoteUpdateControl(const Context& ctx, std::istream& in, std::ostream& out, std::string_view deployment_id,
                           std::string_view node_device_id, std::string_view component);

// The same with the clock given (read once per run).
Status RemoteUpdateControlAt(const Context& ctx, std::istream& in, std::ostream& out, Time now,
                             std::string_view deployment_id, std::string_view node_device_id,
                             std::string_view component);

// The shape of the identifiers a receipt names: 36 characters of digits, "a" to "f" and "-", with "-"
// at characters 9, 14, 19 and 24, "7" at 15 and one of "8", "9", "a", "b" at 20.
bool updateIdentifier(std::string_view text);

}  // namespace norva::edgeruntime
