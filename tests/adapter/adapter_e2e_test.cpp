// The real adapter program against a stub back-end written in Python (its own framing and JSON code),
// with a FIFO printer, a fake sysfs entry and fake CUPS tools.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/build_paths.h"

namespace norva::adapter::adapter_e2e_test {

TEST(AdapterEndToEnd, StubBackendDrivesTheRealProgram) {
  norva::testing::TempDir work;
  const std::string& source = norva::testing::SourceDir();
  const std::string cmd = "/usr/bin/python3 '" + source + "/tests/adapter/stub_backend.py' '" +
                          norva::testing::BuildProgram("norva-edge-adapter-windows") + "' '" + work.path().string() +
                          "' '" + source + "/tests/adapter/fake-cups'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace norva::adapter::adapter_e2e_test
