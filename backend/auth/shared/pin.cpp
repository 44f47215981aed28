#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "backend/auth/shared/permissions.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::auth {

namespace pin {

constexpr std::string_view kScheme = "pin.pbkdf2.sha256";
constexpr std::string_view kVersion = "v1";
constexpr std::string_view kPinInvalid = "manager override pin is invalid";
constexpr std::string_view kHashUnsupported = "manager override pin hash is unsupported";
constexpr std::string_view kHashInvalid = "manager override pin hash is invalid";

// Stored hashes come from outside; every login and approval derives one key per candidate employee,
// so the work one stored value can demand is bounded: the iteration count, and the key length (each
// further 32 bytes of key repeats every iteration once more).
constexpr std::int64_t kMaxIterations = 10'000'000;
constexpr std::size_t kMaxKeyBytes = 64;

// Standard base64 alphabet without padding; a '=' or any other character is refused.
std::optional<std::vector<unsigned char>> DecodeRawBase64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64DigitValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace pin

Status VerifyPIN(std::string_view stored_hash, std::string_view pin_text) {
  using domainerror::kErrForbidden;
  std::string_view stored = TrimUnicodeSpace(stored_hash);
  std::string_view code = TrimUnicodeSpace(pin_text);
  if (stored.empty() || code.empty()) return Fail(kErrForbidden, pin::kPinInvalid);

  std::vector<std::string_view> parts = Split(stored, ':');
  if (parts.size() != 5 || parts[0] != pin::kScheme || parts[1] != pin::kVersion) {
    return Fail(kErrForbidden, pin::kHashUnsupported);
  }
  std::optional<std::int64_t> iterations = ParseInt64(parts[2]);
  if (!iterations || *iterations <= 0 || *iterations > pin::kMaxIterations) {
    return Fail(kErrForbidden, pin::kHashInvalid);
  }
  auto salt = pin::DecodeRawBase64(parts[3]);
  auto key = pin::DecodeRawBase64(parts[4]);
  if (!salt || !key || salt->empty() || key->empty() || key->size() > pin::kMaxKeyBytes) {
    return Fail(kErrForbidden, pin::kHashInvalid);
  }

  std::vector<unsigned char> derived(key->size());
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt->data(), static_cast<int>(salt->size()),
                        static_cast<int>(*iterations), EVP_sha256(), static_cast<int>(derived.size()),
                        derived.data()) != 1) {
    return Fail(Error::New("pbkdf2 key derivation failed"));
  }
  if (CRYPTO_memcmp(derived.data(), key->data(), derived.size()) != 0) {
    return Fail(kErrForbidden, pin::kPinInvalid);
  }
  return Ok();
}

}  // namespace norva::auth
