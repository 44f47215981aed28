#include "common/platform/json/codec.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace norva::json::codec_test {

struct Address {
  std::string City;
  std::optional<std::string> Zip;
};
NORVA_JSON_RECORD(Address, (City, "city"), (Zip, "zip", kOmitEmpty));

struct Sample {
  std::string Name;
  std::int64_t Amount = 0;
  bool Active = false;
  std::optional<std::int32_t> Limit;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Details;
  Address Home;
  std::optional<std::string> Nullable;
};
NORVA_JSON_RECORD(Sample, (Name, "name"), (Amount, "amount_minor"), (Active, "active", kOmitEmpty),
                  (Limit, "limit", kOmitEmpty), (Tags, "tags", kOmitEmpty), (Details, "details", kOmitEmpty),
                  (Home, "home"), (Nullable, "nullable"));

TEST(RecordCodec, DecodesKnownMembers) {
  auto r = DecodeText<Sample>(
      R"({"name":"Борщ","amount_minor":-1250,"active":true,"limit":3,"tags":["a","b"],)"
      R"("details":{"k":"v"},"home":{"city":"Riga","zip":"LV-1010"},"nullable":null})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Name, "Борщ");
  EXPECT_EQ(r->Amount, -1250);
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->Limit, 3);
  EXPECT_EQ(r->Tags.size(), 2u);
  EXPECT_EQ(r->Details.at("k"), "v");
  EXPECT_EQ(r->Home.Zip, "LV-1010");
  EXPECT_FALSE(r->Nullable.has_value());
}

TEST(RecordCodec, RefusesWhatTheRecordDoesNotDefine) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name":"x","unknown":1})", "json: unknown field \"unknown\""},
      {R"({"home":{"city":"x","street":"y"}})", "json: unknown field \"home.street\""},
      {R"({"Name":"x"})", "json: unknown field \"Name\""},  // names match exactly
      {R"({"name":5})", "json: cannot unmarshal number into field \"name\" of type string"},
      {R"({"amount_minor":1.5})", "json: cannot unmarshal number into field \"amount_minor\" of type int"},
      {R"({"amount_minor":"7"})", "json: cannot unmarshal string into field \"amount_minor\" of type int"},
      {R"({"limit":3000000000})", "json: cannot unmarshal number into field \"limit\" of type int"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field \"tags\" of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Sample>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

TEST(RecordCodec, FirstValueOnlyAndMalformedInput) {
  auto trailing = DecodeText<Sample>(R"({"name":"x"} trailing text)");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->Name, "x");
  EXPECT_FALSE(DecodeText<Sample>("").has_value());
  // The reader's message never quotes the body: it may hold a PIN.
  auto malformed = DecodeText<Sample>(R"({"pin":"1234)");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message().find("1234"), std::string::npos) << malformed.error().message();
  EXPECT_FALSE(DecodeText<Sample>("{\"name\":").has_value());
  EXPECT_FALSE(ParseWhole(R"({"name":"x"} trailing)").has_value());
  EXPECT_TRUE(ParseWhole(" {\"name\":\"x\"} \n").has_value());
}

struct Stamped {
  Time At;
  std::optional<Time> Until;
};
NORVA_JSON_RECORD(Stamped, (At, "at"), (Until, "until", kOmitEmpty));

