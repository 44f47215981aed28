#include "common/platform/json/member_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norva::json::member_writer_test {

struct Event {
  std::string ID;
  std::string Payload;
  std::vector<std::string> Results;
  std::optional<std::string> Note;
  std::vector<Time> Times;
};
NORVA_JSON_RECORD(Event, (ID, "id"), (Payload, "payload", kRawJSON), (Results, "results", kRawJSON | kOmitEmpty),
                  (Note, "note", kOmitEmpty), (Times, "times"));

// Raw members are written as the codec writes the value their text holds, whatever form the text is
// in; the codec reads them back as that value's dump.
TEST(MemberWriter, RawMembersAsTheCodecWritesThem) {
  const std::string raws[] = {"",          "null",          "{\"a\":1}",     " { \"a\" : [ 1 , 2 ] } ", "1.50",
                              "\"<&>\"",   "\"\\u003c\"",   "{\"a\":1,\"a\":2}", "{\"a\":",              "\"\x7f\"",
                              "\"\xc3\"",  "-0",            "[1e3]"};
  for (const std::string& raw : raws) {
    SCOPED_TRACE(raw);
    Event e{.ID = "e<1>", .Payload = raw, .Results = {raw, "true"}};
    const std::string written = WriteText(e);
    EXPECT_EQ(written, EncodeText(e));
    auto decoded = DecodeText<Event>(written);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(WriteText(*decoded), written);
  }
}

// A raw-text writer of the caller's: copied as it stands, or checked with its error as the result.
TEST(MemberWriter, TheCallersRawTextWriter) {
  Event e{.ID = "e", .Payload = " {\"a\": 1}", .Results = {"[ 2 ]"}};
  auto as_is = WriteTextWith(e, &AppendRawTextAsItStands);
  ASSERT_TRUE(as_is);
  EXPECT_EQ(*as_is, R"({"id":"e","payload": {"a": 1},"results":[[ 2 ]],"times":[]})");
  auto compacting = [](std::string& out, std::string_view text) -> Status {
    NORVA_TRY(std::string compact, CompactJSON(text));
    out += compact;
    return Ok();
  };
  auto compacted = WriteTextWith(e, +compacting);
  ASSERT_TRUE(compacted);
  EXPECT_EQ(*compacted, R"({"id":"e","payload":{"a":1},"results":[[2]],"times":[]})");
  e.Results.push_back("[");
  EXPECT_FALSE(WriteTextWith(e, +compacting));
}

// Times repeat and change within a document: each as the codec writes it.
TEST(MemberWriter, RepeatedAndChangingTimes) {
  const Time a = ParseRFC3339("2024-05-01T10:00:00.25Z").value();
  const Time b = ParseRFC3339("2024-05-01T10:00:01Z").value();
  Event e{.ID = "e", .Payload = "null", .Note = "", .Times = {a, a, b, a, Time{}, Time{}, b}};
  EXPECT_EQ(WriteText(e), EncodeText(e));
  const std::map<std::string, std::vector<Event>> nested = {{"x", {e, e}}, {"y", {}}};
  EXPECT_EQ(WriteText(nested), EncodeText(nested));
}

}  // namespace norva::json::member_writer_test
