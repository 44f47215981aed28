#pragma once
// The display label of an order guest: trimmed of Unicode white space, at most 200 code points, free
// of control characters.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::order::app {

inline constexpr std::size_t kMaxGuestLabelCodePoints = 200;

// The trimmed label; the empty label is valid. Each byte of an invalid UTF-8 sequence counts as one
// code point (and passes the control check). Refusals: "invalid domain operation: display_label is too
// long", "invalid domain operation: display_label contains control characters" (a code point below
// 32, or 127; 128 to 159 pass).
Result<std::string> NormalizeGuestLabel(std::string_view label);

}  // namespace norva::order::app
