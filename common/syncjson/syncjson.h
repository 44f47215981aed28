#pragma once
// Canonical JSON ("json-c14n-v1") and the hashes built on it, so the edge node and the cloud get the
// same SHA-256 for the same content whatever the member order, number notation, time zone or white
// space of the text they hold.
//
// The canonical form: object members sorted by the bytes of their keys (a later duplicate key wins);
// numbers as exact decimals in plain notation (1.50 -> 1.5, 1e3 -> 1000, -0 -> 0); strings that are
// RFC 3339 date-times with a zone rewritten as the same instant in UTC with "Z" and trimmed fractional
// seconds; '<', '>', '&', U+2028 and U+2029 escaped; no white space. EncodeNormalized, the plain
// encoding of records, lives in common/syncjson/normalized.h.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::syncjson {

// The version label stored with every verified master-data acknowledgement.
inline constexpr std::string_view kCanonicalVersion = "json-c14n-v1";

// The canonical form of exactly one JSON value (arrays keep their order).
Result<std::string> Canonical(std::string_view data);

// Appends the canonical form of a JSON string value whose decoded text (valid UTF-8) is `text`, as
// Canonical writes it: an RFC 3339 date-time with a zone rewritten as the instant in UTC. For writers
// that build canonical text straight from records instead of from JSON text.
void AppendCanonicalString(std::string_view text, std::string& out);

struct PayloadHashes {
  std::string PayloadHash;    // SHA-256 of the input trimmed of white space, lower-case hex
  std::string CanonicalHash;  // SHA-256 of the canonical form of the trimmed input, lower-case hex
  std::size_t Length = 0;     // bytes of the trimmed input
};

// The hashes of a cloud package payload; an error when it is not one valid JSON value.
Result<PayloadHashes> Hashes(std::string_view data);

// The state hash (64 lower-case hex characters) of a master-data projection: an object of streams,
// each an array of row objects, reduced to the members that make up state, every array sorted by
// canonical text so row order does not matter.
Result<std::string> StateHash(std::string_view projection);

}  // namespace norva::syncjson
