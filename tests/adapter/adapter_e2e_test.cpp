// The real adapter program against a stub back-end written in Python (its own framing and JSON code),
// with a FIFO printer, a fake sysfs entry and fake CUPS tools.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace norva::adapter::adapter_e2e_test {

TEST(AdapterEndToEnd, StubBackendDrivesTheRealProgram) {
  norva::testing::TempDir work;
  const std::string cmd = std::string("/usr/bin/python3 '") + NORVA_SOURCE_DIR + "/tests/adapter/stub_backend.py' '" +
                          NORVA_ADAPTER_BIN + "' '" + work.path().string() + "' '" + NORVA_SOURCE_DIR +
                          "/tests/adapter/fake-cups'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace norva::adapter::adapter_e2e_test
