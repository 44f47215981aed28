/*
 * Runs a table of names and tokens through ValidateExternalPipeConfig and compares the exact error
 * text; an empty expected text means the configuration must pass.
 */
#include "backend/printing/adapterhost/external_pipe.h"

#include <gtest/gtest.h>

namespace norva::adapterhost::external_pipe_test {

TEST(ExternalPipeConfigTest, RulesInOrder) {
  // Rows that break two rules pin the order: a blank name with an empty token must report the
  // name. The token " t " passes because only an entirely blank one is refused.
  struct Case {
    std::string name, token, error;
  } cases[] = {
      {R"(\\.\pipe\norva-pos-edge-adapter-windows-printers-main)", "t", ""},
      {R"(\\.\pipe\A.b_c-9)", " t ", ""},
      {"   ", "", "adapterhost: external pipe name is required"},
      {R"( \\.\pipe\x)", "t", "adapterhost: invalid external pipe name"},
      {R"(\\.\pipe\x )", "t", "adapterhost: invalid external pipe name"},
      {"norva-adapter", "t", "adapterhost: invalid external pipe name"},
      {R"(\\.\pipe\)", "t", "adapterhost: external pipe name suffix is required"},
      {R"(\\.\pipe\a/b)", "t", "adapterhost: invalid external pipe name"},
      {"\\\\.\\pipe\\касса", "t", "adapterhost: invalid external pipe name"},
      {R"(\\.\pipe\ok)", "  ", "adapterhost: external pipe token is required"},
  };
  for (const auto& c : cases) {
    Status s = ValidateExternalPipeConfig({.PipeName = c.name, .Token = c.token});
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      // ASSERT ends the test before error() is read from a success, while a wrong message only
      // fails its row and the loop goes on.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace norva::adapterhost::external_pipe_test
