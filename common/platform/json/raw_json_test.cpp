#include "common/platform/json/raw_json.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/json/codec.h"
#include "common/platform/json/strict_json.h"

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

// A frozen menu is one map of thousands of items in ascending id order: it is in dump form as it stands
// and taken without a parse. Wide objects in any other order, or with a name repeated, go the parse and
// dump way; the bytes are those of parse and dump either way.
TEST(DumpedText, KeepsAMapOfThousandsOfSortedNamesAsItStands) {
  auto items = [](int count, auto name_of) {
    std::string text = "{\"items\":{";
    for (int i = 0; i < count; ++i) {
      const std::string name = name_of(i);
      text += (i ? ",\"" : "\"") + name + "\":{\"id\":\"" + name + "\"}";
    }
    return text + "}}";
  };
  auto ascending = [](int i) { return "mi-" + std::to_string(100000 + i); };
  auto descending = [](int i) { return "mi-" + std::to_string(200000 - i); };
  const std::string sorted = items(5000, ascending);
  struct Case {
    std::string name;
    std::string text;
    bool dump_form;
    bool folded = false;  // a repeated name: the reader keeps the last one, so the text is written again
  } cases[] = {
      {"sorted names, thousands of them", sorted, true},
      {"sorted names, one repeated at the end", sorted.substr(0, sorted.size() - 2) + ",\"mi-100007\":{}}}", false, true},
      {"sorted names, the last one again", sorted.substr(0, sorted.size() - 2) + ",\"mi-104999\":{}}}", false, true},
      {"descending names past 64", items(65, descending), false},
      {"descending names, 64 of them", items(64, descending), true},
      {"sorted, then a repeat of the first within 64", R"({"a":1,"b":2,"c":3,"a":4})", false, true},
      {"sorted, then a new smaller name within 64", R"({"b":1,"c":2,"a":3})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDumpForm(c.text), c.dump_form);
    Result<std::string> dumped = DumpedText(c.text);
    ASSERT_TRUE(dumped.has_value());
    EXPECT_EQ(*dumped, Dump(OrderedJson::parse(c.text)));
    EXPECT_EQ(*dumped != c.text, c.folded);
  }
}

// n levels of arrays around a value: the innermost value lies at level n.
std::string Nested(int n, std::string_view inner) {
  return std::string(static_cast<std::size_t>(n), '[') + std::string(inner) + std::string(static_cast<std::size_t>(n), ']');
}

TEST(StrictParse, RefusesWhatOrdinaryDecodingWouldTake) {
  const StrictLimits limits{.MaxBytes = 80, .MaxDepth = 32};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"repeated key at the top", R"({"a":1,"a":1})", false},
      {"repeated key at depth 5", R"({"a":{"b":{"c":{"d":{"e":{"k":1,"k":2}}}}}})", false},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", true},
      {"keys equal once decoded", R"({"a":1,"\u0061":2})", false},
      {"value at level 32", Nested(32, "1"), true},
      {"value at level 33", Nested(33, "1"), false},
      {"empty text", "", false},
      {"80 bytes", "[" + std::string(77, ' ') + "1]", true},
      {"81 bytes", "[" + std::string(78, ' ') + "1]", false},
      {"invalid UTF-8 outside a string", "[1] \xff", false},
      {"a second value", "{} {}", false},
      {"white space after the value", "{} \n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrictParse(c.text, limits).has_value(), c.ok) << c.name;
  }
}

TEST(StrictParse, KeepsNumbersAsWrittenAndMembersInOrder) {
  auto v = StrictParse(R"( {"z":1.50,"a":-0,"big":123456789012345678901234567890} )", {.MaxBytes = 1024});
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->Members.size(), 3u);
  EXPECT_EQ(v->Members[0].Key, "z");
  EXPECT_EQ(v->Find("z")->Text, "1.50");
  EXPECT_EQ(v->Find("a")->Text, "-0");
  EXPECT_EQ(v->Find("big")->Text, "123456789012345678901234567890");
  EXPECT_EQ(v->Raw, R"({"z":1.50,"a":-0,"big":123456789012345678901234567890})");
}

TEST(StrictParse, LargeObjectsFindRepeatsToo) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  std::string repeated = text + "\"k3\":0}";
  text += "\"last\":0}";
  EXPECT_TRUE(StrictParse(text, {.MaxBytes = 4096}));
  EXPECT_FALSE(StrictParse(repeated, {.MaxBytes = 4096}));
}

}  // namespace norva::json::raw_json_test

namespace norva::json::raw_json_test {

// The check of a raw text reads containers without recursion; it accepts exactly what the writing
// scanner (which recurses) accepts, and only the nesting bound given limits how deep a text may go.
TEST(RawArrayElements, ChecksContainersAsTheCompactingScannerDoes) {
  const std::string texts[] = {
      R"({"a":[1,{"b":[]},{}],"c":{"d":{"e":null}}})", R"([[],[[]],{"a":[{}]}])", R"({"a" : [ 1 , 2 ] })",
      "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]", "[", "[[", "{\"a\":[}", "[}",
      "{\"a\":1]", "[\"x\\q\"]", "[tru]", R"({"a":[1,{"b":[2,]}]})", "{,}", "[{\"a\":1},]",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const bool want = CompactJSON(t).has_value();
    EXPECT_EQ(RawArrayElements("[" + t + "]").has_value(), want);
    EXPECT_EQ(RawObjectMembers("{\"k\":" + t + "}").has_value(), want);
  }
  // The usual bound: 128 levels in all, the outer array included.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(RawArrayElements("[" + nested(127) + "]"));
  EXPECT_FALSE(RawArrayElements("[" + nested(128) + "]"));
  // A bound of the caller's: a deep element is taken as it is written, the one beside it too.
  const std::string deep = std::string(5000, '[') + "{\"x\":1}" + std::string(5000, ']');
  const std::string array = "[" + deep + ", 7]";
  auto elements = RawArrayElements(array, 1 << 20);
  ASSERT_TRUE(elements) << elements.error().message();
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[0], deep);
  EXPECT_EQ((*elements)[1], "7");
  const std::string object = "{\"a\":" + deep + ",\"b\":\"t\"}";
  auto members = RawObjectMembers(object, 1 << 20);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(RawMemberValue(*members, "b"), "\"t\"");
  EXPECT_FALSE(RawArrayElements("[" + deep + "]", 5000));
  EXPECT_FALSE(RawArrayElements("[" + deep.substr(0, deep.size() - 1) + "]", 1 << 20));
  // Each element is read again under the usual bound.
  EXPECT_FALSE(RawArrayElements(deep));
}

}  // namespace norva::json::raw_json_test
