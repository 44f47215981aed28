/*
 * Exercises template rendering, the two template checks and the period keys through tables of
 * cases. At and Zone turn the text in a case into the time and zone the functions take, with an
 * empty zone name standing for UTC. Expected failures are compared by full message and, for
 * templates, also by error kind. Several instants sit within an hour or so of a month or year
 * boundary, so a wrong offset changes the result.
 */
#include "common/numbering/numbering.h"

#include <limits>

#include <date/tz.h>
#include <gtest/gtest.h>

namespace norva::numbering::numbering_test {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A bad timestamp
// is reported and replaced by a default Time, so the failed result is not dereferenced.
Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// locate_zone throws for an unknown name, so these tests need a time zone database that holds the
// zones in the tables.
const date::time_zone* Zone(std::string_view name) {
  if (name.empty()) return nullptr;
  return date::locate_zone(name);
}

constexpr std::string_view kUUID = "0190a1b2-c3d4-7e8f-9a0b-1c2d3e4f5a6b";

// Shared by both Render tests. In the failure table, number holds the expected error message, and
// at, zone and counter are not read.
struct RenderCase {
  const char* name;
  std::string_view tmpl;
  std::int64_t sequence;
  std::string_view at;
  std::string_view zone;
  std::string_view restaurant;
  std::string_view type;
  std::string number;
  std::string counter;
};

TEST(Render, Numbers) {
  // 23:30 UTC on 31 March is 02:30 on 1 April in Moscow, hence 2604 against 2603 in UTC. Berlin at
  // 22:30 UTC is 00:30 the next day in summer time but 23:30 the same day in winter. In the last
  // case only the inner {SEQ:1} of the doubled braces is replaced, leaving {5}.
  const RenderCase cases[] = {
      {"year and padded counter", "D-{YYYY}-{SEQ:4}", 7, "2026-05-10T12:00:00Z", "", kUUID, "D", "D-2026-0007", "0007"},
      {"counter wider than N", "D-{YYYY}-{SEQ:4}", 123456, "2026-05-10T12:00:00Z", "", kUUID, "D", "D-2026-123456",
       "123456"},
      {"month in a zone three hours ahead", "{YY}{MM}-{SEQ:3}", 5, "2026-03-31T23:30:00Z", "Europe/Moscow", kUUID, "D",
       "2604-005", "005"},
      {"the same instant in UTC", "{YY}{MM}-{SEQ:3}", 5, "2026-03-31T23:30:00Z", "", kUUID, "D", "2603-005", "005"},
      {"summer time: two hours ahead", "{YYYY}{MM}-{SEQ:1}", 5, "2026-03-31T22:30:00Z", "Europe/Berlin", kUUID, "D",
       "202604-5", "5"},
      {"winter time: one hour ahead", "{YYYY}{MM}-{SEQ:1}", 5, "2026-01-31T22:30:00Z", "Europe/Berlin", kUUID, "D",
       "202601-5", "5"},
      {"zone behind UTC, previous year", "{YYYY}-{SEQ:1}", 5, "2026-01-01T04:30:00Z", "America/New_York", kUUID, "D",
       "2025-5", "5"},
      {"restaurant segment of a UUID", "{RID2}/{SEQ:2}", 5, "2026-05-10T12:00:00Z", "", kUUID, "D", "c3d4/05", "05"},
      {"restaurant without hyphen", "{RID2}/{SEQ:2}", 5, "2026-05-10T12:00:00Z", "", "resto", "D", "/05", "05"},
      {"restaurant id trimmed for the segment", "{RID2}/{SEQ:2}", 5, "2026-05-10T12:00:00Z", "", " a-b-c ", "D",
       "b/05", "05"},
      {"restaurant id unchanged", "{RESTAURANT}:{SEQ:1}", 5, "2026-05-10T12:00:00Z", "", " r-1", "D", " r-1:5", "5"},
      {"type P", "{TYPE}{SEQ:1}", 5, "2026-05-10T12:00:00Z", "", kUUID, "P", "P5", "5"},
      {"type D", "{TYPE}-{SEQ:2}", 5, "2026-05-10T12:00:00Z", "", kUUID, "D", "D-05", "05"},
      {"malformed counter copied as text", "{SEQ:abc}-{SEQ:2}", 5, "2026-05-10T12:00:00Z", "", kUUID, "D",
       "{SEQ:abc}-05", "05"},
      {"no well-formed counter: empty counter text", "{SEQ:abc}", 5, "2026-05-10T12:00:00Z", "", kUUID, "D",
       "{SEQ:abc}", ""},
      {"two counters, the first is the counter text", "{SEQ:2}{SEQ:3}", 5, "2026-05-10T12:00:00Z", "", kUUID, "D",
       "05005", "05"},
      {"N of 0 means no padding", "{SEQ:0}", 42, "2026-05-10T12:00:00Z", "", kUUID, "D", "42", "42"},
      {"N with leading zeros", "{SEQ:003}", 4, "2026-05-10T12:00:00Z", "", kUUID, "D", "004", "004"},
      {"widest counter", "{SEQ:18}", 1, "2026-05-10T12:00:00Z", "", kUUID, "D", "000000000000000001",
       "000000000000000001"},
      {"largest sequence", "{SEQ:18}", std::numeric_limits<std::int64_t>::max(), "2026-05-10T12:00:00Z", "", kUUID, "D",
       "9223372036854775807", "9223372036854775807"},
      {"other braces are text", "{DD}{seq:4}{yyyy}{{SEQ:1}}{SEQ:1234567890}{SEQ:}{SEQ:1", 5, "2026-05-10T12:00:00Z",
       "", kUUID, "D", "{DD}{seq:4}{yyyy}{5}{SEQ:1234567890}{SEQ:}{SEQ:1", "5"},
  };
  for (const RenderCase& c : cases) {
    auto got = Render(c.tmpl, c.sequence, At(c.at), Zone(c.zone), c.restaurant, c.type);
    // An ASSERT, since the lines after it dereference the result; the first failing case therefore
    // ends the whole test.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Number, c.number) << c.name;
    EXPECT_EQ(got->Counter, c.counter) << c.name;
  }
}

TEST(Render, Failures) {
  // A valid sequence goes with the bad templates and a valid template with the bad sequences, so
  // each case has a single cause. The type cases show that the match is exact: neither DP nor
  // lower-case d is accepted.
  const RenderCase cases[] = {
      {"blank template", "  ", 5, "", "", kUUID, "D", "invalid numbering template: template is required", ""},
      {"no counter", "D-{YYYY}", 5, "", "", kUUID, "D",
       "invalid numbering template: template must contain a {SEQ:N} counter placeholder", ""},
      {"sequence 0", "D-{SEQ:4}", 0, "", "", kUUID, "D", "invalid numbering template: sequence must be positive", ""},
      {"negative sequence", "D-{SEQ:4}", -3, "", "", kUUID, "D",
       "invalid numbering template: sequence must be positive", ""},
      {"type X", "{TYPE}{SEQ:1}", 5, "", "", kUUID, "X", "invalid numbering template: {TYPE} requires type D or P", ""},
      {"type DP", "{TYPE}{SEQ:1}", 5, "", "", kUUID, "DP", "invalid numbering template: {TYPE} requires type D or P",
       ""},
      {"type d", "{TYPE}{SEQ:1}", 5, "", "", kUUID, "d", "invalid numbering template: {TYPE} requires type D or P", ""},
      {"counter too wide", "{SEQ:19}", 5, "", "", kUUID, "D",
       "invalid numbering template: {SEQ:N} counter width must be at most 18", ""},
      {"huge counter width", "{SEQ:999999999}", 5, "", "", kUUID, "D",
       "invalid numbering template: {SEQ:N} counter width must be at most 18", ""},
  };
  for (const RenderCase& c : cases) {
    // The time is fixed here because the cases leave theirs blank, which At would report as a
    // failure.
    auto got = Render(c.tmpl, c.sequence, At("2026-05-10T12:00:00Z"), nullptr, c.restaurant, c.type);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), kErrInvalidNumberingTemplate)) << c.name;
    EXPECT_EQ(got.error().message(), c.number) << c.name;
  }
}

