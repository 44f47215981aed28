#pragma once
// The calculator's two sentinel error kinds. Every validation and arithmetic failure of the
// calculator wraps kErrInvalidPricingInput; a discount larger than the amount it applies to also
// wraps kErrDiscountExceedsAvailableBase. Callers test them with Is() through any wrapping.

#include <string_view>

#include "common/platform/base/error.h"

namespace norva::pricing {

inline constexpr ErrorKind kErrInvalidPricingInput{"invalid pricing input"};
inline constexpr ErrorKind kErrDiscountExceedsAvailableBase{"discount exceeds available base"};

// "invalid pricing input: <detail>".
Error InvalidInput(std::string_view detail);
// "invalid pricing input: discount exceeds available base: discount cannot exceed target amount",
// matching both kinds.
Error DiscountExceedsTarget();

}  // namespace norva::pricing
