/*
 * Stretches a PIN and salt into a 32-byte key with PBKDF2-HMAC-SHA256, then joins the iteration
 * count, salt and key into one colon-separated text.
 */
#include "testing/pin_hash.h"

#include <openssl/evp.h>

namespace norva::testkit {

namespace pin_hash {
std::string UnpaddedBase64(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
  // the extra byte: a 32-byte key needs 44 + 1, and 43 remain once its padding is cut.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}
}  // namespace pin_hash

std::string TestPINHash(std::string_view pin, std::string_view salt, int iterations) {
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key, key);
  return "pin.pbkdf2.sha256:v1:" + std::to_string(iterations) + ":" +
         pin_hash::UnpaddedBase64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + ":" +
         pin_hash::UnpaddedBase64(key, sizeof key);
}

}  // namespace norva::testkit
