#include "common/platform/json/raw_json.h"

#include <gtest/gtest.h>

namespace norva::json::raw_json_test {

TEST(CompactJSON, RemovesOnlyInsignificantWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {" { \"a\" : [ 1 , 2.5e-3 , true , null ] , \"b\" : \"x y\\n\" } ", R"({"a":[1,2.5e-3,true,null],"b":"x y\n"})"},
      {"\"\\u00e9 \\ud83d\\ude00\"", "\"\\u00e9 \\ud83d\\ude00\""},
      {"-0", "-0"},
      {"{}", "{}"},
      {"", ""},
      {"{", ""},
      {"{\"a\":1}{}", ""},
      {"{\"a\":1,}", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"\"tab\there\"", ""},
      {"\"bad \\x escape\"", ""},
      {"\"\xff\"", ""},
      {"nul", ""},
      {std::string(129, '[') + std::string(129, ']'), ""},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
  };
  for (const Case& c : cases) {
    auto got = CompactJSON(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RawObjectMembers, KeepsEachValueAsWritten) {
  const std::string text = R"( {"a" : { "x" : 1 }, "b\u0021":[1, 2] ,"a":"last", "n": 1.50 } )";
  auto members = RawObjectMembers(text);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].Key, "a");
  EXPECT_EQ((*members)[0].Value, R"({ "x" : 1 })");
  EXPECT_EQ((*members)[1].Key, "b!");
  EXPECT_EQ((*members)[1].Value, "[1, 2]");
  EXPECT_EQ((*members)[3].Value, "1.50");
  EXPECT_EQ(RawMemberValue(*members, "a"), "\"last\"");
  EXPECT_EQ(RawMemberValue(*members, "missing"), "");
  EXPECT_EQ(RawObjectMembers("{}")->size(), 0u);
  EXPECT_FALSE(RawObjectMembers("[1]"));
  EXPECT_FALSE(RawObjectMembers("{\"a\":}"));

  auto elements = RawArrayElements(R"([ {"k": [ 1 ]} , "s" ,3 ])");
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[0], R"({"k": [ 1 ]})");
  EXPECT_EQ((*elements)[1], "\"s\"");
  EXPECT_EQ((*elements)[2], "3");
  EXPECT_EQ(RawArrayElements("[]")->size(), 0u);
  EXPECT_FALSE(RawArrayElements("{}"));
}

}  // namespace norva::json::raw_json_test
