#pragma once
// Whether the programs of this build trust the test trust that the signer of the tests signs with. A
// development build embeds the test trust it generates in the build tree; a release build embeds the
// release trust of NORVA_UPDATE_TRUST_DIR, refuses every frame the test signer writes and has no test
// trust folder at all. The tests that sign with the test trust skip themselves there, with that reason.

#include <fstream>
#include <string>

#include "common/platform/updatetrust/updatetrust.h"
#include "testing/updatesign/updatesign.h"

namespace norva::updatesign {

inline bool BuildTrustsTestTrust() {
  static const bool trusted = [] {
    std::ifstream in(BuildTrustDir() + "/command-key.hex");
    std::string hex;
    in >> hex;
    return !hex.empty() && hex == updatetrust::Builtin().CommandKeyHex && LoadTrust(BuildTrustDir()).has_value();
  }();
  return trusted;
}

}  // namespace norva::updatesign

// First statement of a test that signs with the test trust.
#define NORVA_SKIP_UNLESS_TEST_TRUST()                                                                      \
  if (!::norva::updatesign::BuildTrustsTestTrust())                                                       \
  GTEST_SKIP() << "this build embeds a release update trust; the test signs with the test trust of a "    \
                  "development build"
