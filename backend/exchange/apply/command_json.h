#pragma once
// The JSON form of a master-data command: the body of the local push routes and the payload of a
// cloud package. Decoding is strict: an unknown key, a wrong type or trailing data is refused.

#include <string_view>

#include "backend/exchange/inbound/command.h"
#include "common/platform/base/result.h"

namespace norva::exchange::apply {

// The command of a JSON object. Employees take their stored PIN hash from "pin_hash".
Result<inbound::ApplyMasterDataCommand> DecodeApplyMasterDataCommand(std::string_view json);

// The payload of a command pushed on a local route: the body's record members, without the command
// metadata and the package header (the members that are not record lists), in canonical JSON
// ("json-c14n-v1"). A pushed package states the SHA-256 of these bytes as "payload_sha256" and their
// length as "payload_size_bytes".
Result<std::string> PushedPackagePayload(std::string_view body);

// A pushed command that names a package (a non-blank "package_id") passes the checks a package of
// the sync exchange passes: its stated size and payload SHA-256 are those of its payload, and its
// canonical hash is the state hash of the records it carries (hashes compared without regard to
// letter case). The payload becomes the command's, so the application's own hash check agrees. A
// command without a package id is left as it is.
Status VerifyPushedPackage(std::string_view body, inbound::ApplyMasterDataCommand& cmd);

}  // namespace norva::exchange::apply
