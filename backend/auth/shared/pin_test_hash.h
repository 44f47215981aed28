#pragma once
// For tests: a stored PIN hash as the cloud writes it ("pin.pbkdf2.sha256:v1:<iterations>:<salt>:<key>",
// unpadded base64), by default at a small iteration count so logins in tests stay fast; a test that
// needs each check to take a while asks for more.

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace norva::auth {

inline std::string TestPINHash(std::string_view pin, int iterations = 1000) {
  const std::string salt = "salt-1234";  // "c2FsdC0xMjM0" in base64
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof key, key);
  std::string b64(4 * ((sizeof key + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), key, sizeof key);
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "pin.pbkdf2.sha256:v1:" + std::to_string(iterations) + ":c2FsdC0xMjM0:" + b64;
}

}  // namespace norva::auth
