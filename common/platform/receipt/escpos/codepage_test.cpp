/*
 * Checks both encoders and the code page tables behind them. Two parameterised suites drive
 * Encode, one with texts that must give exact bytes and one with texts that must fail with an
 * exact message. Single tests cover the encoder that cannot fail, the choice of page by name, and
 * the agreement of each page's table with its inverse.
 */
#include "common/platform/receipt/escpos/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace norva::receipt::escpos::codepage_test {

// The name becomes part of the test's name, where GoogleTest wants only letters, digits and
// underscores.
struct EncodeCase {
  const char* name;
  Codepage codepage;
  std::string text;
  std::string want;
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, GivesTheBytes) {
  const EncodeCase& c = GetParam();
  auto got = Encode(c.codepage, c.text);
  // ASSERT leaves the test here on an error, so the line below reads a value that exists.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// In "Итого №1" the letter И is U+0418, entry 8 of CP866, hence 0x88, and № is 0xFC. The alphabet
// case takes the ends of the separate runs 80 to 9F, A0 to AF and E0 to EF, where a shifted table
// would show first.
INSTANTIATE_TEST_SUITE_P(
    Texts, EncodeTable,
    ::testing::Values(
        EncodeCase{"ascii_and_text_controls", Codepage::kCP437, "a ~\t\r\n", "a ~\t\r\n"},
        EncodeCase{"cp866_total_and_numero", Codepage::kCP866, "Итого №1", "\x88\xE2\xAE\xA3\xAE\x20\xFC\x31"},
        EncodeCase{"cp866_alphabet_edges", Codepage::kCP866, "АЯапряЁё", "\x80\x9F\xA0\xAF\xE0\xEF\xF0\xF1"},
        EncodeCase{"cp866_box_drawing_and_degree", Codepage::kCP866, "═°", "\xCD\xF8"},
        EncodeCase{"cp437_latin_letters", Codepage::kCP437, "éÇñ£", "\x82\x80\xA4\x9C"},
        EncodeCase{"cp437_box_drawing", Codepage::kCP437, "│█", "\xB3\xDB"},
        EncodeCase{"replacements_apply_first", Codepage::kCP437, "«a»\u00A0\u2014\u2026\u20AC\u20BD\u00D7\u2019",
                   "\"a\" -...EURRUBx'"},
        EncodeCase{"replacements_in_cp866_too", Codepage::kCP866, "\u201E\u2212\u2018", "\"-'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
  const char* name;
  Codepage codepage;
  std::string text;
  std::string message;
};

class RefuseTable : public ::testing::TestWithParam<RefuseCase> {};

// Checks the kind and the full message: callers can test for the kind, and the message names the
// page and the character.
TEST_P(RefuseTable, RefusesTheFirstMissingCharacter) {
  const RefuseCase& c = GetParam();
  auto got = Encode(c.codepage, c.text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrUnsupportedRune));
  EXPECT_EQ(got.error().message(), c.message);
}

// In "ok Ж" two good letters and a blank come first, and the result is still only the error.
// Unprintable characters appear escaped, the invalid byte as U+FFFD.
INSTANTIATE_TEST_SUITE_P(Texts, RefuseTable,
                         ::testing::Values(RefuseCase{"cyrillic_in_cp437", Codepage::kCP437, "ok Ж",
                                                      "escpos: unsupported rune for codepage: cp437 rune 'Ж'"},
                                           RefuseCase{"latin_accent_in_cp866", Codepage::kCP866, "é",
                                                      "escpos: unsupported rune for codepage: cp866 rune 'é'"},
                                           RefuseCase{"escape_byte", Codepage::kCP437, "\x1b@",
                                                      "escpos: unsupported rune for codepage: cp437 rune '\\x1b'"},
                                           RefuseCase{"delete", Codepage::kCP437, "\x7f",
                                                      "escpos: unsupported rune for codepage: cp437 rune '\\x7f'"},
                                           RefuseCase{"quote", Codepage::kCP866, "\u2122",
                                                      "escpos: unsupported rune for codepage: cp866 rune '™'"},
                                           RefuseCase{"invalid_utf8", Codepage::kCP437, "\xff",
                                                      "escpos: unsupported rune for codepage: cp437 rune '\uFFFD'"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppendPrintable, NeverFails) {
  std::string out;
  // Ж, the escape byte and the invalid byte give one question mark each, the ruble sign gives RUB
  // and the tab a blank.
  AppendPrintable(out, Codepage::kCP437, "Ж\x1b\xff\u20BD\tx");
  EXPECT_EQ(out, "???RUB x");
}

TEST(NormalizeCodepage, OnlyCP866SelectsCP866) {
  EXPECT_EQ(NormalizeCodepage(" Cp866 "), Codepage::kCP866);
  EXPECT_EQ(NormalizeCodepage("cp1251"), Codepage::kCP437);
  EXPECT_EQ(NormalizeCodepage(""), Codepage::kCP437);
}

// A character standing twice in a page would fail here too, as it can encode to only one of its
// two bytes.
TEST(CodepageTables, EveryUpperByteEncodesBackToItself) {
  for (Codepage cp : {Codepage::kCP437, Codepage::kCP866}) {
    const UpperHalf& half = UpperHalfOf(cp);
    for (std::size_t i = 0; i < half.size(); ++i) {
      // Leaves out U+00A0 in both pages, and also « and » in CP437.
      if (!Replacement(half[i]).empty()) continue;  // replaced before the page is asked
      EXPECT_EQ(EncodeRune(cp, half[i]), static_cast<unsigned char>(0x80 + i))
          << std::hex << static_cast<unsigned>(half[i]);
    }
  }
}

}  // namespace norva::receipt::escpos::codepage_test