// A time member outside what the clock holds is a decoding error naming the text, never a wrapped value.
TEST(RecordCodec, TimeMembersOutsideTheSupportedYearsAreRefused) {
  const std::string range = "outside the supported range 1678-01-01T00:00:00Z to 2261-12-31T23:59:59.999999999Z";
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {R"({"at":"2424-05-01T09:00:00Z"})", "parsing time \"2424-05-01T09:00:00Z\": " + range},
      {R"({"at":"2026-01-01T00:00:00Z","until":"0001-01-01T00:00:00Z"})", "parsing time \"0001-01-01T00:00:00Z\": " + range},
      {R"({"at":"2026-01-01"})", "parsing time \"2026-01-01\": not RFC 3339"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText<Stamped>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
  auto ok = DecodeText<Stamped>(R"({"at":"2261-12-31T23:59:59.999999999Z","until":null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->At, kMaxParsedTime);
  EXPECT_EQ(EncodeText(*ok), R"({"at":"2261-12-31T23:59:59.999999999Z"})");
}

TEST(RecordCodec, EncodesInTableOrderWithOmitEmpty) {
  Sample s;
  s.Name = "<b>&";
  s.Amount = 0;
  s.Home.City = "Riga";
  EXPECT_EQ(EncodeText(s),
            R"({"name":"\u003cb\u003e\u0026","amount_minor":0,"home":{"city":"Riga"},"nullable":null})");
  s.Active = true;
  s.Limit = 0;  // present, so written even though zero
  s.Tags = {"t"};
  EXPECT_EQ(EncodeText(s, /*html_safe=*/false),
            R"({"name":"<b>&","amount_minor":0,"active":true,"limit":0,"tags":["t"],"home":{"city":"Riga"},"nullable":null})");
}

// ---- Limits ----------------------------------------------------------------------------------------

// depth levels of open, the innermost holding the value, each closed again.
std::string Nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view value = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += value;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Doubles come out with the fewest digits that read back as the same value, in the layout the JSON
// library uses for numbers; a double past the range is refused when read.
TEST(JsonNumbers, DoublesAreWrittenWithTheShortestDigits) {
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},           {2.5, "2.5"},          {0.755967, "0.755967"},  // the library: 0.7559669999999999
      {5.42923, "5.42923"},   {3.0, "3.0"},          {-0.0, "-0.0"},
      {0.0, "0.0"},           {100000.0, "100000.0"}, {1e14, "100000000000000.0"},
      {1e15, "1e+15"},        {1e21, "1e+21"},       {0.0001, "0.0001"},
      {1e-5, "1e-05"},        {-2.25e-7, "-2.25e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},     {37207960.384234, "37207960.384234"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(Dump(OrderedJson(value)), text) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
  // Inside documents too; members and escaping as the library writes them.
  OrderedJson doc = {{"b<", {1.5, 0.755967, "x&y", nullptr, true, 7}}, {"a", {{"q", 0.1}}}};
  EXPECT_EQ(Dump(doc), R"({"b\u003c":[1.5,0.755967,"x\u0026y",null,true,7],"a":{"q":0.1}})");
  EXPECT_EQ(Dump(Json::parse(R"({"z":[2.5],"y":"\u00e9"})"), false), "{\"y\":\"\u00e9\",\"z\":[2.5]}");
  EXPECT_EQ(Dump(OrderedJson(std::nan(""))), "null");
  // Texts that need escaping come out as the library escapes them, next to a double as without one.
  for (const std::string& text : {std::string("q\"\\\n\t\x01"), std::string("caf\xc3\xa9"), std::string("bad\xff!"),
                                 std::string("del\x7f")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Dump(OrderedJson{{text, text}, {"f", 2.5}}, false),
              "{" + Dump(OrderedJson(text), false) + ":" + Dump(OrderedJson(text), false) + ",\"f\":2.5}");
  }

  EXPECT_FALSE(ParseWhole(R"({"value":1e400})"));
  EXPECT_FALSE(ParseWhole("-1e400"));
}

TEST(JsonLimits, NestingDeeperThanTheLimitIsRefusedAtOnce) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxNestingDepth, "[", "]"), true},
      {Nested(kMaxNestingDepth + 1, "[", "]"), false},
      {Nested(kMaxNestingDepth, R"({"a":)", "}", "null"), true},
      {Nested(kMaxNestingDepth + 1, R"({"a":)", "}", "null"), false},
      {Nested(kMaxNestingDepth / 2, R"([{"a":)", "}]", "1"), true},
      {Nested(kMaxNestingDepth / 2, R"([{"a":)", "}]", "[1]"), false},
      {std::string(4u << 20, '['), false},  // refused at the limit, never read to its end
  };
  for (const Case& c : cases) {
    for (bool whole : {false, true}) {
      Result<Json> parsed = whole ? ParseWhole(c.text) : ParseFirstValue(c.text);
      EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 80);
      if (!c.ok && !parsed) {
        EXPECT_EQ(parsed.error().message(), "json: document nested deeper than 128 levels");
      }
    }
  }
  EXPECT_FALSE(DecodeText<std::vector<std::vector<std::string>>>(Nested(kMaxNestingDepth + 1, "[", "]")).has_value());
}

std::string Repeated(std::string_view item, std::size_t size) {
  std::string text = "[";
  while (text.size() + item.size() + 1 < size) {
    text += item;
    text += ',';
  }
  text += item;
  text += ']';
  return text;
}

TEST(JsonLimits, ATreeManyTimesTheTextIsRefusedWhileRealDocumentsDecode) {
  // Empty objects cost the most tree per byte of text.
  for (std::string_view item : {"{}", "[{}]", "{\"k\":{}}"}) {
    Result<Json> parsed = ParseFirstValue(Repeated(item, 4u << 20));
    ASSERT_FALSE(parsed.has_value()) << item;
    EXPECT_EQ(parsed.error().message(), "json: document too large to decode") << item;
  }
  // Documents of records, strings and numbers of the same size stay within the budget.
  const std::string record =
      R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","name":"Борщ","price_minor":35000,"active":true,"tags":["soup","hot"]})";
  for (std::string_view item : {std::string_view(record), std::string_view("0"), std::string_view("\"x\""),
                                std::string_view("{\"a\":1,\"b\":2}"), std::string_view("[]")}) {
    Result<Json> parsed = ParseFirstValue(Repeated(item, 4u << 20));
    EXPECT_TRUE(parsed.has_value()) << item << ": " << parsed.error().message();
  }
  EXPECT_TRUE(ParseFirstValue(Repeated("{}", 64u << 10)).has_value());  // small documents are never refused
}

// The peak memory of this process, in KiB.
long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Parses the text and ends the process: exit code 0 when the peak memory grew by less than the bound.
[[noreturn]] void ParseAndExitOnPeakGrowth(const std::string& text, long bound_kib) {
  const long before = PeakRSSKiB();
  Result<Json> parsed = ParseFirstValue(text);
  const long growth = PeakRSSKiB() - before;
  std::fprintf(stderr, "peak growth %ld KiB, parsed %d\n", growth, parsed.has_value() ? 1 : 0);
  std::_Exit(growth < bound_kib ? 0 : 1);
}

