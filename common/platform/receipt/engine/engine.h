#pragma once
// The receipt template engine: a template and one document's data to the blocks the ESC/POS encoder
// prints. Render parses the template, keeps or drops the conditional sections, repeats the repeated
// ones once per list item and fills in every value expression in column texts, QR payloads and
// barcode data:
//
//   {{.key}}            the value's text (absent prints as nothing)
//   {{ .key | money }}  integer minor units formatted with the document's currency display profile
//                       ("currency_minor_unit_digits", "currency_symbol")
//
// Keys are looked up from the innermost repeated section's item out to the document; the first scope
// that holds the key gives its value, even an absent one. Filled-in values are never read as template
// syntax. Pure and synchronous; safe on any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/receipt/engine/value.h"
#include "common/platform/receipt/ir/blocks.h"

namespace norva::receipt::engine {

// The amount in the currency's minor units as printed: "-" for negatives, the whole part in groups of
// three digits separated by blanks, "," and the fraction padded to the digits (none for 0 digits),
// then a blank and the trimmed symbol when there is one. 123456, 2, "₽" gives "1 234,56 ₽"; -5, 2, ""
// gives "-0,05". A negative digit count counts as 0, one above 18 as 18; every amount has a text.
std::string FormatMoneyMinorWithProfile(std::int64_t amount_minor, int minor_unit_digits, std::string_view symbol);

// The rendered blocks for data already normalised (ValueOf); they hold no IfBlock and no EachBlock.
// A parse error comes back unchanged; the first render error ends rendering with no blocks.
Result<std::vector<Block>> RenderValue(std::string_view template_text, const Value& data);

// The rendered blocks for a document: a print context record (or any record with a field table), a
// map with text keys, or Data.
template <class T>
Result<std::vector<Block>> Render(std::string_view template_text, const T& data) {
  const Value value = ValueOf(data);
  return RenderValue(template_text, value);
}

}  // namespace norva::receipt::engine
