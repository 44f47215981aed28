#pragma once
// Equality of JSON texts as the provider-order changes compare prices, baskets and recipients: the
// amend executor, the payment executor and the basket changes prove with these that what a change is
// based on is what the order holds.

#include <string_view>

namespace norva::delivery::app {

// Whether two JSON texts hold the same value: each exactly one value, objects compared by member sets
// whatever their order, arrays in order, strings by content and numbers by their literal text (1 and
// 1.0 differ). Text that does not read, or an object that repeats a key, answers false.
bool equalProjectionJSON(std::string_view a, std::string_view b);

// Whether two JSON texts hold the same value (numbers by literal text).
bool sameAmendJSON(std::string_view a, std::string_view b);

// Whether two basket documents differ at most in their non-empty "lines".
bool sameBasketExceptLines(std::string_view base_basket, std::string_view candidate_basket);

}  // namespace norva::delivery::app
