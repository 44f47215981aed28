#pragma once
// JSON kept as its text: scanners that read a text as it stands, without building a tree.
//
// Two forms of a text are told apart here:
//   - compact: the text without its insignificant white space (CompactJSON), every token as written;
//   - dump form: the very bytes Dump writes for the value the text holds (IsDumpForm, DumpedText).
// A compact text is in dump form only when its numbers, escapes and member names are the writer's own.
//
// The event envelopes the exchange carries up and the parts of a cloud answer that are handed on byte
// for byte (package payloads, delivery commands and diagnostics) are read here: one scanner checks a
// text against the JSON grammar, writes it compact, and finds the raw text of an object's members and
// an array's elements.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::json {

// The deepest nesting of objects and arrays a raw text may have.
inline constexpr int kRawJSONMaxDepth = 128;

// The one JSON value of the text (white space around it allowed) compact; an error when the text is
// not exactly one JSON value (or strings are not valid UTF-8).
Result<std::string> CompactJSON(std::string_view text);

struct RawMember {
  std::string Key;         // decoded
  std::string_view Value;  // the member's value as written
};

// The members of a JSON object text, in the order written (a repeated key appears each time), and the
// elements of a JSON array text. The text is one value, white space around it allowed; an error when
// it is not valid JSON or not of the kind asked for.
Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text);
Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text);
// The same with the nesting the text may have given instead of kRawJSONMaxDepth: for a text that
// carries documents of its own, each of which its reader later reads under the usual bound. The check
// keeps its open containers on the heap, so a deep text costs memory in proportion, not stack.
Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text, int max_depth);
Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text, int max_depth);

// The raw value of the last member with the key, or empty when there is none.
std::string_view RawMemberValue(const std::vector<RawMember>& members, std::string_view key);

// Whether the text is one JSON value in dump form: no white space, no floating-point numbers, strings
// escaped as the writer escapes them, no repeated member names. Checked in one pass; false means "not
// known to be in dump form", never "invalid" (deep documents, and objects of more than 64 members whose
// names are not in ascending order, are not checked and answer false).
bool IsDumpForm(std::string_view text);

// The text Dump writes for the value the text holds (empty text: null), read with object members kept
// in their order: the text itself when it is in dump form. Text that is not exactly one JSON value is
// the error "json: payload is not one valid JSON value".
Result<std::string> DumpedText(std::string_view text);

// Reads at text[pos] an integer as the writer writes it: an optional minus, then 0 alone or digits
// without a leading zero, never "-0", within 64 bits, and not followed by a fraction or an exponent.
// Moves pos past it; false (pos unchanged) for any other text.
bool TakeWrittenInteger(std::string_view text, std::size_t& pos, std::int64_t& out);

}  // namespace norva::json
