/*
 * Pins the text and hashes that the delivery canonical writer gives for JSON documents. The tests
 * feed short texts to CanonicalDocumentText, CanonicalDocumentHash, DecodeJSONString and
 * AppendCanonicalString and compare the results byte for byte. Two forms are covered: the default
 * document form, and kProviderFactForm, which is narrower about numbers and rewrites times. One
 * test ties string writing to syncjson::Canonical, so a change to either escaper shows up here.
 */
#include "common/syncjson/delivery_canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/syncjson/syncjson.h"

namespace norva::syncjson::delivery::delivery_canonical_test {

// Numbers go through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// comes out as 9007199254740992. Plain digits are expected up to 100000000000000000000, and an
// exponent from 1e+21 upward or at 1e-7 downward.
TEST(CanonicalDocument, WritesEachValueInItsOneForm) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : { "d" : [ ] , "c" : { } } } )", R"({"a":{"c":{},"d":[]},"b":1})"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"-0", "-0"},
      {"0.1", "0.1"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"-1.5e-10", "-1.5e-10"},
      {"12345.678", "12345.678"},
      {"1e21", "1e+21"},
      {"999999999999999999999", "1e+21"},
      // python3 -c 'print(repr(float("123456789012345678901234")))' gives 1.2345678901234569e+23.
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"9007199254740993", "9007199254740992"},
      {"100000000000000000000", "100000000000000000000"},
      {R"("\u0001\b\f\n\r\t\"\\\/")", R"("\u0001\b\f\n\r\t\"\\/")"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u00e9\u20ac")", "\"\xC3\xA9\xE2\x82\xAC\""},
      {R"("\u001F")", R"("\u001f")"},
      {"[true,false,null]", "[true,false,null]"},
      // Keys sort by their bytes: upper case before lower case, a prefix first.
      {R"({"b":1,"B":2,"ab":3,"a":4})", R"({"B":2,"a":4,"ab":3,"b":1})"},
  };
  for (const Case& c : cases) {
    auto got = CanonicalDocumentText(c.in);
    // Stops the test before the next line would read a value from a failed result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalDocument, RefusesWhatIsNotOneValue) {
  // A repeated key is refused at the top level and in a nested object, whereas the reader behind
  // syncjson::Canonical keeps the last one. 1e400 is well-formed JSON but lies beyond the range of
  // a double.
  for (std::string_view bad : {R"({"a":1,"a":1})", R"({"x":{"a":1,"a":2}})", "1e400", "{} {}", "", R"({"a":})"}) {
    EXPECT_FALSE(CanonicalDocumentText(bad)) << bad;
  }
}

TEST(DecodeJSONString, DecodesOneStringOnly) {
  EXPECT_EQ(*DecodeJSONString(R"( "a\"b\u00e9\n" )"), "a\"b\xc3\xa9\n");
  EXPECT_EQ(*DecodeJSONString(R"("")"), "");
  // The text "a":1,"b" begins and ends with a quote, so looking only at the outer bytes would
  // wrongly take it for one string.
  for (std::string_view bad : {"1", "null", R"("a" "b")", R"("a":1,"b")", R"("a)", ""}) {
    EXPECT_FALSE(DecodeJSONString(bad)) << bad;
  }
}

TEST(CanonicalDocument, LeavesOutOnlyTheTopLevelHashMember) {
  EXPECT_EQ(*CanonicalDocumentText(R"({"h":"x","n":{"h":"y"}})", "h"), R"({"n":{"h":"y"}})");
}

