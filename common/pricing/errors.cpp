/*
 * Builds the calculator's errors so that text and kinds agree: one wraps a single kind, the other
 * puts two kinds under one message.
 */
#include "common/pricing/errors.h"

namespace norva::pricing {

Error InvalidInput(std::string_view detail) { return Wrap(kErrInvalidPricingInput, detail); }

Error DiscountExceedsTarget() {
  Error invalid(kErrInvalidPricingInput);
  Error exceeds(kErrDiscountExceedsAvailableBase);
  return Error::Wrapping(invalid.message() + ": " + exceeds.message() + ": discount cannot exceed target amount",
                         {invalid, exceeds});
}

}  // namespace norva::pricing
