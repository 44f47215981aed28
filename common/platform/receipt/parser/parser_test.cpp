/*
 * Checks Parse from outside through two tables, one of templates with the blocks they must give
 * and one of templates with the exact error text they must give. Each table is a parameterized
 * suite with a single test body, so a new rule of the language needs only a new row. Expected
 * blocks are built with Col and the Text fixture, whose defaults match a line without style
 * prefixes, and are compared whole, so a wrong width, font or nesting fails the row.
 */
#include "common/platform/receipt/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/receipt/testing/blocks_fixture.h"

namespace norva::receipt::parser_test {

using testsupport::Text;
// The defaults are what the parser gives a column when no prefix is present: automatic width,
// written as 0, and left alignment. Rows therefore name only what a prefix changes.
Column Col(std::string text, int width = 0, Alignment align = kAlignLeft) { return {std::move(text), width, align}; }

struct ParseCase {
  // Becomes part of the test's name, so it has to be unique within the table and made of letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::string text;
  // The complete top-level list in template order, with the contents of sections nested inside
  // their blocks.
  std::vector<Block> want;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesTheBlocks) {
  const ParseCase& c = GetParam();
  auto got = Parse(c.text);
  // Stops the test on an error and prints its message, since the dereference below needs a value.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// Shared by two rows, which state that a section written on one line and the same section spread
// over three lines parse alike. The opener and closer lines must add no blank lines of their own.
const std::vector<Block> kSectionAB = {IfBlock{"has_discount", {Text({Col("A"), Col("B")})}}};

// Limits are covered on both sides: a space count of 255 stays, 256 becomes 255, and so does a
// number too long for 64 bits. Other rows fix what is trimmed: section keys, alignment items and
// barcode data are, a QR payload is not. Several show when a directive is plain text, as "x {cut}"
// is because it does not begin the line. The decoded image is built with an explicit length of 3,
// because its first byte is zero and a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Templates, ParseTable,
    ::testing::Values(
        ParseCase{"empty_template_is_one_blank_line", "", {SpaceBlock{1}}},
        ParseCase{"one_final_line_feed_is_dropped", "Hello\n", {Text({Col("Hello")})}},
        ParseCase{"a_second_line_feed_is_a_blank_line", "Hello\n\n", {Text({Col("Hello")}), SpaceBlock{1}}},
        ParseCase{"crlf_reads_as_lf", "a\r\nb\r\n", {Text({Col("a")}), Text({Col("b")})}},
        ParseCase{"section_on_one_line", "{if:has_discount}A\tB{/if}", kSectionAB},
        ParseCase{"section_on_three_lines", "{if:has_discount}\nA\tB\n{/if}", kSectionAB},
        ParseCase{"two_openers_and_two_closers",
                  "{each:lines}{if:x}\nT\n{/if}{/each}",
                  {EachBlock{"lines", {IfBlock{"x", {Text({Col("T")})}}}}}},
        ParseCase{"opener_key_is_trimmed", "{each:  lines }\n{/each}", {EachBlock{"lines", {}}}},
        ParseCase{"opener_in_mid_line_is_text", "x {if:a} y", {Text({Col("x {if:a} y")})}},
        ParseCase{"rule_only_exactly", "---\n----\n--- x", {RuleBlock{}, Text({Col("----")}), Text({Col("--- x")})}},
        ParseCase{
            "prefix_only_lines_are_blank_lines", "{b}\n{a:center}\n   ", {SpaceBlock{1}, SpaceBlock{1}, SpaceBlock{1}}},
        ParseCase{"alignments_and_widths_per_column",
                  "{a:left,right}{w:auto,10}A\tB",
                  {Text({Col("A", 0, kAlignLeft), Col("B", 10, kAlignRight)})}},
        ParseCase{"last_alignment_serves_the_rest",
                  "{a:right}A\tB\tC",
                  {Text({Col("A", 0, kAlignRight), Col("B", 0, kAlignRight), Col("C", 0, kAlignRight)}, kAlignRight)}},
        ParseCase{"blanks_around_alignment_items",
                  "{a: center , left }A\tB",
                  {Text({Col("A", 0, kAlignCenter), Col("B", 0, kAlignLeft)}, kAlignCenter)}},
        ParseCase{"font_and_bold_prefixes", "{f:double}{b}Big", {Text({Col("Big")}, kAlignLeft, kFontDouble, true)}},
        ParseCase{"bold_markers_make_the_line_bold",
                  "**Total** due **now**",
                  {Text({Col("Total due now")}, kAlignLeft, kFontNormal, true)}},
        ParseCase{"value_expression_alone_is_text", "{{.name}}", {Text({Col("{{.name}}")})}},
        ParseCase{"cut_inside_text_is_text", "x {cut}", {Text({Col("x {cut}")})}},
        ParseCase{
            "cut_partial_drawer", "{cut}\n{cut:partial}\n{drawer}", {CutBlock{false}, CutBlock{true}, DrawerBlock{}}},
        ParseCase{"space_count_with_blanks", "{s: 3 }", {SpaceBlock{3}}},
        ParseCase{"space_count_at_its_cap", "{s:255}", {SpaceBlock{255}}},
        ParseCase{"space_count_beyond_its_cap_is_held_at_it", "{s:256}", {SpaceBlock{255}}},
        ParseCase{"space_count_past_64_bits_is_held_at_the_cap", "{s:99999999999999999999}", {SpaceBlock{255}}},
        ParseCase{"width_beyond_its_cap_is_held_at_it", "{w:auto,256}a\tb", {Text({Col("a", 0), Col("b", 255)})}},
        ParseCase{"width_past_64_bits_is_held_at_the_cap", "{w:99999999999999999999}a", {Text({Col("a", 255)})}},
        ParseCase{"qr_payload_untrimmed", "{qr: payload}", {QRBlock{" payload", 0, 2}}},
        ParseCase{"qr_with_size", "{qr:size= 4 :abc}", {QRBlock{"abc", 4, 2}}},
        ParseCase{"qr_size_is_lower_case_only", "{qr:Size=4:abc}", {QRBlock{"Size=4:abc", 0, 2}}},
        ParseCase{"qr_payload_from_data", "{qr:{{.qr_payload}}}", {QRBlock{"{{.qr_payload}}", 0, 2}}},
        ParseCase{
            "barcode_type_lowered_and_data_trimmed", "{barcode: EAN13 : 123 }", {BarcodeBlock{"ean13", "123", true}}},
        ParseCase{"barcode_data_may_hold_colons", "{barcode:code39:a:b}", {BarcodeBlock{"code39", "a:b", true}}},
        ParseCase{"image_base64_decodes", "{image:AAEC}", {ImageBlock{std::string("\x00\x01\x02", 3), 0, 0}}},
        ParseCase{"image_not_base64_is_its_bytes", "{image:not base64!}", {ImageBlock{"not base64!", 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string text;
  // Compared in full, including the line prefix and the quoting, so rewording an error in the
  // parser means changing its row here.
  std::string message;
};

class ParseErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTable, IsRefusedWithTheMessage) {
  const ErrorCase& c = GetParam();
  auto got = Parse(c.text);
  // Parsing must fail before the error can be read in the next line.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, ParseErrorTable,
    ::testing::Values(ErrorCase{"closer_with_nothing_open", "{/if}", "line 1: unexpected closing if"},
                      ErrorCase{"each_closing_an_if", "{each:a}{if:b}\nx\n{/each}{/if}",
                                "line 3: unexpected closing each, expected if"},
                      ErrorCase{"unclosed_at_the_end", "ok\n{each:lines}\nx\n", "unclosed each \"lines\""},
                      ErrorCase{"innermost_unclosed_is_named", "{if:a}\n{each:b}", "unclosed each \"b\""},
                      ErrorCase{"blank_opener_key", "{if: }", "line 1: empty if directive"},
                      ErrorCase{"opener_without_brace", "{each:x", "line 1: unterminated each directive"},
                      ErrorCase{"line_numbers_count_from_one", "ok\n{x}", "line 2: unknown directive"},
                      ErrorCase{"cut_with_other_argument", "{cut:full}", "line 1: unknown directive"},
                      ErrorCase{"whole_directive_then_text", "{s:3} more", "line 1: unknown directive"},
                      ErrorCase{"brace_without_close", "{abc", "line 1: unterminated directive"},
                      ErrorCase{"open_expression_in_directive", "{s:{{.x}", "line 1: unterminated template expression"},
                      ErrorCase{"width_zero", "{w:0}x", "line 1: invalid width \"0\""},
                      ErrorCase{"width_not_a_number", "{w: abc }x", "line 1: invalid width \"abc\""},
                      ErrorCase{"font_with_capital", "{f:Double}x", "line 1: invalid font \"Double\""},
                      ErrorCase{"alignment_unknown", "{a:left, middle}x", "line 1: invalid alignment \" middle\""},
                      ErrorCase{"alignment_without_colon", "{a}x", "line 1: invalid alignment \"\""},
                      ErrorCase{"space_zero", "{s:0}", "line 1: invalid space count \"0\""},
                      ErrorCase{"space_negative", "{s:-1}", "line 1: invalid space count \"-1\""},
                      ErrorCase{"space_sign_only", "{s:+}", "line 1: invalid space count \"+\""},
                      ErrorCase{"width_digits_then_letters", "{w:99999999999999999999x}a",
                                "line 1: invalid width \"99999999999999999999x\""},
                      ErrorCase{"qr_size_nine", "{qr:size=9:x}", "line 1: invalid qr size \"9\""},
                      ErrorCase{"qr_size_without_colon", "{qr:size=4}", "line 1: invalid qr size directive"},
                      ErrorCase{"qr_blank_payload_after_size", "{qr:size=4: }", "line 1: empty qr payload"},
                      ErrorCase{"qr_blank", "{qr: }", "line 1: empty qr payload"},
                      ErrorCase{"barcode_type_qr", "{barcode:qr:1}", "line 1: unsupported barcode type \"qr\""},
                      ErrorCase{"barcode_without_colon", "{barcode:ean13}", "line 1: invalid barcode directive"},
                      ErrorCase{"barcode_blank_data", "{barcode:ean13: }", "line 1: empty barcode data"},
                      ErrorCase{"image_blank", "{image: }", "line 1: empty image payload"},
                      ErrorCase{"odd_bold_markers", "a ** b ** c **", "line 1: unbalanced bold marker"},
                      ErrorCase{"three_stars_count_once", "***x", "line 1: unbalanced bold marker"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace norva::receipt::parser_test
