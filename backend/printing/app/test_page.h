#pragma once
// The built-in test page a test print prints: eleven receipt blocks, in Russian for a "cp866" printer
// (the code page trimmed and lower-cased) and in English for every other.

#include <string_view>
#include <vector>

#include "common/platform/receipt/ir/blocks.h"

namespace norva::printing::app {

std::vector<receipt::Block> TestPrintBlocks(std::string_view codepage);

}  // namespace norva::printing::app
