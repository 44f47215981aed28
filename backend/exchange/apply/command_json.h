#pragma once
// The JSON form of a master-data command: the body of the local push routes and the payload of a
// cloud package. Decoding is strict: an unknown key, a wrong type or trailing data is refused.

#include <string_view>

#include "backend/exchange/inbound/command.h"
#include "common/platform/base/result.h"

namespace norva::exchange::apply {

// The command of a JSON object. Employees take their stored PIN hash from "pin_hash".
Result<inbound::ApplyMasterDataCommand> DecodeApplyMasterDataCommand(std::string_view json);

}  // namespace norva::exchange::apply
