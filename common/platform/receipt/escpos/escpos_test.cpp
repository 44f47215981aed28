/*
 * Exercises Render by feeding it hand-built blocks and comparing the bytes or the error it gives
 * back. Body renders the blocks, turns a refusal into a test failure and drops the five start
 * bytes, so the cases state just what their block adds. Text lines are compared as a Head, the
 * laid-out characters and kTrailer; command blocks are compared through Hex, which makes a
 * mismatch readable. Three parameterized tables hold text layout, block commands and refusals, and
 * single tests cover the start bytes, size limits and multi-line blocks. The cases share constants
 * but no changing state, so they can run in any order.
 */
#include "common/platform/receipt/escpos/escpos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/receipt/escpos/codepage.h"
#include "common/platform/receipt/testing/blocks_fixture.h"

namespace norva::receipt::escpos::escpos_test {

// Writes each byte as two uppercase digits with a blank between bytes, so "\x1B\x40" becomes "1B
// 40" and an empty string stays empty.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a plain char may be negative from 0x80 up, and the shifted value
  // would then index before the digit table.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The printed bytes of the blocks after the five start bytes.
std::string Body(const std::vector<Block>& blocks, const RenderOptions& options = {}) {
  auto bytes = Render(blocks, options);
  // A refusal is recorded as a failure and gives an empty body, so the calling test goes on to its
  // comparison instead of reading an absent value.
  if (!bytes) {
    ADD_FAILURE() << bytes.error().message();
    return {};
  }
  // Five is the length of ESC @ plus ESC t n. With exactly five bytes the body is empty, which is
  // what the cut_none case expects.
  EXPECT_GE(bytes->size(), 5u);
  return bytes->substr(5);
}

using testsupport::Text;

// Ends a printed line: line feed, then normal size, bold off and left alignment, so no style leaks
// into the next block. The explicit length 10 is needed because the literal holds zero bytes;
// without it the string would end after three bytes, at the first zero.
const std::string kTrailer("\x0A\x1D\x21\x00\x1B\x45\x00\x1B\x61\x00", 10);
std::string Head(unsigned char align, unsigned char bold, unsigned char size) {
  // The prefixes carry a length of 2 and the values are appended as single chars, so a zero value
  // stays in the string as a byte. Alignment is 0 left, 1 centre, 2 right; size 0x11 doubles width
  // and height, 0x01 only the height.
  return std::string("\x1B\x61", 2) + char(align) + std::string("\x1B\x45", 2) + char(bold) +
         std::string("\x1D\x21", 2) + char(size);
}

TEST(Render, StartsWithInitAndTheCodepage) {
  // No blocks at all is valid input and gives only the start bytes. The last of them is the code
  // page number: 00 for CP437, 0x11 (17) for CP866, whose name is matched here despite its blanks
  // and capitals.
  auto cp437 = Render({}, {});
  ASSERT_TRUE(cp437.has_value());
  EXPECT_EQ(Hex(*cp437), "1B 40 1B 74 00");
  auto cp866 = Render({}, RenderOptions{.Codepage = "  CP866 "});
  ASSERT_TRUE(cp866.has_value());
  EXPECT_EQ(Hex(*cp866), "1B 40 1B 74 11");
}

TEST(Render, OneLeftColumnIsPaddedToTheLine) {
  // The default options have a CPL of 0, which means 48: five letters and 43 blanks fill the line.
  EXPECT_EQ(Body({Text({{"Hello", 0, kAlignLeft}})}), Head(0, 0, 0) + "Hello" + std::string(43, ' ') + kTrailer);
}

// One text line case. The two strings are both std::string, so swapping them in a new case
// compiles and shows up only as a failed comparison.
struct LineCase {
  // Becomes part of the test's name, so it has to be unique within the table and use only letters,
  // digits and underscores.
  const char* name;
  TextBlock block;
  int cpl;
  std::string want;  // the text between the head and the trailer
  std::string head;
};

class TextLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(TextLineTable, LaysOutAndFramesTheLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Body({c.block}, RenderOptions{.CPL = c.cpl}), c.head + c.want + kTrailer);
}

