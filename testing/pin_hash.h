#pragma once
// A stored PIN hash as the cloud writes it: "pin.pbkdf2.sha256:v1:<iterations>:<salt>:<key>", salt and
// key in unpadded base64. The default salt and small iteration count keep logins in tests fast.

#include <string>
#include <string_view>

namespace norva::testkit {

std::string TestPINHash(std::string_view pin, std::string_view salt = "salt-1234", int iterations = 1000);

}  // namespace norva::testkit
