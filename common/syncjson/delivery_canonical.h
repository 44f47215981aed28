#pragma once
// The canonical form of a delivery document (a command result, a delivery-order projection, a
// diagnostic, a provider fact) and its hash. The document is read as generic JSON: objects are
// written with their members sorted by the bytes of their keys, arrays in order, no white space;
// strings with the escapes of the canonical writer (value.h); numbers as the shortest decimal text of
// the double they read as (plain from 1e-6 up to below 1e21, e-notation otherwise); true, false and
// null as themselves. The hash is the lower-case hexadecimal SHA-256 of that text, taken with the
// document's own hash member left out.
//
// It differs from Canonical (syncjson.h) on purpose: numbers are not exact decimals, times are not
// rewritten and a repeated key is an error, not the later member. The provider fact hashes differ
// again, by DocumentForm.

#include <span>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::syncjson::delivery {

// Where a form departs from that of the delivery documents.
struct DocumentForm {
  // '<', '>', '&', U+2028 and U+2029 as \u escapes; raw in the provider fact hashes.
  bool escape_markup = true;
  // Every number must name an integer within 64 bits (a literal of at most 32 bytes, an exponent of
  // at most 1000) and is written as that integer: 1e2 and 100.0 are 100, 7.5 is an error.
  bool integers_only = false;
  // A string that is the value of a member of one of these names, or an element of an array there,
  // is an RFC 3339 time written again as FormatRFC3339 writes it (in UTC); another string is an error.
  std::span<const std::string_view> time_members;
};

inline constexpr std::string_view kProviderFactTimeMembers[] = {"ready_at", "valid_until", "occurred_at",
                                                                "source_observed_at"};

// The form of the provider fact hashes (a fulfilment fact's payload and observation): markup raw,
// integers only, the times of kProviderFactTimeMembers in UTC.
inline constexpr DocumentForm kProviderFactForm{
    .escape_markup = false, .integers_only = true, .time_members = kProviderFactTimeMembers};

// The canonical text of the one JSON value of the text. At the top level of an object the member
// named omit_member (when not empty) is left out. A repeated key in any object (but the left-out
// member), a number beyond the range of a double, a value the form refuses or text that is not
// exactly one JSON value is an error.
Result<std::string> CanonicalDocumentText(std::string_view document, std::string_view omit_member = {},
                                          const DocumentForm& form = {});

// The lower-case hexadecimal SHA-256 of CanonicalDocumentText(document, omit_member, form).
Result<std::string> CanonicalDocumentHash(std::string_view document, std::string_view omit_member,
                                          const DocumentForm& form = {});

// Appends the text as a JSON string with the canonical escapes; without escape_markup "<", ">", "&",
// U+2028 and U+2029 stay raw (the form of the provider fact hashes).
void AppendCanonicalString(std::string& out, std::string_view text, bool escape_markup = true);

// The decoded text of one JSON string value (white space around it allowed); an error for any other
// text.
Result<std::string> DecodeJSONString(std::string_view string_text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string DeliverySHA256Hex(std::string_view bytes);

}  // namespace norva::syncjson::delivery
