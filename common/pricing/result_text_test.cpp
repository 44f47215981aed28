/*
 * Checks Text against std::string as the model: the same characters go into both, and reads,
 * copies, moves and comparisons must agree. Sizes on both sides of the 38-byte in-place limit run
 * the plain byte copies as well as the counted heap block. Later tests share one block between
 * threads and send long texts through a whole calculation and its JSON form.
 */
#include "common/pricing/result_text.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::result_text_test {

// A text of the size whose bytes differ at every position, so a byte copied from the wrong place shows.
std::string TextOfSize(std::size_t n) {
  std::string text;
  // 7 and 90 have no common factor, so the sequence repeats only after 90 positions; the values
  // run from '!' to 'z' and stay printable.
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('!' + (i * 7) % 90));
  return text;
}

// Every size the copy into place treats apart, both sides of the in-place limit, and a long text.
const std::vector<std::size_t> kSizes = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 36, 37, 38, 39, 40, 100};

TEST(PricingText, ReadsBackCopiesAndAssignsAtEverySize) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string expected = TextOfSize(n);
    const Text text(expected);
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text.empty(), n == 0);
    EXPECT_EQ(text.c_str()[n], '\0');
    EXPECT_EQ(std::string(text), expected);

    Text copy = text;
    EXPECT_EQ(copy.view(), expected);
    // One target starts in place and the other, at 60 bytes, on the heap, so each size is assigned
    // over both states, including the release of an old block.
    Text over_short("x"), over_long(TextOfSize(60));
    over_short = text;
    over_long = text;
    EXPECT_EQ(over_short.view(), expected);
    EXPECT_EQ(over_long.view(), expected);
    Text& self = copy;
    // For a long text, self-assignment raises the count before releasing, so the block never drops
    // to zero owners while it is still needed.
    copy = self;
    EXPECT_EQ(copy.view(), expected);

    Text moved = std::move(copy);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty
    Text move_assigned(TextOfSize(50));
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.view(), expected);
    EXPECT_EQ(text.view(), expected);  // the source is untouched by its copies
  }
}

TEST(PricingText, ComparesAsItsCharacters) {
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "abd", "b", TextOfSize(38), TextOfSize(39),
                                          TextOfSize(38) + "a", TextOfSize(100)};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(a + " | " + b);
      const Text ta(a), tb(b);
      EXPECT_EQ(ta == tb, a == b);
      EXPECT_EQ(ta == b, a == b);
      EXPECT_EQ(a == tb, a == b);
      EXPECT_EQ(ta == std::string_view(b), a == b);
      EXPECT_EQ(ta == b.c_str(), a == b);
      EXPECT_EQ(ta < tb, a < b);
      EXPECT_EQ(ta < b, a < b);
      // With the string view on the left, this relies on the compiler reversing Text's own <=>.
      EXPECT_EQ(std::string_view(a) < tb, a < b);
    }
  }
  // A shorter text assigned over a longer one compares by its own characters only.
  Text shortened("abcdef");
  shortened = "abc";
  EXPECT_EQ(shortened, Text("abc"));
  EXPECT_EQ(fmt::format("[{}]", Text("line-1")), "[line-1]");
}

TEST(PricingText, LongTextCopiesAcrossThreads) {
  const Text source(TextOfSize(80));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source] {
      std::vector<Text> copies;
      // The copies change nothing but the shared count. Each thread holds at most 16, so with the
      // source the count peaks at 65, and 20000 is a multiple of 16, so every vector ends empty.
      for (int i = 0; i < 20000; ++i) {
        copies.push_back(source);
        if (copies.size() == 16) copies.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(source.view(), TextOfSize(80));
}

TEST(PricingText, ResultsWithLongTextsEncodeAndDecodeAsStrings) {
  using namespace testkit;
  const std::string long_id = "line-" + TextOfSize(60);
  auto input = InputOf({Amount(long_id, 1000, "vat"), Amount("b", 500, "vat")});
  input.Lines[0].Name = "Grilled salmon with lemon butter, asparagus and new potatoes";
  AddProfile(input, "vat", {PercentRule("vat-rule", "exclusive", 2000)});
  const CalculationResult result = Price(input).value();
  ASSERT_EQ(result.Lines[0].OrderLineID, "b");  // ascending line id
  ASSERT_EQ(result.Lines[1].OrderLineID, long_id);

  const auto encoded = json::Encode(result);
  EXPECT_EQ(encoded["lines"][1]["order_line_id"], long_id);
  EXPECT_EQ(encoded["lines"][1]["name"], input.Lines[0].Name);
  EXPECT_EQ(encoded["taxes"][1]["order_line_id"], long_id);
  auto decoded = json::DecodeText<CalculationResult>(json::EncodeText(result));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, result);
  // A JSON number must be refused for a Text field, not turned into "7".
  EXPECT_FALSE(json::DecodeText<ModifierAllocation>(R"({"order_line_id":7})"));
}

}  // namespace norva::pricing::result_text_test
