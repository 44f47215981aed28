/*
 * Checks the text rules of stock documents by table: which texts pass as a positive decimal or as
 * a business date, and how a time with an offset is read and written back. The time cases go
 * through the parser and the formatter as a round trip, then through the JSON codec.
 */
#include "backend/inventory/domain/stock_documents.h"

#include <gtest/gtest.h>

#include "backend/inventory/domain/offset_time_json.h"

namespace norva::inventory::stock_documents_test {

TEST(StockDocumentRules, PositiveDecimal) {
  // Outer spaces and a bare leading or trailing point pass; a sign, an exponent, a comma or an
  // inner space does not. Zero fails in either spelling, 0 or 0.000.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"0.5", true},     {".5", true},    {"5.", true},       {"007.250", true}, {" 2.500 ", true},
      {"0", false},   {"0.000", false},  {".", false},    {"", false},        {"  ", false},     {"-1", false},
      {"+1", false},  {"1e3", false},    {"1,5", false},  {"1 5", false},     {"1..5", false},   {"1.5.0", false},
      {"\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE
  };
  for (auto [text, want] : cases) EXPECT_EQ(positiveDecimal(text), want) << "'" << text << "'";
}

TEST(StockDocumentRules, ValidBusinessDate) {
  // 2024 is a leap year, so its 29 February passes while 2023-02-29 fails.
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {" 2024-02-29 ", true}, {"2024-12-31", true}, {"2024-02-30", false},
      {"2023-02-29", false}, {"2024-13-01", false},  {"2024-00-10", false}, {"2024-1-05", false},
      {"2024-01-5", false},  {"2024/01/05", false},  {"24-01-05", false},  {"2024-01-05T00", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(validBusinessDate(text), want) << "'" << text << "'";
}

TEST(StockDocumentRules, TimesKeepTheOffsetTheyCameIn) {
  // Trailing zeros of the fraction go (.500 becomes .5), and a zero offset or a small z is written
  // as Z.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T12:30:00.500+03:00", "2024-05-01T12:30:00.5+03:00"},
      {"2024-05-01T00:15:00-05:30", "2024-05-01T00:15:00-05:30"},
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.123456789z", "2024-05-01T09:30:00.123456789Z"},
      {"2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00Z"},
  };
  for (auto [given, written] : cases) {
    auto t = ParseOffsetTime(given);
    ASSERT_TRUE(t) << given;
    EXPECT_EQ(FormatOffsetTime(*t), written) << given;
    // Keeping the offset must not move the instant: 12:30 at +03:00 is still 09:30 UTC.
    EXPECT_EQ(t->UTC, ParseRFC3339(given).value()) << "the instant is the text's";
  }
  EXPECT_FALSE(ParseOffsetTime("2024-05-01 09:30:00"));
  auto decoded = json::DecodeText<std::optional<OffsetTime>>(R"("2024-05-01T12:30:00+03:00")");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value().OffsetSeconds, 3 * 3600);
  EXPECT_FALSE(json::DecodeText<OffsetTime>("12"));
  EXPECT_EQ(json::EncodeText(*decoded), R"("2024-05-01T12:30:00+03:00")");
}

}  // namespace norva::inventory::stock_documents_test