TEST(JsonLimits, HostileDocumentsCostLittleMemory) {
  // Each measure runs in a fresh process, so nothing else this binary did moves the peak.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string brackets(4u << 20, '[');
  EXPECT_EXIT(ParseAndExitOnPeakGrowth(brackets, 64 << 10), ::testing::ExitedWithCode(0), "peak growth");
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own bookkeeping grows with every small block
  // Refused at its budget (24 bytes of tree per byte of text), freed again.
  const std::string empties = Repeated("{}", 4u << 20);
  EXPECT_EXIT(ParseAndExitOnPeakGrowth(empties, 128 << 10), ::testing::ExitedWithCode(0), "peak growth");
#endif
}

// The direct string writer gives the bytes Dump gives, for plain text and for every kind of text it
// leaves to Dump.
TEST(AppendStringText, SameBytesAsDumpOfTheString) {
  const std::string cases[] = {"",
                               "plain text 0123 ~!@#$%^*()_+-=[]{}|;:',./?`",
                               "quote \" and backslash \\",
                               "<b>&amp;</b>",
                               "fish & chips",
                               "a > b",
                               "a < b",
                               std::string("nul \0 byte", 10),
                               "controls \x01\x08\t\n\x0b\x0c\r\x1f",
                               "del \x7f",
                               "Борщ и щи",
                               "line\u2028separator\u2029",
                               "emoji \xf0\x9f\x8d\xb2",
                               "invalid \xc3\x28 and \xff\xfe end",
                               "truncated \xe2\x82"};
  for (const std::string& text : cases) {
    for (const bool html_safe : {true, false}) {
      std::string out = "x";
      AppendStringText(out, text, html_safe);
      EXPECT_EQ(out, "x" + Dump(OrderedJson(text), html_safe)) << text << " html_safe=" << html_safe;
    }
  }
}

// Every byte at every place of texts shorter and longer than the eight bytes the plain-text check
// takes at a time: written as Dump writes it.
TEST(AppendStringText, EveryByteAtEveryPlace) {
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 17u, 23u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(c);
        for (const bool html_safe : {true, false}) {
          std::string out;
          AppendStringText(out, text, html_safe);
          ASSERT_EQ(out, Dump(OrderedJson(text), html_safe)) << "size " << size << " at " << at << " byte " << c;
        }
      }
    }
  }
}

// The eight-at-a-time text check and the byte predicate are one rule: a text is plain exactly when every
// byte is, and a plain byte is one Dump writes as it stands in both modes (DEL among them).
TEST(IsPlainStringText, EveryByteAtEveryPlaceAsThePredicate) {
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    if (IsPlainStringByte(static_cast<unsigned char>(c))) {
      for (const bool html_safe : {true, false}) EXPECT_EQ(Dump(OrderedJson(one), html_safe), "\"" + one + "\"") << c;
    }
    for (std::size_t size : {1u, 8u, 9u, 17u}) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(c);
        ASSERT_EQ(IsPlainStringText(text), IsPlainStringByte(static_cast<unsigned char>(c))) << size << " " << at << " " << c;
      }
    }
  }
  EXPECT_TRUE(IsPlainStringByte(0x7f));
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\x1f', '\x80'}) EXPECT_FALSE(IsPlainStringByte(c)) << int(c);
}

// The script-safe form: the codec's html-safe text with the line and paragraph separators escaped
// too, and invalid UTF-8 as U+FFFD; one golden text holds every rule at once.
struct ScriptSafeSample {
  std::string Text;
  OffsetTime At;
};
NORVA_JSON_RECORD(ScriptSafeSample, (Text, "text"), (At, "at"));

TEST(EncodeScriptSafeText, EscapesHtmlAndLineSeparatorsAndKeepsTheOffset) {
  const ScriptSafeSample sample{.Text = "<a&b>\xe2\x80\xa8x\xe2\x80\xa9 \xff \xe2\x82\xac",
                                .At = ParseOffsetTime("2024-05-03T22:30:00.500+03:00").value()};
  EXPECT_EQ(EncodeScriptSafeText(sample),
            "{\"text\":\"\\u003ca\\u0026b\\u003e\\u2028x\\u2029 \xef\xbf\xbd \xe2\x82\xac\","
            "\"at\":\"2024-05-03T22:30:00.5+03:00\"}");
  // Text without the separators comes back as the codec wrote it.
  EXPECT_EQ(EscapeLineSeparators("{\"a\":\"\xe2\x82\xac\xe2\x80\x94\"}"), "{\"a\":\"\xe2\x82\xac\xe2\x80\x94\"}");
  auto back = DecodeText<ScriptSafeSample>(EncodeScriptSafeText(sample));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->At, sample.At);
  EXPECT_EQ(back->Text, "<a&b>\xe2\x80\xa8x\xe2\x80\xa9 \xef\xbf\xbd \xe2\x82\xac");
}

}  // namespace norva::json::codec_test
