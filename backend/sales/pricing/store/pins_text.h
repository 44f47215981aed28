#pragma once
// The stored text of pinned allocations, written and read straight as text: a discount or surcharge
// pinned to every line of a large order holds one pin per line, and every transfer writes and reads
// such lists again. WritePinsText is the member-by-member writer's text of the pins, exactly
// json::EncodeText(pins). ReadPinsText reads only that form (no white space, members in table order,
// texts of plain bytes, integers as the writer writes them); for any other text it answers nothing
// and the caller decodes it with the codec, so what a text reads as never depends on which of the two
// read it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pricing/types.h"

namespace norva::pricing::store {

std::string WritePinsText(const std::vector<PinnedAllocation>& pins);
std::optional<std::vector<PinnedAllocation>> ReadPinsText(std::string_view text);

}  // namespace norva::pricing::store
