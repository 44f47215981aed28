/*
 * Pins the exact results of the shared text helpers on small literal inputs, mainly at the edges:
 * empty text, a needle longer than its haystack, characters that need escaping.
 */
#include "common/platform/base/strings.h"

#include <gtest/gtest.h>

namespace norva {
namespace strings_test {

TEST(Strings, QuoteEscapesLikeGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ftp", "\"ftp\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"Привет", "\"Привет\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, ContainsFoldAndTrim) {
  EXPECT_TRUE(ContainsFold("domain invariant violation: ACTIVE PRECHECK exists", "active precheck"));
  EXPECT_FALSE(ContainsFold("short", "longer needle"));
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(TrimRight("http://a///", '/'), "http://a");
  EXPECT_EQ(Split("3.51.3", '.').size(), 3u);
  // Splitting gives one piece more than there are separators, so empty text is one empty piece,
  // not none.
  EXPECT_EQ(Split("", '.').size(), 1u);
}

TEST(Strings, ParseInt64) {
  EXPECT_EQ(ParseInt64("25"), 25);
  EXPECT_EQ(ParseInt64("-5"), -5);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_FALSE(ParseInt64("12abc"));
  EXPECT_FALSE(ParseInt64(""));
  EXPECT_FALSE(ParseInt64("+-1"));
  // Twenty nines exceed the signed 64-bit maximum 9223372036854775807; the text must be refused,
  // neither clamped nor wrapped.
  EXPECT_FALSE(ParseInt64("99999999999999999999"));
  EXPECT_FALSE(ParseInt64(" 1"));
}

}  // namespace strings_test
}  // namespace norva
