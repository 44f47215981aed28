/*
 * Pins the canonical text and its hash from three sides: tables of inputs with the exact text
 * wanted, digests worked out independently, and a second writer from the test fixtures that must
 * agree. The refusals are tested too, for whole documents and for single strings. A failure in the
 * digest test alone says little about the cause, while the table of forms shows which kind of
 * value changed.
 */
#include "backend/exchange/domain/delivery_canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "backend/exchange/testing/delivery_documents_fixture.h"

namespace norva::exchange::delivery_canonical_test {

namespace docs = delivery_documents;

TEST(CanonicalDocument, WritesEachValueInItsOneForm) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Several rows sit on a boundary. 0.000001 is the smallest plain magnitude and 1e-7 already
  // takes an exponent. 999999999999999999999 rounds to the double 1e21, so it leaves the plain
  // range. 9007199254740993 is 2^53 + 1, which no double holds, and reads as 9007199254740992.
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
    // Stops the test on an error, because the next line reads the result's value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CanonicalDocument, RefusesWhatIsNotOneValue) {
  // In order: a repeated key at the top, a repeated key in a nested object, a number too large for
  // a double, two values, no value, and a member without its value.
  for (std::string_view bad : {R"({"a":1,"a":1})", R"({"x":{"a":1,"a":2}})", "1e400", "{} {}", "", R"({"a":})"}) {
    EXPECT_FALSE(CanonicalDocumentText(bad)) << bad;
  }
}

TEST(DecodeJSONString, DecodesOneStringOnly) {
  EXPECT_EQ(*DecodeJSONString(R"( "a\"b\u00e9\n" )"), "a\"b\xc3\xa9\n");
  EXPECT_EQ(*DecodeJSONString(R"("")"), "");
  // The fourth and third entries begin and end with a quote yet are not one string; they guard
  // against a decoder that looks only at the ends of the text.
  for (std::string_view bad : {"1", "null", R"("a" "b")", R"("a":1,"b")", R"("a)", ""}) {
    EXPECT_FALSE(DecodeJSONString(bad)) << bad;
  }
}

TEST(CanonicalDocument, LeavesOutOnlyTheTopLevelHashMember) {
  // The inner "h" has to survive: only the outermost object loses the named member.
  EXPECT_EQ(*CanonicalDocumentText(R"({"h":"x","n":{"h":"y"}})", "h"), R"({"n":{"h":"y"}})");
}

// Reckoned outside the code, with:
//   python3 -c 'import hashlib; t="{\"a\":[1.5,\"\\u003c\\u2028\",1e+21,1e-7,100],\"b\":null}";
//               print(hashlib.sha256(t.encode()).hexdigest())'
//   python3 -c 'import hashlib; print(hashlib.sha256(b"{}").hexdigest())'
TEST(CanonicalDocument, HashesAgreeWithValuesReckonedByHand) {
  // Written far from canonical on purpose: keys out of order, extra spaces, 1.50 and 1e2 as
  // spellings of 1.5 and 100, a raw "<" and a raw U+2028. The hash matches only if each of these
  // is normalised and "own" is dropped.
  const std::string doc = "{ \"b\": null, \"a\": [1.50, \"<\xE2\x80\xA8\", 1e21, 0.0000001, 1e2], \"own\": \"x\" }";
  EXPECT_EQ(*CanonicalDocumentHash(doc, "own"), "66340b618b9aca179541e44c0005d187fff5a3fd7e6ad3de49722b7bce155c2e");
  // With its only member left out the object is still written, so the digest is that of "{}".
  EXPECT_EQ(*CanonicalDocumentHash(R"({"own":"x"})", "own"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // The test documents' own writer gives the same.
  EXPECT_EQ(docs::CanonicalHash(docs::Doc::parse(doc), "own"),
            "66340b618b9aca179541e44c0005d187fff5a3fd7e6ad3de49722b7bce155c2e");
}

// The back-end's encoder and the test documents' writer agree on documents of every value kind.
TEST(CanonicalDocument, AgreesWithTheTestDocumentsWriter) {
  const docs::Assignment a{docs::Id('r', 1), docs::Id('n', 1), 3};
  // The last sample gathers the hard cases: 5e-324 is the smallest positive double, and the string
  // holds a tab, a NUL, a quote and markup characters.
  const docs::Doc samples[] = {
      docs::CreateEnvelope(a, docs::Id('c', 1), docs::Id('o', 1)),
      docs::ResultDocument(a, docs::Id('c', 1), docs::Id('o', 1), 2),
      docs::Accepted(docs::ProjectionDocument(a, docs::Id('p', 1), docs::Id('o', 1), 1, docs::Id('c', 1)),
                     docs::Id('e', 1)),
      docs::Doc::parse(R"({"n":[0.1,1e-7,123456789.125,-2.5e+30,7,1e21,5e-324],"s":"\t\u0000\"<>&"})"),
  };
  for (const docs::Doc& d : samples) {
    const std::string text = docs::Text(d);
    // Both writers start from the same text: it is parsed afresh for the fixture's writer, so a
    // difference can come only from reading or writing that text.
    EXPECT_EQ(*CanonicalDocumentText(text), docs::CanonicalText(nlohmann::json::parse(text))) << text;
  }
}

}  // namespace norva::exchange::delivery_canonical_test
