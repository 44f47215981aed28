/*
 * Pins the exact bytes of the canonical form, the hashes taken from it and the plain record
 * encoding, so a change in a single output byte shows up as a failure. The tests of accepted
 * values are tables of input and wanted text that go through ExpectCanonical; the tests of refused
 * input compare the whole error message, which makes the wording part of what callers may rely on.
 * The hash tests compare with fixed digests, and the last two check that the record encoding keeps
 * raw what the canonical form escapes. The tests share no state and may run in any order.
 */
#include "common/syncjson/syncjson.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/platform/json/record.h"
#include "common/syncjson/normalized.h"

namespace norva::syncjson::syncjson_test {

// One row of a table; the name is printed when the row fails. The texts are std::string so that a
// row can be computed, as the 1 followed by thirty zeros is.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// ASSERT_TRUE returns from this helper alone, so a refused input is reported before the result is
// dereferenced and the caller's loop still goes on to the next row.
void ExpectCanonical(const Case& c) {
  auto got = Canonical(c.input);
  ASSERT_TRUE(got) << c.name << ": " << got.error().message();
  EXPECT_EQ(*got, c.want) << c.name;
}

// The rows cover each way the decimal point can move. For example -12.340e1 has the digits 12340
// and a power of ten of 1 - 3 = -2; dropping the trailing zero leaves 1234 and -1, which is
// -123.4. The rows with long digit strings would fail if a number ever passed through a double or
// a 64-bit integer.
TEST(Canonical, Numbers) {
  const std::string thirty_zeros(30, '0');
  const Case cases[] = {
      {"1.0", "1.0", "1"},
      {"1", "1", "1"},
      {"1e0", "1e0", "1"},
      {"10e-1", "10e-1", "1"},
      {"0.1", "0.1", "0.1"},
      {"100", "100", "100"},
      {"minus zero", "-0", "0"},
      {"minus zero point zero", "-0.0", "0"},
      {"zero with a huge exponent", "0e999999999", "0"},
      {"trailing fraction zero", "1.50", "1.5"},
      {"positive exponent", "1e3", "1000"},
      {"capital exponent with sign", "1E+2", "100"},
      {"fraction with negative exponent", "2.50e-3", "0.0025"},
      {"negative with exponent", "-12.340e1", "-123.4"},
      {"negative fraction", "-0.05", "-0.05"},
      {"exponent moves into the fraction", "12345e-2", "123.45"},
      {"1e30", "1e30", "1" + thirty_zeros},
      {"beyond 64 bits stays exact", "123456789012345678901234567890.5", "123456789012345678901234567890.5"},
      {"beyond double precision", "0.10000000000000000000000000001", "0.10000000000000000000000000001"},
      {"inside an array", "[1.0,2e1,-0]", "[1,20,0]"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

// The bound applies to the exponent less the number of fraction digits, not to the exponent as
// written. That is why 1.5e1000000 counts as 999,999 and gives 15 followed by 999,999 zeros,
// 1,000,001 characters in all.
TEST(Canonical, NumbersAtTheExponentBound) {
  // A power of ten up to one million in magnitude is expanded in full; beyond it the number is refused.
  auto small = Canonical("5e-1000000");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 1000001u + 1);  // "0." and 999,999 zeros and the 5
  EXPECT_EQ(small->substr(0, 4), "0.00");
  EXPECT_EQ(small->back(), '5');
  auto big = Canonical("1.5e1000000");  // 15 * 10^999999
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1000001u);

  // The message quotes the number's own literal, even when it stands inside an array. The last
  // exponent does not fit in 64 bits and must end in the same error as one just past the bound.
  const std::pair<const char*, const char*> refused[] = {
      {"1e1000001", "invalid JSON number \"1e1000001\""},
      {"[1,-2e-1000001]", "invalid JSON number \"-2e-1000001\""},
      {"1e99999999999999999999", "invalid JSON number \"1e99999999999999999999\""},
  };
  for (const auto& [input, message] : refused) {
    auto got = Canonical(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message(), message);
  }
}

// Keys compare as unsigned bytes, so B (0x42) precedes a (0x61), and é, whose first UTF-8 byte is
// 0xC3, comes after the ASCII letters.
TEST(Canonical, ObjectsAndWhiteSpace) {
  const Case cases[] = {
      {"members sorted, nested too", R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {"byte order of keys", R"({"b":0,"B":0,"é":0,"a":0})", R"({"B":0,"a":0,"b":0,"é":0})"},
      {"later duplicate wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"arrays keep their order", R"([3,1,2,{"z":1,"y":2}])", R"([3,1,2,{"y":2,"z":1}])"},
      {"white space dropped", " {\n\t\"a\" : [ 1 , true , null , false ] \r\n} ", R"({"a":[1,true,null,false]})"},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {"scalar document", R"("x")", R"("x")"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

// A string that misses the strict date-time form in one detail must come out unchanged, not
// refused: with ten fraction digits even the trailing zero stays. An offset is subtracted, so
// 01:15 at -05:30 becomes 06:45.
TEST(Canonical, Times) {
  const Case cases[] = {
      {"offset becomes Z, fraction trimmed", R"("2024-03-01T10:00:00.500+03:00")", R"("2024-03-01T07:00:00.5Z")"},
      {"zero fraction dropped", R"("2024-03-01T07:00:00.000Z")", R"("2024-03-01T07:00:00Z")"},
      {"nine digits kept", R"("2024-03-01T07:00:00.123456789Z")", R"("2024-03-01T07:00:00.123456789Z")"},
      {"negative offset", R"("2024-03-01T01:15:00-05:30")", R"("2024-03-01T06:45:00Z")"},
      {"across midnight into a leap day", R"("2024-03-01T00:30:00+01:00")", R"("2024-02-29T23:30:00Z")"},
      {"across the new year", R"("2025-12-31T22:00:00-03:00")", R"("2026-01-01T01:00:00Z")"},
      {"date alone", R"("2024-03-01")", R"("2024-03-01")"},
      {"no zone", R"("2024-03-01T07:00:00")", R"("2024-03-01T07:00:00")"},
      {"lower-case t", R"("2024-03-01t07:00:00Z")", R"("2024-03-01t07:00:00Z")"},
      {"lower-case z", R"("2024-03-01T07:00:00z")", R"("2024-03-01T07:00:00z")"},
      {"day out of range", R"("2024-02-30T07:00:00Z")", R"("2024-02-30T07:00:00Z")"},
      {"hour 24", R"("2024-03-01T24:00:00Z")", R"("2024-03-01T24:00:00Z")"},
      {"second 60", R"("2024-03-01T07:00:60Z")", R"("2024-03-01T07:00:60Z")"},
      {"ten fraction digits", R"("2024-03-01T07:00:00.1234567890Z")", R"("2024-03-01T07:00:00.1234567890Z")"},
      {"empty fraction", R"("2024-03-01T07:00:00.Z")", R"("2024-03-01T07:00:00.Z")"},
      {"offset without colon", R"("2024-03-01T07:00:00+0300")", R"("2024-03-01T07:00:00+0300")"},
      {"blank around it", R"(" 2024-03-01T07:00:00Z")", R"(" 2024-03-01T07:00:00Z")"},
      {"keys are never rewritten", R"({"2024-03-01T10:00:00+03:00":"2024-03-01T10:00:00+03:00"})",
       R"({"2024-03-01T10:00:00+03:00":"2024-03-01T07:00:00Z"})"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

// Replacement goes byte by byte: 0xFF and a 0xC3 without its second byte give two U+FFFD, not one.
// A high surrogate followed by an escape that is no low surrogate is replaced alone, and the
// following escape still yields its A. The wanted text there is split into two literals because
// C++ would otherwise read the A as a further digit of the hex escape.
TEST(Canonical, Strings) {
  const Case cases[] = {
      {"html characters escaped", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"short escapes", R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {"other controls in lower-case hex", R"("\u0001\u001F")", R"("\u0001\u001f")"},
      {"solidus escape resolved", R"("a\/b")", R"("a/b")"},
      {"escaped letters resolved", R"("\u0041\u00e9")", "\"A\xC3\xA9\""},
      {"DEL stays raw", R"("\u007f")", "\"\x7f\""},
      {"line separators escaped", "\"\xE2\x80\xA8\\u2029\"", R"("\u2028\u2029")"},
      {"other E2 characters raw", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {"high surrogate before another escape", R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {"lone low surrogate", R"("\udc00")", "\"\xEF\xBF\xBD\""},
      {"invalid bytes become U+FFFD each", "\"a\xFF\xC3\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"invalid bytes in keys too", "{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

// Text after the first value gets one of two messages: "multiple JSON values" when it could begin
// another value, "after top-level value" when it could not. So 01 is reported as the value 0
// followed by a second value.
TEST(Canonical, RefusesWhatIsNotOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":1} {"b":2})", "multiple JSON values"},
      {"1 2", "multiple JSON values"},
      {R"("a""b")", "multiple JSON values"},
      {R"({"a":1}])", "invalid character ']' after top-level value"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({a:1})", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "multiple JSON values"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character byte 0x0a in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\"abc", "unexpected end of JSON input"},
  };
  for (const auto& [input, message] : cases) {
    auto got = Canonical(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message(), message) << input;
  }
}

// The brackets here are never closed, so getting the depth error instead of "unexpected end" shows
// that the reader stops at its limit and does not descend through the whole input first.
TEST(Canonical, DeepNestingIsRefusedNotACrash) {
  auto deep = Canonical(std::string(200000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  // The limit is inclusive: 1000 nested arrays are read, 1001 are refused.
  auto limit = Canonical(std::string(1000, '[') + std::string(1000, ']'));
  ASSERT_TRUE(limit);
  auto beyond = Canonical(std::string(1001, '[') + std::string(1001, ']'));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "exceeded max depth");
  // StateHash must keep the same limit for a value buried inside a row and pass the reader's
  // message on.
  auto objects = StateHash(R"({"s":[{"layout":)" + std::string(2000, '[') + std::string(2000, ']') + "}]}");
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message(), "exceeded max depth");
}

// The two digests react to different changes: spacing inside the text and the notation 2.0 count
// for PayloadHash, while CanonicalHash depends on the canonical text alone.
TEST(Hashes, TrimsTheInputAndHashesBothForms) {
  const std::string text = "{ \"b\" : 1 , \"a\" : 2.0 }";
  auto plain = Hashes(text);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->PayloadHash, "3955fa2e7e4ff54c3eaa67cdc40a3f49840135305cf4ba485969a72747399798");
  // The SHA-256 of {"a":2,"b":1}.
  EXPECT_EQ(plain->CanonicalHash, "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772");
  EXPECT_EQ(plain->Length, text.size());

  // The padding is a no-break space (two bytes in UTF-8), a blank and a newline, hence the 4 bytes
  // taken off Length. Trimming therefore goes beyond the four white space characters of JSON.
  const std::string padded = "\xC2\xA0 " + text + "\n";
  auto trimmed = Hashes(padded);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->PayloadHash, plain->PayloadHash);
  EXPECT_EQ(trimmed->CanonicalHash, plain->CanonicalHash);
  EXPECT_EQ(trimmed->Length, padded.size() - 4);

  auto with_newline = Hashes(text + "\n");
  ASSERT_TRUE(with_newline);
  EXPECT_EQ(with_newline->PayloadHash, plain->PayloadHash);
  EXPECT_EQ(with_newline->Length, text.size());

  auto empty_object = Hashes("{}");
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(empty_object->CanonicalHash, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  auto twice = Hashes("{} {}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "multiple JSON values");
  // Input of nothing but white space is an error, not the hash of an empty text.
  EXPECT_FALSE(Hashes(" \n"));
}

struct Note {
  std::string Text;
  std::map<std::string, int> Counts;
  int Seq = 0;
};
// The order of this list is the order of the output: text, counts, seq. The canonical form would
// sort the names and put counts first.
NORVA_JSON_RECORD(Note, (Text, "text"), (Counts, "counts"), (Seq, "seq"));

// Text holds the line separator twice, once as the real character and once spelled out as a
// backslash and u2028. The first must come out raw; the second is ordinary text whose backslash is
// doubled.
TEST(EncodeNormalized, KeepsHtmlAndLineSeparatorsRaw) {
  Note note{.Text = "a<b & \xE2\x80\xA8 \\u2028", .Counts = {{"z", 1}, {"a", 2}}, .Seq = 3};
  auto got = EncodeNormalized(note);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"text\":\"a<b & \xE2\x80\xA8 \\\\u2028\",\"counts\":{\"a\":2,\"z\":1},\"seq\":3}");
  // The same text through the canonical form is escaped.
  EXPECT_EQ(*Canonical(R"("a<b")"), R"("a\u003cb")");
}

// What decides is whether the backslash before the u is itself escaped. In three backslashes and
// u2028 the first two form an escaped backslash and the third starts a real escape, so the
// separator is restored; after two backslashes nothing is. A digit behind the four hex digits
// stays as text, and a lone backslash at the end of the input comes back unchanged.
TEST(EncodeNormalized, RestoresOnlyRealLineSeparatorEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\u2028")", "\"\xE2\x80\xA8\""},
      {R"("\u2029x")", "\"\xE2\x80\xA9x\""},
      {R"("\\u2028")", R"("\\u2028")"},
      {R"("\\\u2028")", "\"\\\\\xE2\x80\xA8\""},
      {R"("\n\u20281")", "\"\\n\xE2\x80\xA8" "1\""},
      {R"("\u2027")", R"("\u2027")"},
      {"\\", "\\"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(RestoreLineSeparators(input), want) << input;
}

}  // namespace norva::syncjson::syncjson_test
