#pragma once
// JSON text of the link's bodies, shared with the back-end (common/adapterlink/envelope.h). Decoding
// takes the keys a body's record defines and ignores every other key; a wrong type, text that is not
// one JSON object, or an empty text fails.

#include "adapter/protocol/payloads.h"
#include "common/adapterlink/envelope.h"

namespace norva::adapter::protocol {

using adapterlink::DecodeBody;
using adapterlink::EncodeBody;

}  // namespace norva::adapter::protocol
