#pragma once
// What every API handler shares: the request identity readers, the filling of command metadata from
// the request, the query value helpers and the query text the request log writes. The JSON response
// writers are in responses.h (they bring in the JSON library).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/http/httpx.h"
#include "backend/pos/api/transport.h"
#include "common/platform/base/result.h"
#include "common/platform/base/strings.h"

namespace norva::posapi {

// Every command that arrives over the network runs with this origin, whatever its body says; the other
// origins ("cloud_sync", "system_seed") belong to the node's own internal callers.
inline constexpr std::string_view kNetworkOrigin = "edge_device";

// The header "X-Node-Device-ID" when not empty, else the first query value "node_device_id", else
// empty. Not trimmed.
std::string RequestNodeDeviceID(const httpx::Request& req);
// The same with "X-Client-Device-ID" and "client_device_id".
std::string RequestClientDeviceID(const httpx::Request& req);

// The command metadata rule applied to any record with the members CommandID, NodeDeviceID,
// ClientDeviceID, DeviceID, ActorEmployeeID, SessionID and Origin: a node id blank after trimming takes
// the trimmed device id; node and client ids are trimmed; the device id becomes the node id.
template <class Meta>
void NormalizeRequestDeviceMeta(Meta& meta) {
  if (TrimSpace(meta.NodeDeviceID).empty()) meta.NodeDeviceID = std::string(TrimSpace(meta.DeviceID));
  meta.NodeDeviceID = std::string(TrimSpace(meta.NodeDeviceID));
  meta.ClientDeviceID = std::string(TrimSpace(meta.ClientDeviceID));
  meta.DeviceID = meta.NodeDeviceID;
}

// Fills the command metadata (possibly already filled from the body) from the request: the origin is
// always the network origin; blank node, client, actor and session ids come from the identity headers
// (node and client also from their query fallbacks); values the body supplied are kept; the command id
// is never taken from the request.
template <class Meta>
void SetRequestMeta(Meta& meta, const httpx::Request& req) {
  meta.Origin = std::string(kNetworkOrigin);
  NormalizeRequestDeviceMeta(meta);
  if (meta.NodeDeviceID.empty()) {
    meta.NodeDeviceID = RequestNodeDeviceID(req);
    meta.DeviceID = meta.NodeDeviceID;
  }
  if (meta.ClientDeviceID.empty()) meta.ClientDeviceID = RequestClientDeviceID(req);
  if (meta.ActorEmployeeID.empty()) meta.ActorEmployeeID = req.Header("X-Actor-Employee-ID");
  if (meta.SessionID.empty()) meta.SessionID = req.Header("X-Session-ID");
  NormalizeRequestDeviceMeta(meta);
}

// The metadata of a route without a body command: nothing but the identity headers (and their query
// fallbacks), through SetRequestMeta.
shared::CommandMeta ReadMeta(const httpx::Request& req);

// The command of a write route: the decoded body (httpx::Decode) with its metadata filled from the
// request through SetRequestMeta. A body that did not decode has been answered with the error
// envelope, and there is no command.
template <class Cmd>
std::optional<Cmd> ReadCommand(httpx::ResponseWriter& w, const httpx::Request& req, Result<Cmd> decoded) {
  if (!decoded) {
    httpx::WriteError(w, decoded.error(), &req);
    return std::nullopt;
  }
  SetRequestMeta(static_cast<shared::CommandMeta&>(*decoded), req);
  return std::move(*decoded);
}

// Blank (after trimming) is 0; otherwise the untrimmed text must be a decimal integer (optional sign,
// within 64 bits) that is not negative, else "invalid domain operation: <name> must be a non-negative
// integer".
Result<std::int64_t> OptionalNonNegativeInt(std::string_view text, std::string_view name);
// The query values "limit" and then "offset" through OptionalNonNegativeInt. On the first failure the
// error envelope is written here and nothing is returned; the handler returns at once.
std::optional<std::pair<std::int64_t, std::int64_t>> ReadLimitOffset(httpx::ResponseWriter& w,
                                                                     const httpx::Request& req);
// The first value of the key, trimmed, read as a boolean ("1", "t", "T", "TRUE", "true", "True", "0",
// "f", "F", "FALSE", "false", "False"); anything else is the default.
bool QueryBoolDefault(const httpx::Request& req, std::string_view key, bool def);
// The text split at ",", each part trimmed and read as a decimal integer; parts that do not read are
// skipped.
std::vector<std::int64_t> QueryInts(std::string_view text);
// The text split at ",", each part trimmed, empty parts skipped.
std::vector<std::string> QueryStrings(std::string_view text);

// The query as the request log writes it: empty without keys; otherwise keys in byte order, values in
// query escaping, pairs joined by "&". A key whose lower-case form is "q", "query", "phone", "name" or
// "address" has the single value "[redacted]", as have the keys of credentials: "pin", "session_id",
// "session", "token", "password", "secret" and names ending in "_pin", "_token", "_password" or
// "_secret".
std::string RedactedRawQuery(const HeaderList& query);
// Query escaping: letters, digits, '-', '_', '.', '~' stay, a blank is '+', every other byte is %XX.
std::string QueryEscape(std::string_view text);

}  // namespace norva::posapi