// Runs each template through both checks to show where they part: ValidateTemplate looks for the
// opening text, while SingleSequence counts well-formed counters.
TEST(ValidateAndSingleSequence, Templates) {
  struct Case {
    std::string_view tmpl;
    std::string_view validate;  // empty: passes
    std::string_view single;
  };
  constexpr std::string_view kRequired = "invalid numbering template: template is required";
  constexpr std::string_view kMissing =
      "invalid numbering template: template must contain a {SEQ:N} counter placeholder";
  constexpr std::string_view kNotOne =
      "invalid numbering template: template must contain exactly one {SEQ:N} counter placeholder";
  constexpr std::string_view kTooWide = "invalid numbering template: {SEQ:N} counter width must be at most 18";
  // {SEQ:1234567890} has ten digits, so it is no placeholder and fails as a missing counter, not
  // as one too wide. Blank templates give different messages because SingleSequence has no blank
  // check and simply counts zero.
  const Case cases[] = {
      {"D-{YYYY}-{SEQ:4}", "", ""},
      {"{SEQ:abc}-{SEQ:2}", "", ""},
      {"{SEQ:abc}", "", kNotOne},
      {"{SEQ:2}{SEQ:3}", "", kNotOne},
      {"{SEQ:1234567890}", "", kNotOne},
      {"{SEQ:18}", "", ""},
      {"{SEQ:19}", "", kTooWide},
      {"", kRequired, kNotOne},
      {" \t\n", kRequired, kNotOne},
      {"D-{YYYY}", kMissing, kNotOne},
      {"{seq:4}", kMissing, kNotOne},
  };
  for (const Case& c : cases) {
    auto validate = ValidateTemplate(c.tmpl);
    // A pass is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(validate ? std::string() : validate.error().message(), c.validate) << c.tmpl;
    auto single = SingleSequence(c.tmpl);
    EXPECT_EQ(single ? std::string() : single.error().message(), c.single) << c.tmpl;
    if (!single) {
      EXPECT_TRUE(Is(single.error(), kErrInvalidNumberingTemplate));
    }
  }
}

