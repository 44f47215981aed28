// The text cleaning of notifications: TruncateText and the redaction of support details.

#include "backend/notifications/domain/notification.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/json/codec.h"

namespace norva::notifications::notification_test {

// Runs the two text cleaners and the JSON encoding of a record on fixed inputs and compares each
// result with an exact expected string. The cleaners are driven by tables: a row holds a label, an
// input and the wanted text, and one loop feeds the rows through. SafeDetails ends by calling
// TruncateText, so its expectations also depend on the mapping, trimming and cutting that the
// first table pins down. No state is shared between the tests, so they can run in any order.
struct TruncateCase {
  const char* name;
  std::string in;
  int max_chars;
  std::string want;
};

// Control characters are mapped or dropped before trimming, which is why a row of only spaces,
// \x01, \t and \x02 ends up empty. Trimming comes before the cut, so "abc  def" cut to 4 keeps the
// space it ends on. DEL (\x7f) stays because only code points below 32 are dropped.
TEST(TruncateTextTest, MapsControlCharactersTrimsAndCutsByCodePoint) {
  // Some literals are split because a \x escape takes every hex digit that follows: "\x01b" would
  // be the single byte 0x1b, not 0x01 and then 'b'.
  const TruncateCase cases[] = {
      {"line breaks and tabs become spaces", "a\tb\nc\rd", 0, "a b c d"},
      {"other control characters are dropped", "a\x01" "b\x1f" "c\x7f", 0, "abc\x7f"},
      {"trimmed at both ends", " \t title \r\n", 0, "title"},
      {"Unicode white space is trimmed too", "\u00a0title\u3000", 0, "title"},
      {"spaces and control characters only are blank", "  \x01\t\x02  ", 400, ""},
      {"cut counts code points", "h\u00e9llo w\u00f6rld", 5, "h\u00e9llo"},
      {"the cut is not trimmed again", "abc  def", 4, "abc "},
      {"short text stays", "abc", 10, "abc"},
      {"no limit at zero or below", std::string(500, 'x'), -1, std::string(500, 'x')},
      {"401 characters keep 400", std::string(401, 't'), 400, std::string(400, 't')},
      {"bytes that are not UTF-8 become U+FFFD", "a\xff" "b", 0, "a\uFFFD" "b"},
  };
  for (const TruncateCase& c : cases) {
    // The row's name is printed on a mismatch, and EXPECT_EQ lets the remaining rows run.
    EXPECT_EQ(TruncateText(c.in, c.max_chars), c.want) << c.name;
  }
}

// The wanted text is what is left after every pass, so one row can show several replacements
// acting on each other.
struct SafeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SafeDetailsTest, RedactsSecretsAndPersonalData) {
  const SafeCase cases[] = {
      {"blank stays empty", " \n\t ", ""},
      {"plain text stays", "  printer offline  ", "printer offline"},
      {"field with a colon", "request: GET /x", "request=[redacted] /x"},
      {"field with an equals sign", "error=timeout, retry", "error=[redacted], retry"},
      {"JSON field keeps its opening quote", R"({"token": "abc123", "ok": 1})", R"({"token=[redacted], "ok": 1})"},
      {"field name as written", "PassWord = hunter2}", "PassWord=[redacted]}"},
      {"api key spellings", "api_key=a apikey:b ACCESS-KEY = c", "api_key=[redacted] apikey=[redacted] ACCESS-KEY=[redacted]"},
      {"only whole field words", "pinned=1 tokens=2 xpin=3", "pinned=1 tokens=2 xpin=3"},
      {"empty value", "session=,next", "session=[redacted],next"},
      {"bearer token", "sent bearer eyJh.bG-c_i~O+i/J9== to cloud", "sent Bearer [redacted] to cloud"},
      {"bearer after an authorization header", "Authorization: Bearer abc", "Authorization=[redacted] [redacted]"},
      {"ten digits are a number", "call 1234567890 now", "call [redacted-number] now"},
      {"nine digits stay", "call 123456789 now", "call 123456789 now"},
      {"digits inside a word stay", "id1234567890 and 1234567890x", "id1234567890 and 1234567890x"},
      {"SQL ends at its line", "first line\nSELECT * FROM t WHERE a = 1\nthird line",
       "first line [redacted-sql] third line"},
      {"SQL keyword inside a word stays", "deleted item updated", "deleted item updated"},
      {"SQL keyword mid-line", "failed: insert into x", "failed: [redacted-sql]"},
      {"panic line", "worker stopped\npanic: nil map\nnext", "worker stopped [redacted-stack] next"},
      {"backtrace line", "Backtrace: 0x1 0x2\n#0 main", "[redacted-stack] #0 main"},
      {"e-mail address", "mail anna.k+1@example.co.uk today", "mail [redacted-email] today"},
      {"the longest domain that ends in letters", "a@b.com.x1 end", "[redacted-email].x1 end"},
      {"no dotted domain, no address", "root@localhost", "root@localhost"},
      {"e-mail as a field value", "email: anna@example.com", "email=[redacted]"},
  };
  for (const SafeCase& c : cases) {
    EXPECT_EQ(SafeDetails(c.in), c.want) << c.name;
  }
}