// Widths to check by hand: double size halves 48 to 24 columns, so "Big" gets 21 blanks, while a
// CPL of 1 would halve to 0 and is held at 1, leaving "B". Three automatic columns at 32 get 11,
// 11 and 10, the remainder going to the first ones. A fixed column of 4 in a line of 8 is padded
// to "ab  " first and then moved right as a unit. The ruble sign is measured after its replacement
// by RUB, so "100 ₽" fills 7 places.
INSTANTIATE_TEST_SUITE_P(
    Lines, TextLineTable,
    ::testing::Values(
        LineCase{"double_is_half_the_width", Text({{"Big", 0, kAlignLeft}}, kAlignLeft, kFontDouble), 48,
                 "Big" + std::string(21, ' '), Head(0, 0, 0x11)},
        LineCase{"double_at_cpl_one_is_one", Text({{"Big", 0, kAlignLeft}}, kAlignLeft, kFontDouble), 1, "B",
                 Head(0, 0, 0x11)},
        LineCase{"smaller_keeps_the_width", Text({{"s", 0, kAlignLeft}}, kAlignLeft, kFontSmaller), 8,
                 "s" + std::string(7, ' '), Head(0, 0, 0x01)},
        LineCase{"bold_right", Text({{"9", 0, kAlignRight}}, kAlignRight, kFontNormal, true), 4, "   9", Head(2, 1, 0)},
        LineCase{"unaligned_auto_column_pads_behind_even_in_a_centred_block", Text({{"ab", 0, ""}}, kAlignCenter), 6,
                 "ab    ", Head(1, 0, 0)},
        LineCase{"centred_prefix_centres_the_text", Text({{"ab", 0, kAlignCenter}}, kAlignCenter), 6, "  ab  ",
                 Head(1, 0, 0)},
        LineCase{"narrow_fixed_column_moves_as_a_whole", Text({{"ab", 4, kAlignLeft}}, kAlignRight), 8, "    ab  ",
                 Head(2, 0, 0)},
        LineCase{"three_auto_at_32", Text({{"a", 0, kAlignLeft}, {"b", 0, kAlignLeft}, {"c", 0, kAlignRight}}), 32,
                 "a" + std::string(10, ' ') + "b" + std::string(10, ' ') + std::string(9, ' ') + "c", Head(0, 0, 0)},
        LineCase{"ruble_sign_counts_three", Text({{"100 ₽", 7, kAlignLeft}}), 7, "100 RUB", Head(0, 0, 0)},
        LineCase{"controls_in_a_value_become_blanks", Text({{"a\tb\nc", 0, kAlignLeft}}), 6, "a b c ", Head(0, 0, 0)},
        LineCase{"cyrillic_in_cp437_prints_question_marks", Text({{"Итого №1", 0, kAlignLeft}}), 8, "????? ?1",
                 Head(0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Render, CyrillicInCP866) {
  // Each character becomes one CP866 byte, so the eight characters fill the line of 8 and no
  // padding follows, although their UTF-8 form is longer. The closing digit is written \x31
  // because a plain 1 after \xFC would be read as part of that escape.
  EXPECT_EQ(Hex(Body({Text({{"Итого №1", 0, kAlignLeft}})}, RenderOptions{.CPL = 8, .Codepage = "cp866"})),
            Hex(Head(0, 0, 0) + "\x88\xE2\xAE\xA3\xAE\x20\xFC\x31" + kTrailer));
}

TEST(Render, RuleIsCplDashesLeftNormalNotBold) {
  // The default alignment, size and weight are still sent explicitly, so a rule has the same frame
  // as a text line.
  EXPECT_EQ(Body({RuleBlock{}}, RenderOptions{.CPL = 32}), Head(0, 0, 0) + std::string(32, '-') + kTrailer);
}

struct BlockCase {
  const char* name;
  Block block;
  RenderOptions options;
  // Bytes after the five start bytes, in the form Hex gives; an empty string means the block sends
  // nothing.
  std::string want_hex;
};

class BlockTable : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockTable, EncodesTheBlock) {
  const BlockCase& c = GetParam();
  EXPECT_EQ(Hex(Body({c.block}, c.options)), c.want_hex);
}

// In the QR store command the length is the encoded payload plus 3: "AB" gives 05 00, and "Я"
// gives 04 00 because CP866 makes it one byte. QR size 0 becomes 6 and size 20 is held at 8. The
// image command counts its width in bytes, so 8 dots by 2 rows is 01 00 02 00. A cut is partial
// when either the block or the printer's cut type asks for it.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockTable,
    ::testing::Values(
        BlockCase{"space_zero_is_one_feed", SpaceBlock{0}, {}, "0A"},
        BlockCase{"space_three", SpaceBlock{3}, {}, "0A 0A 0A"},
        BlockCase{"cut_none_sends_nothing", CutBlock{true}, RenderOptions{.PaperCutType = "none"}, ""},
        BlockCase{"cut_partial_type_makes_full_partial", CutBlock{false}, RenderOptions{.PaperCutType = " Partial "},
                  "1D 56 01"},
        BlockCase{"partial_block_on_full_printer", CutBlock{true}, RenderOptions{.PaperCutType = "full"}, "1D 56 01"},
        BlockCase{"full_block_on_full_printer", CutBlock{false}, RenderOptions{.PaperCutType = "anything"}, "1D 56 00"},
        BlockCase{"drawer_pulse", DrawerBlock{}, {}, "1B 70 00 19 FA"},
        BlockCase{"qr_default_size_model_two",
                  QRBlock{"AB", 0, 2},
                  {},
                  "1B 61 01 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 30 "
                  "1D 28 6B 05 00 31 50 30 41 42 1D 28 6B 03 00 31 51 30 1B 61 00"},
        BlockCase{"qr_size_twenty_is_eight_model_one",
                  QRBlock{"A", 20, 1},
                  {},
                  "1B 61 01 1D 28 6B 04 00 31 41 31 00 1D 28 6B 03 00 31 43 08 1D 28 6B 03 00 31 45 30 "
                  "1D 28 6B 04 00 31 50 30 41 1D 28 6B 03 00 31 51 30 1B 61 00"},
        BlockCase{"qr_cyrillic_in_cp866", QRBlock{"Я", 3, 2}, RenderOptions{.Codepage = "cp866"},
                  "1B 61 01 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 03 1D 28 6B 03 00 31 45 30 "
                  "1D 28 6B 04 00 31 50 30 9F 1D 28 6B 03 00 31 51 30 1B 61 00"},
        BlockCase{
            "barcode_with_hri", BarcodeBlock{"EAN13", "123", true}, {}, "1D 48 02 1D 68 50 1D 6B 43 03 31 32 33 0A"},
        BlockCase{
            "barcode_without_hri", BarcodeBlock{"codabar", "A1", false}, {}, "1D 48 00 1D 68 50 1D 6B 47 02 41 31 0A"},
        BlockCase{"image_raster", ImageBlock{std::string("\xF0\x0F", 2), 8, 2}, {}, "1D 76 30 00 01 00 02 00 F0 0F 0A"},
        BlockCase{"sections_encode_in_place_once",
                  IfBlock{"x", {SpaceBlock{1}, EachBlock{"y", {DrawerBlock{}}}}},
                  {},
                  "0A 1B 70 00 19 FA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Render, QRPayloadSizeBytesCarryTheLength) {
  // The largest payload that fits: 65532 + 3 = 65535, or FF FF. One byte more would need 65536,
  // which two length bytes cannot hold; the refusal table covers that case.
  const std::string payload(65532, 'x');
  auto bytes = Render({QRBlock{payload, 0, 2}}, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Store command: 1D 28 6B pL pH with length + 3 = 65535.
  const std::size_t store = bytes->find(std::string("\x31\x50\x30", 3)) - 5;
  // The store command is found by its 31 50 30 bytes, which a payload of x cannot contain, and the
  // five bytes before them are the prefix and the length, low byte first.
  EXPECT_EQ(Hex(bytes->substr(store, 5)), "1D 28 6B FF FF");
}

struct RefusalCase {
  const char* name;
  Block block;
  RenderOptions options;
  std::string message;
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTable, RefusesWithoutBytes) {
  const RefusalCase& c = GetParam();
  // The leading feed encodes without trouble, so the case also shows that bytes made before the
  // failing block are not handed out.
  auto bytes = Render({SpaceBlock{1}, c.block}, c.options);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), c.message);
}

// The limits are hit one step past the edge: 65533 QR bytes, 256 barcode bytes, 65536 rows, and
// 524288 dots, the next multiple of 8 after 524280. The oversized images carry empty data yet
// expect the dimension message, so that check has to come before the data size check. Characters
// that a text line would replace with a blank or a question mark are refused in a barcode or QR
// code, where they would change the encoded value.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RefusalTable,
    ::testing::Values(
        RefusalCase{"barcode_256_bytes",
                    BarcodeBlock{"code39", std::string(256, '1'), true},
                    {},
                    "escpos: barcode data too long"},
        RefusalCase{
            "barcode_type_unknown", BarcodeBlock{" QR ", "1", true}, {}, "escpos: unsupported barcode type \" QR \""},
        RefusalCase{
            "qr_cyrillic_in_cp437", QRBlock{"Ж", 0, 2}, {}, "escpos: unsupported rune for codepage: cp437 rune 'Ж'"},
        RefusalCase{"barcode_control_byte", BarcodeBlock{"code39", "a\x1b", true}, RenderOptions{.Codepage = "cp866"},
                    "escpos: unsupported rune for codepage: cp866 rune '\\x1b'"},
        RefusalCase{"qr_payload_beyond_store_length",
                    QRBlock{std::string(65533, 'x'), 0, 2},
                    {},
                    "escpos: qr payload of 65533 bytes exceeds 65532 bytes"},
        RefusalCase{"image_without_size", ImageBlock{"x", 0, 0}, {}, "escpos: image width and height are required"},
        RefusalCase{"image_width_not_multiple_of_8",
                    ImageBlock{"x", 12, 1},
                    {},
                    "escpos: image width must be aligned to 8 pixels"},
        RefusalCase{"image_data_short", ImageBlock{"x", 16, 1}, {}, "escpos: image data size mismatch"},
        RefusalCase{"image_taller_than_16_bits",
                    ImageBlock{"", 8, 65536},
                    {},
                    "escpos: image of 8x65536 dots exceeds 524280x65535 dots"},
        RefusalCase{"image_wider_than_16_bits",
                    ImageBlock{"", 524288, 1},
                    {},
                    "escpos: image of 524288x1 dots exceeds 524280x65535 dots"},
        RefusalCase{"raster_only_text", TextBlock{{TextLine{{Column{"x", 0, kAlignLeft}}}}},
                    RenderOptions{.RasterOnly = true},
                    "escpos: raster-only text rendering is outside POS-69 primitive scope"},
        RefusalCase{"raster_only_rule", RuleBlock{}, RenderOptions{.RasterOnly = true},
                    "escpos: raster-only text rendering is outside POS-69 primitive scope"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Render, BarcodeOf255BytesIsAccepted) {
  auto bytes = Render({BarcodeBlock{"code39", std::string(255, '1'), true}}, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // 255 is the top value of the one length byte, hence FF directly after the barcode type 45.
  EXPECT_NE(bytes->find(std::string("\x1D\x6B\x45\xFF", 4)), std::string::npos);
}

TEST(Render, UnsupportedRuneErrorIsOfItsKind) {
  auto bytes = Render({QRBlock{"Ж", 0, 2}}, {});
  ASSERT_FALSE(bytes.has_value());
  // Compares the error's kind rather than its text, so the rewording of a message does not break
  // code that branches on the kind.
  EXPECT_TRUE(Is(bytes.error(), kErrUnsupportedRune));
}

TEST(Render, RasterOnlyPrintsEverythingButText) {
  const RenderOptions raster{.RasterOnly = true};
  // Each block here is valid by itself, for instance 8 by 1 dots with one data byte, so a refusal
  // could come only from the raster-only option. Success is checked, not the bytes.
  auto bytes = Render({QRBlock{"A", 0, 2}, BarcodeBlock{"ean8", "1234567", true}, ImageBlock{"\x01", 8, 1},
                       SpaceBlock{1}, CutBlock{}, DrawerBlock{}},
                      raster);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
}

// A million requested lines come out as 255 feeds, not as an error, which bounds the paper one
// block can use.
TEST(Render, SpacingIsCappedAt255Feeds) { EXPECT_EQ(Body({SpaceBlock{1'000'000}}), std::string(255, '\n')); }

TEST(Render, TextBlockOfSeveralLinesPrintsEach) {
  TextBlock block;
  block.Lines = {TextLine{{Column{"a", 0, kAlignLeft}}}, TextLine{{Column{"b", 0, kAlignLeft}}}};
  // Every line gets its own head and trailer, and each is padded to the width of 2 separately.
  EXPECT_EQ(Body({block}, RenderOptions{.CPL = 2}), Head(0, 0, 0) + "a " + kTrailer + Head(0, 0, 0) + "b " + kTrailer);
}

}  // namespace norva::receipt::escpos::escpos_test
