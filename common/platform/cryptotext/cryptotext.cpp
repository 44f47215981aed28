/*
 * Turns bytes into base64 and hexadecimal text and back, and hashes them with SHA-256 through
 * OpenSSL. The readers answer malformed text with nullopt, not with an exception or a partial
 * result. Both base64 forms share one codec: the URL functions change alphabet and padding around
 * Base64Encode and Base64Decode, and CanonicalBase64 encodes again what it decoded to compare.
 * SHA256 runs a SHA256Stream through one Update and one Finish, and SHA256Hex hands that digest to
 * LowerHex.
 */
#include "common/platform/cryptotext/cryptotext.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/platform/base/strings.h"

namespace norva::cryptotext {

namespace cryptotext_internal {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace cryptotext_internal

std::string Base64Encode(std::string_view bytes) {
  using cryptotext_internal::kAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop a signed char of 0x80 or above from sign-extending over its
    // neighbours' bits. "abc" gives v = 0x616263, cut into 24, 22, 9 and 35, which reads "YWJj".
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over. "ab" gives 0x616200, so digits 24, 22 and 8 and then one "=";
  // the unused low bits stay zero, as Base64Decode demands.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group. Its value of 0 keeps n well
      // defined for the leftover-bit checks below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      v[k] = Base64DigitValue(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    out.push_back(char((n >> 16) & 0xFF));
    if (pad == 2) {
      // Only the top byte is output, so the other bits must be zero: "YQ==" gives n = 0x610000 and
      // passes, "YR==" gives 0x611000 and is refused. Otherwise both would decode to "a".
      if ((n & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(char((n >> 8) & 0xFF));
    if (pad == 1) {
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(char(n & 0xFF));
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // One leftover digit carries six bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    // Tested before the swap, so a standard-alphabet or padded text is not accepted as a second
    // spelling.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Three digits get one "=", two get two; the outer % 4 makes a full group get none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return Base64Decode(standard);
}

std::optional<std::string> CanonicalBase64(std::string_view text, std::size_t max_bytes) {
  // Refuses an overlong text before decoding it. The bound is rounded up to whole groups:
  // max_bytes 4 allows 8 digits, which can hold 6 bytes, so the decoded size is checked again
  // below.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  std::optional<std::string> bytes = Base64Decode(text);
  if (!bytes || bytes->size() > max_bytes || Base64Encode(*bytes) != text) return std::nullopt;
  return bytes;
}

std::string LowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out.push_back(cryptotext_internal::kHex[std::uint8_t(c) >> 4]);
    out.push_back(cryptotext_internal::kHex[std::uint8_t(c) & 15]);
  }
  return out;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = cryptotext_internal::HexDigit(text[i]);
    const int lo = cryptotext_internal::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

bool IsLowerHex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Defined here so that the header needs no OpenSSL type; the destructor is in this file too,
// because unique_ptr must see the complete State to delete it.
struct SHA256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: digest context unavailable");
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(state_->ctx); }

void SHA256Stream::Update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Call it once and last: after EVP_DigestFinal_ex the context takes no more data until it is
// initialised again, which only the constructor does. The result is raw bytes and may contain
// zeros.
std::string SHA256Stream::Finish() {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string SHA256(std::string_view bytes) {
  SHA256Stream stream;
  stream.Update(bytes);
  return stream.Finish();
}

std::string SHA256Hex(std::string_view bytes) { return LowerHex(SHA256(bytes)); }

}  // namespace norva::cryptotext
