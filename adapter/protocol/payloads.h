#pragma once
// The bodies of the link's messages: the records the back-end shares (common/adapterlink).

#include "common/adapterlink/payloads.h"

namespace norva::adapter::protocol {

using adapterlink::DiscoveredDevice;
using adapterlink::DiscoverRequestPayload;
using adapterlink::DiscoverResultPayload;
using adapterlink::ErrorPayload;
using adapterlink::HelloAckPayload;
using adapterlink::HelloPayload;
using adapterlink::PrintResultPayload;
using adapterlink::PrintSendPayload;
using adapterlink::QueueDeletePayload;
using adapterlink::QueueDeleteResultPayload;
using adapterlink::QueueEnsurePayload;
using adapterlink::QueueEnsureResultPayload;
using adapterlink::QueueUpdatePayload;
using adapterlink::QueueUpdateResultPayload;

}  // namespace norva::adapter::protocol
