/*
 * Checks the frame layout and the JSON of the bodies against in-memory streams. Hand-made byte
 * strings go through DecodeMessage, while the writes of EncodeMessage are captured, compared as
 * exact text and, in the round trips, decoded again. The limits are tried from both sides, at
 * 4194304 bytes and just over.
 */
#include "adapter/protocol/protocol.h"

#include <gtest/gtest.h>

#include "adapter/protocol/bodies.h"
#include "adapter/testing/stream_fixture.h"

namespace norva::adapter::protocol::protocol_test {

using adapter::testing::BytesReader;
using adapter::testing::BytesWriter;
using adapter::testing::Frame;

// An envelope of exactly n bytes: the payload's filler makes up the length.
std::string EnvelopeOfSize(std::size_t n) {
  // The fixed parts take 65 + 3 = 68 bytes, so n must be at least 68 or the unsigned subtraction
  // below wraps. For n = 4194304 the filler is 4194236 characters.
  const std::string head = R"({"v":1,"id":"a","type":"print.send","payload":{"payload_base64":")";
  const std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'A') + tail;
}

// A second argument to Frame sets the length the header claims, whatever the body holds, which is
// how the oversized and short frames are made.
TEST(Framing, LengthLimitsAndEmptyFrames) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;            // empty: decoded
    std::size_t max_requested;    // bytes the decoder may ask of the stream
  } cases[] = {
      {"at the limit", Frame(EnvelopeOfSize(4194304)), "", 4 + 4194304},
      {"one byte over", Frame("", 4194305) + std::string(16, 'x'), "protocol: incoming frame too large: 4194305 bytes", 4},
      {"largest length field", Frame("", 0xFFFFFFFFu), "protocol: incoming frame too large: 4294967295 bytes", 4},
      {"length zero", Frame(""), "protocol: decode envelope: ", 4},
      {"not JSON", Frame("{nope"), "protocol: decode envelope: ", 9},
      {"short body", Frame("", 10) + "{}", "protocol: read frame body: unexpected EOF", 14},
      {"short header", std::string("\0\0", 2), "unexpected EOF", 4},
      {"end of stream", "", "EOF", 4},
      {"trailing data after the envelope", Frame(R"({"v":1,"id":"a","type":"t"} {})"), "protocol: decode envelope: ", 64},
  };
  for (const auto& c : cases) {
    BytesReader r(c.stream);
    auto m = DecodeMessage(r);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      // Only the start is compared, because the text after "decode envelope: " comes from the JSON
      // decoder.
      EXPECT_TRUE(m.error().message().starts_with(c.error)) << c.name << ": " << m.error().message();
    }
    // An oversized length has to be refused after the 4 header bytes; a decoder that asked for the
    // body first would pass the bound. The 64 of the trailing-data case is a loose ceiling, as
    // that frame is 34 bytes long.
    EXPECT_LE(r.requested(), c.max_requested) << c.name;
  }
}

TEST(Framing, HeaderReadFailureIsTheReadersOwnError) {
  BytesReader r("");
  auto m = DecodeMessage(r);
  ASSERT_FALSE(m.has_value());
  // The error arrives without a "protocol:" prefix, so a caller can tell a stream that ended
  // between frames from one cut off inside a body.
  EXPECT_TRUE(Is(m.error(), kErrEOF));
  EXPECT_EQ(m.error().message(), "EOF");
}

TEST(Framing, MessagesWithoutBodyCarryNoPayloadKey) {
  for (std::string_view type : {kTypePing, kTypePong, kTypeShutdown, kTypeBye}) {
    BytesWriter w;
    ASSERT_TRUE(EncodeMessage(w, 1, "id-1", type, "").has_value());
    ASSERT_EQ(w.writes.size(), 2u) << "header and envelope in two writes";
    EXPECT_EQ(w.writes[1], std::string(R"({"v":1,"id":"id-1","type":")") + std::string(type) + R"("})");
    BytesReader r(w.all());
    auto m = DecodeMessage(r);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Type, type);
    // A missing "payload" comes back as an empty body, the same value that was passed to
    // EncodeMessage.
    EXPECT_TRUE(m->Body.empty());
  }
}

TEST(Framing, RoundTripKeepsTheBodyAsANestedValue) {
  BytesWriter w;
  // The two empty strings are left out of the JSON, so the body is just the status.
  const std::string body = EncodeBody(PrintResultPayload{"sent", "", ""});
  ASSERT_TRUE(EncodeMessage(w, 1, "x", kTypePrintResult, body).has_value());
  EXPECT_EQ(w.writes[1], R"({"v":1,"id":"x","type":"print.result","payload":{"status":"sent"}})");
  const std::uint32_t n = static_cast<std::uint32_t>(w.writes[1].size());
  // The envelope is 66 bytes long, so the header is 00 00 00 42 in hexadecimal and the length fits
  // its last byte.
  EXPECT_EQ(w.writes[0], std::string({0, 0, 0, static_cast<char>(n)}));
  BytesReader r(w.all());
  auto m = DecodeMessage(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->ID, "x");
  EXPECT_EQ(m->Body, R"({"status":"sent"})");
}

TEST(Framing, OutgoingEnvelopeOverTheLimitWritesNothing) {
  BytesWriter w;
  // The filler alone is 4194304 characters, so the keys around it push the envelope over the
  // limit.
  const std::string body = EncodeBody(PrintSendPayload{"usb", "", 0, "", "", std::string(4194304, 'A'), 0, "j"});
  auto s = EncodeMessage(w, 1, "x", kTypePrintSend, body);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("protocol: outgoing envelope too large: "));
  EXPECT_TRUE(w.writes.empty());
}

TEST(Framing, ReadersIgnoreUnknownKeysAndTheVersion) {
  BytesReader r(Frame(R"({"v":7,"extra":{"a":[1]},"id":"i","type":"queue.ensure","payload":{"binding_ref":"b","new":1}})"));
  auto m = DecodeMessage(r);
  ASSERT_TRUE(m.has_value());
  // DecodeMessage hands the version on without judging it, so a 7 arrives as 7; accepting or
  // refusing it is left to the caller.
  EXPECT_EQ(m->Version, 7);
  QueueEnsurePayload p;
  ASSERT_TRUE(DecodeBody(m->Body, p).has_value());
  EXPECT_EQ(p.BindingRef, "b");
}

// Keys that are absent or unknown are accepted, as the second case shows, but a number written as
// "5" or text after the closing brace fails the whole body.
TEST(Bodies, DecodingRefusesWhatIsNotAnObjectOfTheRightTypes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"transport":"usb","timeout_ms":5,"job_id":"j","payload_base64":""})", true},
      {R"({"transport":"usb","unknown":{"deep":[1,2]}})", true},
      {R"("a string")", false},
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"timeout_ms":"5"})", false},
      {R"({"transport":"usb"} trailing)", false},
  };
  for (const auto& c : cases) {
    PrintSendPayload p;
    EXPECT_EQ(DecodeBody(c.text, p).has_value(), c.ok) << c.text;
  }
}

TEST(Bodies, EmptyDeviceListIsWrittenAsAList) {
  // An empty list stays in the JSON as [], whereas the empty last string of HelloPayload below
  // loses its key.
  EXPECT_EQ(EncodeBody(DiscoverResultPayload{}), R"({"devices":[]})");
  EXPECT_EQ(EncodeBody(HelloPayload{"k", "v", {"a", "b"}, "i", ""}),
            R"({"kind":"k","adapter_version":"v","capabilities":["a","b"],"instance_id":"i"})");
}

}  // namespace norva::adapter::protocol::protocol_test
