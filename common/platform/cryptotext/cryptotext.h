#pragma once
// Byte texts of the signed release formats: standard base64 (RFC 4648, with padding), lower-case
// hexadecimal and SHA-256, on OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norva::cryptotext {

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64: padded to a multiple of four, no white space, no bits set beyond the
// last byte. Nothing for any other text.
std::optional<std::string> Base64Decode(std::string_view text);
// Base64Decode of a text that is also the one encoding of its bytes and decodes to at most max_bytes.
std::optional<std::string> CanonicalBase64(std::string_view text, std::size_t max_bytes);
// URL-safe base64 ("-" and "_" for "+" and "/") without padding, as the cursors carry it.
std::string Base64URLEncode(std::string_view bytes);
// Its strict reading: only the URL-safe alphabet, no padding; nothing for any other text.
std::optional<std::string> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string LowerHex(std::string_view bytes);
// The bytes of an even-length hexadecimal text (either case); nothing for any other text.
std::optional<std::string> DecodeHex(std::string_view text);
// Exactly n lower-case hexadecimal digits.
bool IsLowerHex(std::string_view text, std::size_t n);

// The 32-byte SHA-256 digest of the bytes, and its lower-case hexadecimal text.
std::string SHA256(std::string_view bytes);
std::string SHA256Hex(std::string_view bytes);

// A SHA-256 digest fed piece by piece.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view bytes);
  // The 32-byte digest; the stream is finished afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norva::cryptotext
