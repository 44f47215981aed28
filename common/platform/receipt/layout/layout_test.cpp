/*
 * Pins down the layout arithmetic with tables of worked cases: how a line is shared among columns,
 * how text is cut and padded, and how the two combine into a printed line. Texts in Cyrillic and
 * with an invalid byte show that widths count characters and not bytes.
 */
#include "common/platform/receipt/layout/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norva::receipt::layout::layout_test {

// Width 0 marks the column as automatic.
Column Auto(std::string text = "") { return {std::move(text), 0, kAlignLeft}; }
Column Fixed(int width, std::string text = "", Alignment align = kAlignLeft) {
  return {std::move(text), width, std::move(align)};
}

struct WidthCase {
  const char* name;
  std::vector<Column> columns;
  int cpl;
  std::vector<int> want;
};

class ColumnWidthTable : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ColumnWidthTable, SharesTheLine) {
  const WidthCase& c = GetParam();
  EXPECT_EQ(ColumnWidths(c.columns, c.cpl), c.want);
}

// With 32 characters for three automatic columns, 32 / 3 is 10 with 2 left over, so the first two
// get 11. A right-aligned fixed column grows only into the spare room: for 60 characters at width
// 10, that is 48 - 10 - 1 = 37, giving 47 and leaving the automatic column 1. In
// last_right_fixed_grows_first the spare room is 13 - 10 - 1 = 2; growth runs from the last column
// backwards, so that one takes both and the middle one stays at 5.
INSTANTIATE_TEST_SUITE_P(
    Lines, ColumnWidthTable,
    ::testing::Values(
        WidthCase{"two_auto_at_48", {Auto(), Auto()}, 48, {24, 24}},
        WidthCase{"three_auto_at_48", {Auto(), Auto(), Auto()}, 48, {16, 16, 16}},
        WidthCase{"three_auto_at_42", {Auto(), Auto(), Auto()}, 42, {14, 14, 14}},
        WidthCase{"three_auto_at_32_first_ones_get_the_rest", {Auto(), Auto(), Auto()}, 32, {11, 11, 10}},
        WidthCase{"cpl_zero_means_48", {Auto(), Auto()}, 0, {24, 24}},
        WidthCase{"auto_beside_fixed_at_58", {Auto(), Fixed(10)}, 58, {48, 10}},
        WidthCase{"overflowing_right_fixed_takes_from_auto",
                  {Auto("Item"), Fixed(10, "123 456,78 ", kAlignRight)},
                  48,
                  {37, 11}},
        WidthCase{"overflowing_right_fixed_by_two", {Auto(), Fixed(10, "123456789012", kAlignRight)}, 48, {36, 12}},
        WidthCase{"auto_keeps_one_character", {Auto(), Fixed(10, std::string(60, 'x'), kAlignRight)}, 48, {1, 47}},
        WidthCase{"overflowing_left_fixed_does_not_grow", {Auto(), Fixed(10, "123456789012")}, 48, {38, 10}},
        WidthCase{"last_right_fixed_grows_first",
                  {Auto(), Fixed(5, "1234567", kAlignRight), Fixed(5, "1234567", kAlignRight)},
                  13,
                  {1, 5, 7}},
        WidthCase{"fixed_only_may_exceed_cpl", {Fixed(30), Fixed(30)}, 48, {30, 30}},
        WidthCase{"fixed_beyond_cpl_leaves_auto_one", {Fixed(50), Auto()}, 48, {50, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
  const char* name;
  std::string text;
  int width;
  Alignment align;
  std::string fitted;  // FitAligned
  std::string padded;  // Align of the fitted text
};

class FitTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTable, FitsAndPads) {
  const FitCase& c = GetParam();
  const std::string fitted = FitAligned(c.text, c.width, c.align);
  EXPECT_EQ(fitted, c.fitted);
  // Align never cuts, so the text has to be fitted first for the result to have the column's
  // width.
  EXPECT_EQ(Align(fitted, c.width, c.align), c.padded);
}

// Centring four characters in nine leaves 5 blanks, of which 5 / 2 = 2 go in front and 3 behind.
// The literals with the invalid byte are split because b is a hex digit and would otherwise be
// read as part of the \xff escape.
INSTANTIATE_TEST_SUITE_P(
    Columns, FitTable,
    ::testing::Values(FitCase{"left_keeps_the_first", "abcdefgh", 5, kAlignLeft, "abcde", "abcde"},
                      FitCase{"right_keeps_the_last", "abcdefgh", 5, kAlignRight, "defgh", "defgh"},
                      FitCase{"center_keeps_the_first", "abcdefgh", 5, kAlignCenter, "abcde", "abcde"},
                      FitCase{"centred_four_in_nine", "abcd", 9, kAlignCenter, "abcd", "  abcd   "},
                      FitCase{"right_pads_in_front", "ab", 5, kAlignRight, "ab", "   ab"},
                      FitCase{"left_pads_behind", "ab", 5, kAlignLeft, "ab", "ab   "},
                      FitCase{"empty_alignment_pads_behind", "ab", 4, "", "ab", "ab  "},
                      FitCase{"width_zero_leaves_text", "abc", 0, kAlignLeft, "abc", "abc"},
                      FitCase{"characters_not_bytes", "Итого", 3, kAlignLeft, "Ито", "Ито"},
                      FitCase{"cyrillic_pads_by_characters", "Итого", 7, kAlignRight, "Итого", "  Итого"},
                      FitCase{"invalid_byte_is_one_character",
                              "a\xff"
                              "b",
                              2, kAlignRight,
                              "\xff"
                              "b",
                              "\xff"
                              "b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderColumns, JoinsPaddedColumnsWithoutSeparator) {
  EXPECT_EQ(RenderColumns({}, 48), "");
  // The automatic column gets 16 - 6 = 10 characters, so "Tea" is followed by 7 blanks of its own
  // and 2 from the padding of the price.
  EXPECT_EQ(RenderColumns({Auto("Tea"), Fixed(6, "1,50", kAlignRight)}, 16), "Tea         1,50");
  // Fixed widths beyond the line are kept, never shrunk.
  EXPECT_EQ(RenderColumns({Fixed(30, "a"), Fixed(30, "b")}, 48).size(), 60u);
}

TEST(TextCPL, DoubleHalvesAndNeverGoesBelowOne) {
  EXPECT_EQ(TextCPL(48, kFontDouble), 24);
  EXPECT_EQ(TextCPL(1, kFontDouble), 1);
  // 0 becomes 48 before the halving, hence 24 and not 48.
  EXPECT_EQ(TextCPL(0, kFontDouble), 24);
  EXPECT_EQ(TextCPL(48, kFontSmaller), 48);
  EXPECT_EQ(TextCPL(-3, kFontNormal), 48);
}

}  // namespace norva::receipt::layout::layout_test
