#pragma once
// Document number templates: a prefix, the year, a zero-padded counter and so on rendered into a
// document number, and the period key a number block restarts on.
//
// Placeholders (exact, upper case; anything else in braces is ordinary text): {SEQ:N} the counter,
// zero-padded to at least N digits (N of 0: no padding, at most 18), {YYYY}, {YY}, {MM} the year and
// month in the given zone, {RESTAURANT} the restaurant id, {RID2} its second hyphen-separated part,
// {TYPE} the document type ("D" or "P").

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace date {
class time_zone;
}

namespace norva::numbering {

// Every failure of this package wraps this kind.
inline constexpr ErrorKind kErrInvalidNumberingTemplate{"invalid numbering template"};

// The widest counter: a signed 64-bit sequence value has at most 19 digits, so padding to more than
// 18 can never be needed to hold it and would only inflate the number.
inline constexpr int kMaxSequenceWidth = 18;

// The template is not blank and contains "{SEQ:".
Status ValidateTemplate(std::string_view tmpl);

// Exactly one well-formed {SEQ:N} counter, no wider than kMaxSequenceWidth.
Status SingleSequence(std::string_view tmpl);

// The second part of the trimmed id split at every hyphen; empty when it has no hyphen.
std::string RestaurantSegment(std::string_view restaurant_id);

struct Rendered {
  std::string Number;   // the document number
  std::string Counter;  // the first counter as rendered; empty when the template holds none
};

// Renders the template for a positive sequence value at the time in the zone (null: UTC).
Result<Rendered> Render(std::string_view tmpl, std::int64_t sequence, Time at, const date::time_zone* zone,
                        std::string_view restaurant_id, std::string_view document_type);

// The period a number block restarts on: "yearly" gives YYYY, "monthly" YYYY-MM, both of the time in
// the zone (null: UTC); any other policy gives the empty key (never restarts).
std::string PeriodBucket(std::string_view reset_policy, Time at, const date::time_zone* zone);

}  // namespace norva::numbering
