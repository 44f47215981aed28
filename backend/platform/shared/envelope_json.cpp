/*
 * Parses raw JSON text into an ordered value, reporting bad input as an error, and hashes bytes to
 * lowercase hex.
 */
#include "backend/platform/shared/envelope_json.h"

#include <openssl/evp.h>

namespace norva::shared {

Result<json::OrderedJson> ParseRawJSON(const RawJSON& raw) {
  // Empty text is not valid JSON for the parser, so it is mapped to null first.
  if (raw.Text.empty()) return json::OrderedJson(nullptr);
  json::OrderedJson value = json::OrderedJson::parse(raw.Text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("json: payload is not one valid JSON value"));
  return value;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3a becomes "3a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace norva::shared
