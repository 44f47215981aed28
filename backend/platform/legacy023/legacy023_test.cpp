#include "backend/platform/legacy023/legacy023.h"

#include <gtest/gtest.h>

namespace norva::legacy023::legacy023_test {

TEST(SQLTokensTest, ComparesAsTheSchemaCheckNeeds) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t (a INT)", "create   table T(\n a int )", true},
      {"CREATE TABLE t(a INT) -- note\n", "CREATE TABLE t(a INT)", true},
      {"CREATE /* c */ TABLE t(a)", "CREATE TABLE t(a)", true},
      {"CREATE TABLE \"Tab\"(a)", "CREATE TABLE tab(a)", true},
      {"CREATE TABLE [tab](`a`)", "CREATE TABLE tab(a)", true},
      {"CREATE TABLE t(a CHECK (a IN ('x')))", "CREATE TABLE t(a CHECK (a IN ('X')))", false},
      {"CREATE TABLE t(a DEFAULT 'it''s')", "CREATE TABLE t(a DEFAULT 'it''s')", true},
      {"CREATE TABLE t(a DEFAULT 'a b')", "CREATE TABLE t(a DEFAULT 'a  b')", false},
      {"CREATE TABLE t(a)\r\n", "CREATE TABLE t(a)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlTokens(c.a) == sqlTokens(c.b), c.equal) << c.a << " | " << c.b;
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a) /* open").empty());
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a DEFAULT 'open").empty());
  EXPECT_EQ(sqlTokens("a -- to the end"), std::vector<std::string>{"a"});
  EXPECT_EQ(sqlTokens("x\"\"y\"\"z"), (std::vector<std::string>{"x", "", "y", "", "z"}));
  EXPECT_EQ(sqlTokens("'A''b' [Q]"), (std::vector<std::string>{"'A''b'", "q"}));
}

}  // namespace norva::legacy023::legacy023_test
