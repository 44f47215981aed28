// Stored pins written straight are the codec's text; read straight, only that text, as the codec reads it.

#include "backend/sales/pricing/store/pins_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::pricing::store::pins_text_test {

// These are the two ends of the amount range. The digits of kMin, 9223372036854775808, are one
// more than kMax, so a reader that built the positive number first and then negated it would
// overflow on it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Each case goes through both directions: the pins are written, the text is compared with the
// codec's, then it is read straight. The flag read_straight is false where the writer must escape
// something in an id, because an escape is no plain byte and the reader stops there, leaving the
// whole list to the codec, even when only one of two pins holds such an id.
TEST(PinsTextTest, WritesTheCodecsTextAndReadsItBack) {
  const struct {
    const char* name;
    std::vector<PinnedAllocation> pins;
    bool read_straight;
  } cases[] = {
      {"no pins", {}, true},
      {"plain ids", {{"l-1", 300, 75}, {"l-2", 100, 25}}, true},
      {"zero, negative and extreme amounts", {{"l-1", 0, -12}, {"", kMax, kMin}}, true},
      {"an id the writer escapes", {{"l-1", 300, 75}, {"a<b>&c", 1, 2}}, false},
      {"quotes and a backslash", {{"the \"best\" \\ line", 5, 6}}, false},
      {"letters beyond ASCII and a control character", {{"строка\t1", 7, 8}}, false},
      // DEL is written as it stands, by the codec too, and reads back as itself.
      {"a DEL", {{"l\x7f" "1", 9, 10}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = WritePinsText(c.pins);
    EXPECT_EQ(text, json::EncodeText(c.pins));
    const auto read = ReadPinsText(text);
    // Refusal is checked as strictly as acceptance, so a reader that began to take escaped ids
    // would fail here too.
    EXPECT_EQ(read.has_value(), c.read_straight);
    if (read) {
      EXPECT_EQ(*read, c.pins);
    }
  }
}

// Every text that is not exactly the writer's form is left to the codec.
TEST(PinsTextTest, LeavesEveryOtherTextToTheCodec) {
  // Many of these are near misses of the written form. "[] " fails on the text left after the
  // bracket, "a<b" on a character the writer would have escaped, and 9223372036854775808 because
  // it is one above the largest amount.
  const char* texts[] = {
      "",
      "null",
      "[ ]",
      "[] ",
      "[],",
      " []",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":75},])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":75}] )",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":75}][])",
      R"([{"order_line_id": "l-1","line_subtotal_minor":300,"amount_minor":75}])",
      R"([{"line_subtotal_minor":300,"order_line_id":"l-1","amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":75,"x":1}])",
      R"([{"order_line_id":"l\u002d1","line_subtotal_minor":300,"amount_minor":75}])",
      R"([{"order_line_id":"a<b","line_subtotal_minor":300,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300.0,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":3e2,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":0300,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":-0,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":+3,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":-,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":9223372036854775808,"amount_minor":75}])",
      R"([{"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":null}])",
      R"([{"order_line_id":null,"line_subtotal_minor":300,"amount_minor":75}])",
      R"({"order_line_id":"l-1","line_subtotal_minor":300,"amount_minor":75})",
  };
  for (const char* text : texts) {
    // All texts share one expectation, so the trace is what tells which of them failed.
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadPinsText(text).has_value());
  }
}

}  // namespace norva::pricing::store::pins_text_test
