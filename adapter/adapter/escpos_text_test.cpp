/*
 * Checks the line decoder against a table of byte streams, then checks the code page 866 decoding
 * against fixed letters and against the receipt encoder. The encoder comparisons keep the two
 * separately written mappings in step, so a change to one side alone shows up here.
 */
#include "adapter/adapter/escpos_text.h"

#include <gtest/gtest.h>

#include "common/platform/receipt/escpos/codepage.h"

namespace norva::adapter::escpos_text_test {

using Lines = std::vector<std::string>;

// Builds the string byte by byte, so zero bytes inside a command are kept; a plain literal
// converted to a string would end at the first zero.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(ESCPOSText, LinesFromPrinterBytes) {
  // The length 8 covers 49, 80, 48 and the five bytes of "hello". Function 80 is 0x50, which
  // stores without printing, so no line is expected from it.
  const std::string qr_store = B({0x1D, '(', 'k', 8, 0, 49, 80, 48}) + "hello";
  const std::string qr_print = B({0x1D, '(', 'k', 3, 0, 49, 0x51, 48});
  // 48 bytes per row times 100 rows is 4800 bytes. They are 0xFF, so a skip that is too short
  // would show up as question marks.
  std::string image = B({0x1D, 'v', '0', 0, 48, 0, 100, 0}) + std::string(4800, '\xFF');
  struct Case {
    std::string name;
    std::string input;
    Lines lines;
  } cases[] = {
      {"empty", "", {}},
      {"no line feed", "Hi", {"Hi"}},
      {"empty line between", "a\n\nb\n", {"a", "", "b"}},
      {"spaces only", "   \nx", {"", "x"}},
      {"trailing spaces trimmed, leading kept", "  a b   \n", {"  a b"}},
      {"crlf ends a line once, tab disappears", "a\tb\r\nc", {"ab", "c"}},
      {"cp866 after ESC t 17", B({0x1B, 't', 17, 0x80, 0xFC, 0xA0, 0xE0, 0xF0, 0xF1}), {"А№арЁё"}},
      {"question marks without code page", B({0x80, 0xFC, 'a'}), {"??a"}},
      {"question marks after ESC t 0", B({0x1B, 't', 17, 0x1B, 't', 0, 0x80}), {"?"}},
      {"cut mid-line", "total  " + B({0x1D, 'V', 0}) + "next", {"total", std::string(32, '-'), "next"}},
      {"cut at line start", "a\n" + B({0x1D, 'V', 66}), {"a", std::string(32, '-')}},
      {"one QR for store and print", "x" + qr_store + qr_print + "y", {"x", "[QR]", "y"}},
      {"image skipped whole", "a\n" + image + "b", {"a", "[IMAGE]", "b"}},
      {"barcode", B({0x1D, 'k', 73, 3}) + "123z", {"[BARCODE]", "z"}},
      {"barcode past the end", "p" + B({0x1D, 'k', 73, 50}) + "12", {"p", "[BARCODE]"}},
      {"bold, alignment and size skipped", B({0x1B, 'E', 1}) + "A" + B({0x1B, 'a', 1, 0x1D, '!', 0x11}) + "B", {"AB"}},
      {"drawer pulse skipped", B({0x1B, 'p', 0, 25, 250}) + "C", {"C"}},
      {"unknown ESC skips two", B({0x1B, '@'}) + "D", {"D"}},
      {"truncated ESC keeps the line", "keep" + B({0x1B}), {"keep"}},
      {"truncated GS keeps the line", "keep" + B({0x1D}), {"keep"}},
      {"truncated GS ( keeps the line", "keep" + B({0x1D, '(', 'k', 3}), {"keep"}},
      {"truncated GS v keeps the line", "keep" + B({0x1D, 'v', '0', 0}), {"keep"}},
      {"truncated ESC t", "keep" + B({0x1B, 't'}), {"keep"}},
      {"control bytes dropped", B({'a', 0x00, 0x07, 0x7F, 'b'}), {"ab"}},
  };
  // The case name is printed on failure, since all cases share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(decodeESCPOSLines(c.input), c.lines) << c.name;
}

TEST(ESCPOSText, ReadsBackWhatTheEncoderWrites) {
  auto text = receipt::escpos::EncodeCP866("Итого Ёё №5");
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(decodeESCPOSLines(B({0x1B, 't', 17}) + *text + "\n"), Lines{"Итого Ёё №5"});
}

TEST(CP866, OneCharacterPerByte) {
  EXPECT_EQ(decodeByteCP866(0x80), U'А');
  EXPECT_EQ(decodeByteCP866(0x9F), U'Я');
  EXPECT_EQ(decodeByteCP866(0xAF), U'п');
  EXPECT_EQ(decodeByteCP866(0xE0), U'р');
  EXPECT_EQ(decodeByteCP866(0xEF), U'я');
  EXPECT_EQ(decodeByteCP866('\t'), U'\t');
  // These lie at the edges of the undecoded ranges, such as 0xB0 and 0xDF around the box-drawing
  // block, so an off-by-one range check fails here.
  for (int b : {0x00, 0x1B, 0x7F, 0xB0, 0xDF, 0xF2, 0xFB, 0xFD, 0xFF}) {
    EXPECT_EQ(decodeByteCP866(static_cast<unsigned char>(b)), U'\uFFFD') << b;
  }
  EXPECT_EQ(DecodeCP866(B({0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2, 0x21})), "Привет!");
  // The letters agree with the encoder's code page table.
  const auto& upper = receipt::escpos::UpperHalfOf(receipt::escpos::Codepage::kCP866);
  // The counter is an int because an unsigned char would wrap at 0xFF and never end the loop. The
  // encoder's table starts at 0x80, so byte 0xE0 is compared with entry 96; bytes that decode to
  // U+FFFD are left out.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char32_t c = decodeByteCP866(static_cast<unsigned char>(b));
    if (c != U'\uFFFD') { EXPECT_EQ(c, upper[b - 0x80]) << b; }
  }
}

}  // namespace norva::adapter::escpos_text_test
