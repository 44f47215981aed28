#pragma once
// The canonical form of a delivery document (a command result, a delivery-order projection, a
// diagnostic) and its hash. The document is read as generic JSON: objects are written with their
// members sorted by the bytes of their keys, arrays in order, no white space; strings with a fixed set
// of escapes; numbers as the shortest decimal text of the double they read as (plain from 1e-6 up to
// below 1e21, e-notation otherwise); true, false and null as themselves. The hash is the lower-case
// hexadecimal SHA-256 of that text, taken with the document's own hash member left out.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::exchange {

// The canonical text of the one JSON value of the text. At the top level of an object the member
// named omit_member (when not empty) is left out. A repeated key in any object, a number beyond the
// range of a double or text that is not exactly one JSON value is an error.
Result<std::string> CanonicalDocumentText(std::string_view document, std::string_view omit_member = {});

// The lower-case hexadecimal SHA-256 of CanonicalDocumentText(document, omit_member).
Result<std::string> CanonicalDocumentHash(std::string_view document, std::string_view omit_member);

// Appends the text as a JSON string with the canonical escapes; without escape_markup "<", ">", "&",
// U+2028 and U+2029 stay raw (the form of the provider fact hashes).
void AppendCanonicalString(std::string& out, std::string_view text, bool escape_markup = true);

// The decoded text of one JSON string value (white space around it allowed); an error for any other
// text.
Result<std::string> DecodeJSONString(std::string_view string_text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string DeliverySHA256Hex(std::string_view bytes);

}  // namespace norva::exchange
