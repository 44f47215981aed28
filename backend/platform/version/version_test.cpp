/*
 * Runs Resolve with the variable unset, empty, blank and padded, and compares the text it returns.
 */
#include "backend/platform/version/version.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace norva::version::version_test {

TEST(Version, EnvironmentValueTrimmedElseBuiltIn) {
  constexpr const char* kName = "NORVA_VERSION_TEST_VALUE";
  std::optional<std::string> old;
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  if (const char* v = std::getenv(kName)) old = v;

  struct Case {
    std::optional<std::string> env;
    const char* want;
  } cases[] = {
      {std::nullopt, "0.2.33"},
      {"", "0.2.33"},
      {" \t ", "0.2.33"},
      {" 1.4.0-rc1\n", "1.4.0-rc1"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv(kName, c.env->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(Resolve(kName), c.want) << c.env.value_or("(unset)");
  }

  // A failed EXPECT_EQ does not end the test, so the earlier value is put back even then.
  if (old) {
    ::setenv(kName, old->c_str(), 1);
  } else {
    ::unsetenv(kName);
  }
}

}  // namespace norva::version::version_test