TEST(SafeDetailsTest, CutsTo240CodePointsAfterRedaction) {
  EXPECT_EQ(SafeDetails(std::string(300, 'a')), std::string(240, 'a'));
  // The 300 leading spaces alone exceed the limit of 240, so this also shows that trimming happens
  // before code points are counted.
  const std::string lone_leads = SafeDetails(std::string(300, ' ') + std::string(250 * 2, '\xd0'));
  // Lone lead bytes: each becomes one U+FFFD, 240 of them are kept.
  EXPECT_EQ(lone_leads.size(), 240u * 3);
}

// Long client text goes through every matcher without deep recursion or a quadratic scan (the
// reason there is no backtracking regular expression here).
TEST(SafeDetailsTest, LongRunsOfAlmostMatchingText) {
  const std::string local_run(200000, 'a');
  // "x" has no dot, so there is no address; the whole run before '@' is then copied at once
  // instead of being tried again from each of its bytes.
  EXPECT_EQ(SafeDetails(local_run + "@x"), std::string(240, 'a'));
  std::string near_misses;
  // Each phrase narrowly fails three matchers: a quote follows "bearer " where a token byte is
  // needed, no ':' or '=' follows "token", and nine digits are one short of a number.
  for (int i = 0; i < 20000; ++i) near_misses += "bearer \"token\" 123456789 ";
  const std::string out = SafeDetails(near_misses);
  // One phrase is 25 bytes long, so this compares exactly the first one.
  EXPECT_EQ(out.substr(0, 25), "bearer \"token\" 123456789 ");
  // Nine phrases make 225 bytes and the next 15 end on the space after the closing quote. That
  // space counts, because the cut is not trimmed again.
  EXPECT_EQ(out.size(), 240u);
}

// The four employee and device fields are filled in on purpose: they are absent from the record's
// JSON field list, so their values must not show up. Page, error code, support details and the
// unset times are left empty to exercise kOmitEmpty.
TEST(RecordJSONTest, LeavesOutEmptyOptionalsAndNeverWritesTheActors) {
  Record r{.ID = "n1",
           .RestaurantID = "rest-1",
           .NodeDeviceID = "node-1",
           .Key = "printer.offline",
           .Kind = kKindIncident,
           .Level = kLevelWarning,
           .Scope = "print",
           .Source = "pos",
           .Title = "Printer",
           .Message = "Offline",
           .OccurrenceCount = 2,
           .CreatedByEmployeeID = "emp-1",
           .CreatedByClientDeviceID = "pos-1",
           .AcknowledgedByEmployee = "emp-2",
           .DeletedByEmployeeID = "emp-3",
           .FirstSeenAt = ParseRFC3339("2024-05-01T10:00:00Z").value(),
           .LastSeenAt = ParseRFC3339("2024-05-01T10:05:00.5Z").value(),
           .AcknowledgedAt = ParseRFC3339("2024-05-01T10:06:00Z").value(),
           .CreatedAt = ParseRFC3339("2024-05-01T10:00:00Z").value(),
           .UpdatedAt = ParseRFC3339("2024-05-01T10:06:00Z").value()};
  // Comparing the whole string also fixes the key order, which follows the JSON field list, and
  // the time format: a half second is written as ".5", whole seconds without a fraction.
  EXPECT_EQ(json::Dump(json::Encode(r), false),
            R"({"id":"n1","restaurant_id":"rest-1","node_device_id":"node-1","notification_key":"printer.offline",)"
            R"("kind":"incident","level":"warning","scope":"print","source":"pos","title":"Printer",)"
            R"("message":"Offline","occurrence_count":2,"first_seen_at":"2024-05-01T10:00:00Z",)"
            R"("last_seen_at":"2024-05-01T10:05:00.5Z","acknowledged_at":"2024-05-01T10:06:00Z",)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:06:00Z"})");
}

}  // namespace norva::notifications::notification_test