// Reckoned outside the code, with:
//   python3 -c 'import hashlib; t="{\"a\":[1.5,\"\\u003c\\u2028\",1e+21,1e-7,100],\"b\":null}";
//               print(hashlib.sha256(t.encode()).hexdigest())'
//   python3 -c 'import hashlib; print(hashlib.sha256(b"{}").hexdigest())'
TEST(CanonicalDocument, HashesAgreeWithValuesReckonedByHand) {
  // Every part needs rewriting: the keys are out of order, 1.50 becomes 1.5, 0.0000001 becomes
  // 1e-7, 1e2 becomes 100, and the raw < and U+2028 become escapes.
  const std::string doc = "{ \"b\": null, \"a\": [1.50, \"<\xE2\x80\xA8\", 1e21, 0.0000001, 1e2], \"own\": \"x\" }";
  EXPECT_EQ(*CanonicalDocumentHash(doc, "own"), "66340b618b9aca179541e44c0005d187fff5a3fd7e6ad3de49722b7bce155c2e");
  // Leaving out the only member still leaves an object, so this is the hash of the two bytes {}.
  EXPECT_EQ(*CanonicalDocumentHash(R"({"own":"x"})", "own"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// The two canonical forms write strings with one escaper: a string without a time reads the same in
// both, and a byte that begins no UTF-8 sequence is written as \ufffd.
TEST(CanonicalDocument, WritesStringsAsTheSyncCanonicalFormDoes) {
  // U+2027 stands next to the two separators to show that only U+2028 and U+2029 are escaped.
  for (std::string_view text : {R"("plain")", R"("\u0000\u001f\u007f\b\f\n\r\t\"\\\/")", R"("<a href=\"x\">&amp;</a>")",
                                "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\"", R"("\u00e9\u20ac\ud83d\ude00")",
                                R"({"<k>":"v&","\u2028":[1]})"}) {
    EXPECT_EQ(*CanonicalDocumentText(text), *syncjson::Canonical(text)) << text;
  }
  struct Case {
    std::string_view text;
    bool escape_markup;
    std::string_view want;
  };
  // Each bad byte gets its own replacement, so the cut-off sequence E2 80 gives two. The first
  // literal is split because the hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"a\xFF" "b", true, R"("a\ufffdb")"},
      {"\xE2\x80", true, R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no UTF-8
      {"\xC0\xAF", false, R"("\ufffd\ufffd")"},             // nor an overlong form
      {"<&>\xE2\x80\xA8", false, "\"<&>\xE2\x80\xA8\""},
      {"<&>\xE2\x80\xA8", true, R"("\u003c\u0026\u003e\u2028")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCanonicalString(out, c.text, c.escape_markup);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(CanonicalDocument, TheProviderFactFormTakesIntegersAndTimesAndLeavesMarkupRaw) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Numbers are judged by value and not by spelling: 12.50e1 is 125 and passes, and every zero, -0
  // included, becomes 0. Both ends of the signed 64-bit range are accepted.
  const Case cases[] = {
      {R"({"b":1e2,"a":"x<y","<":100.0})", R"({"<":100,"a":"x<y","b":100})"},
      {"[-0, 0e5, 0.0, 12.50e1, -9223372036854775808, 9223372036854775807, 1E+3]",
       "[0,0,0,125,-9223372036854775808,9223372036854775807,1000]"},
      {R"({"occurred_at":"2026-12-16T13:00:00.500+03:00"})", R"({"occurred_at":"2026-12-16T10:00:00.5Z"})"},
      // A time member's array holds times; an object below it is read by its own member names.
      {R"({"ready_at":["2026-12-16T10:00:00+01:00"],"valid_until":{"x":"soon"}})",
       R"({"ready_at":["2026-12-16T09:00:00Z"],"valid_until":{"x":"soon"}})"},
      {R"({"note":"2026-12-16T13:00:00+03:00","source_observed_at":null})",
       R"({"note":"2026-12-16T13:00:00+03:00","source_observed_at":null})"},
      {"\"\xE2\x80\xA8\"", "\"\xE2\x80\xA8\""},
  };
  for (const Case& c : cases) {
    auto got = CanonicalDocumentText(c.in, {}, kProviderFactForm);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The two 19-digit numbers lie one step outside the signed 64-bit range. 0e1001 is refused
  // although it is zero, while 0e5 passes above.
  for (std::string_view bad : {"7.5", "1e-1", "9223372036854775808", "-9223372036854775809", "1e30",
                               "0.000000000000000000000000000001e30",  // names 1, but is longer than 32 bytes
                               "0e1001", R"({"valid_until":"tomorrow"})", R"({"ready_at":[1,"x"]})",
                               R"({"a":1,"a":1})", "{} 1", ""}) {
    EXPECT_FALSE(CanonicalDocumentText(bad, {}, kProviderFactForm)) << bad;
  }
}

// The delivery documents' own form rewrites no time and refuses no number in range.
TEST(CanonicalDocument, TheDocumentFormLeavesTimesAsWritten) {
  // kProviderFactForm would refuse the 7.5 and turn the time into UTC; here both stay, and only
  // the member order changes.
  EXPECT_EQ(*CanonicalDocumentText(R"({"ready_at":"2026-12-16T13:00:00+03:00","n":7.5})"),
            R"({"n":7.5,"ready_at":"2026-12-16T13:00:00+03:00"})");
  EXPECT_EQ(*CanonicalDocumentText(R"({"ready_at":"10:00"})"), R"({"ready_at":"10:00"})");
}

}  // namespace norva::syncjson::delivery::delivery_canonical_test
