/*
 * Checks PIN verification against hashes derived on the spot and against one fixed vector. The
 * helpers derive a key with OpenSSL, encode salt and key as unpadded base64 and join them into the
 * five-part stored text. Tests then either verify that text as it is or swap a single part through
 * Build, so that one defect at a time decides the result. Refusals are compared by error kind and
 * by full message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "backend/auth/shared/permissions.h"
#include "backend/platform/domainerror/domainerror.h"

namespace norva::auth::pin_test {

using domainerror::kErrForbidden;

// EVP_EncodeBlock writes padded output plus a closing NUL, hence the extra byte in the buffer, and
// returns the length without that NUL. For the 11-byte salt below the buffer has 17 bytes, 16
// characters are written, and dropping one '=' leaves 15.
std::string RawBase64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Uses EXPECT because ASSERT can only be used in a function that returns void.
std::vector<unsigned char> Derive(std::string_view pin, const std::vector<unsigned char>& salt, int iterations,
                                  std::size_t length) {
  std::vector<unsigned char> key(length);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                              iterations, EVP_sha256(), static_cast<int>(length), key.data()),
            1);
  return key;
}

// A stored hash of the PIN as the cloud writes it, at a small iteration count.
struct StoredHash {
  // Eleven bytes are not a multiple of three, so the encoded salt ends in a partial group and
  // exercises decoding without padding.
  std::vector<unsigned char> salt{0x5a, 0x01, 0xfe, 0x33, 0x80, 0x12, 0x07, 0xc4, 0x99, 0x10, 0x42};
  int iterations = 1000;
  // Initialised from salt, so it must stay declared after it; both are ready before the
  // constructor body runs.
  std::string salt_text = RawBase64(salt);
  std::string key_text;
  std::string text;

  explicit StoredHash(std::string_view pin, std::size_t key_length = 32) {
    key_text = RawBase64(Derive(pin, salt, iterations, key_length));
    text = Build(std::to_string(iterations), salt_text, key_text);
  }
  static std::string Build(std::string_view iterations, std::string_view salt, std::string_view key) {
    return "pin.pbkdf2.sha256:v1:" + std::string(iterations) + ":" + std::string(salt) + ":" + std::string(key);
  }
};

// Full messages as the caller sees them: the text of the wrapped kErrForbidden comes first, then
// the specific reason.
constexpr std::string_view kPinInvalid = "forbidden: manager override pin is invalid";
constexpr std::string_view kUnsupported = "forbidden: manager override pin hash is unsupported";
constexpr std::string_view kInvalid = "forbidden: manager override pin hash is invalid";

TEST(VerifyPIN, MatchesTheDerivedKey) {
  StoredHash stored("4821");
  EXPECT_TRUE(VerifyPIN(stored.text, "4821"));
  EXPECT_TRUE(VerifyPIN(" \t" + stored.text + "\n", "  4821 \t"));
  // A no-break space in front and an ideographic space behind are both trimmed.
  EXPECT_TRUE(VerifyPIN(stored.text, "\u00a04821\u3000")) << "white space as Unicode defines it";
  // An explicit plus sign still parses as 1000, so the same key is derived.
  EXPECT_TRUE(VerifyPIN(StoredHash::Build("+1000", stored.salt_text, stored.key_text), "4821"));

  // The derived length follows the stored key.
  StoredHash short_key("4821", 16);
  EXPECT_TRUE(VerifyPIN(short_key.text, "4821"));
  StoredHash long_key("4821", 64);
  EXPECT_TRUE(VerifyPIN(long_key.text, "4821"));
}

TEST(VerifyPIN, AcceptsAPublishedPbkdf2Vector) {
  // PBKDF2-HMAC-SHA-256 of "passwd" with salt "salt", one iteration, 64 bytes (RFC 7914).
  const std::string stored =
      "pin.pbkdf2.sha256:v1:1:c2FsdA:"
      "VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLxJypzM8Xm2RZkWZLOdd+8xfHG4RbHjC9UJESBB06GXgw";
  // The other hashes here come from the same OpenSSL call that VerifyPIN makes, so only this fixed
  // value checks the digest and parameters independently.
  EXPECT_TRUE(VerifyPIN(stored, "passwd"));
  EXPECT_FALSE(VerifyPIN(stored, "passwe"));
}

TEST(VerifyPIN, RefusesWithTheThreeTexts) {
  StoredHash stored("4821");
  const std::string& s = stored.salt_text;
  const std::string& k = stored.key_text;
  struct Case {
    std::string name;
    std::string hash;
    std::string pin;
    std::string_view want;
  };
  // A blank PIN or hash is refused before the hash is split, so it reports an invalid PIN and not
  // an unsupported hash. Scheme, version and part count come next, then the numbers and base64.
  // The bounds are tested one step outside: 10000001 iterations and a 65-byte key. The five
  // characters of "abcde" fail on length alone, since a remainder of one character cannot hold a
  // byte.
  const Case cases[] = {
      {"wrong pin of the same length", stored.text, "4822", kPinInvalid},
      {"wrong pin, other length", stored.text, "48210", kPinInvalid},
      {"inner blank is part of the pin", stored.text, "48 21", kPinInvalid},
      {"empty pin", stored.text, "", kPinInvalid},
      {"blank pin", stored.text, "  ", kPinInvalid},
      {"empty hash", "", "4821", kPinInvalid},
      {"blank hash", " \n", "4821", kPinInvalid},
      {"four parts", "pin.pbkdf2.sha256:v1:1000:" + s, "4821", kUnsupported},
      {"six parts", stored.text + ":extra", "4821", kUnsupported},
      {"other scheme", "pin.pbkdf2.sha512:v1:1000:" + s + ":" + k, "4821", kUnsupported},
      {"scheme in capitals", "PIN.PBKDF2.SHA256:v1:1000:" + s + ":" + k, "4821", kUnsupported},
      {"other version", "pin.pbkdf2.sha256:v2:1000:" + s + ":" + k, "4821", kUnsupported},
      {"iterations 0", StoredHash::Build("0", s, k), "4821", kInvalid},
      {"iterations -1", StoredHash::Build("-1", s, k), "4821", kInvalid},
      {"iterations abc", StoredHash::Build("abc", s, k), "4821", kInvalid},
      {"iterations empty", StoredHash::Build("", s, k), "4821", kInvalid},
      {"iterations beyond 64 bits", StoredHash::Build("99999999999999999999", s, k), "4821", kInvalid},
      {"iterations above the bound", StoredHash::Build("10000001", s, k), "4821", kInvalid},
      {"padded salt", StoredHash::Build("1000", s + "=", k), "4821", kInvalid},
      {"padded key", StoredHash::Build("1000", s, k + "="), "4821", kInvalid},
      {"url-safe alphabet", StoredHash::Build("1000", "ab-_", k), "4821", kInvalid},
      {"impossible base64 length", StoredHash::Build("1000", "abcde", k), "4821", kInvalid},
      {"empty salt", StoredHash::Build("1000", "", k), "4821", kInvalid},
      {"empty key", StoredHash::Build("1000", s, ""), "4821", kInvalid},
      {"key longer than 64 bytes", StoredHash("4821", 65).text, "4821", kInvalid},
  };
  for (const Case& c : cases) {
    auto status = VerifyPIN(c.hash, c.pin);
    // Stops here on an unexpected success, as the checks below read the error.
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(Is(status.error(), kErrForbidden)) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
  }
}

}  // namespace norva::auth::pin_test