TEST(PeriodBucket, KeysInTheZone) {
  struct Case {
    std::string_view policy;
    std::string_view at;
    std::string_view zone;
    std::string_view want;
  };
  // 21:30 UTC on 31 December is already 00:30 on 1 January in Moscow, which moves both the month
  // and the year. The New York pairs lie on either side of local midnight: in winter 04:30 UTC is
  // 23:30 the evening before and 05:30 is 00:30, while in summer the change falls between 03:30
  // and 04:30. The last three policies match neither known name exactly and give the empty key.
  const Case cases[] = {
      {"monthly", "2025-12-31T21:30:00Z", "Europe/Moscow", "2026-01"},
      {"monthly", "2025-12-31T21:30:00Z", "", "2025-12"},
      {"yearly", "2025-12-31T21:30:00Z", "Europe/Moscow", "2026"},
      {"yearly", "2025-12-31T21:30:00Z", "", "2025"},
      // New York is five hours behind in winter and four in summer.
      {"monthly", "2026-01-01T04:30:00Z", "America/New_York", "2025-12"},
      {"monthly", "2026-01-01T05:30:00Z", "America/New_York", "2026-01"},
      {"monthly", "2026-07-01T03:30:00Z", "America/New_York", "2026-06"},
      {"monthly", "2026-07-01T04:30:00Z", "America/New_York", "2026-07"},
      {"monthly", "2026-03-09T12:00:00Z", "Pacific/Auckland", "2026-03"},
      {"weekly", "2026-03-09T12:00:00Z", "", ""},
      {"", "2026-03-09T12:00:00Z", "", ""},
      {"Yearly", "2026-03-09T12:00:00Z", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeriodBucket(c.policy, At(c.at), Zone(c.zone)), c.want) << c.policy << " " << c.at << " " << c.zone;
  }
}

}  // namespace norva::numbering::numbering_test
