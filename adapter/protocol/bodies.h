#pragma once
// JSON text of the link's bodies. Decoding takes the keys a body's record defines and ignores every
// other key; a wrong type, text that is not one JSON object, or an empty text fails.

#include <string>
#include <string_view>

#include "adapter/protocol/payloads.h"
#include "common/platform/base/result.h"

namespace norva::adapter::protocol {

#define NORVA_ADAPTER_BODY_(T)                 \
  std::string EncodeBody(const T& body);       \
  Status DecodeBody(std::string_view text, T& out);
NORVA_ADAPTER_BODY_(HelloPayload)
NORVA_ADAPTER_BODY_(HelloAckPayload)
NORVA_ADAPTER_BODY_(DiscoverRequestPayload)
NORVA_ADAPTER_BODY_(DiscoverResultPayload)
NORVA_ADAPTER_BODY_(QueueEnsurePayload)
NORVA_ADAPTER_BODY_(QueueEnsureResultPayload)
NORVA_ADAPTER_BODY_(QueueDeletePayload)
NORVA_ADAPTER_BODY_(QueueDeleteResultPayload)
NORVA_ADAPTER_BODY_(QueueUpdatePayload)
NORVA_ADAPTER_BODY_(QueueUpdateResultPayload)
NORVA_ADAPTER_BODY_(PrintSendPayload)
NORVA_ADAPTER_BODY_(PrintResultPayload)
NORVA_ADAPTER_BODY_(ErrorPayload)
#undef NORVA_ADAPTER_BODY_

}  // namespace norva::adapter::protocol
