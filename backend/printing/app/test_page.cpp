/*
 * Builds the fixed block list of the printer test page. The code page picks one of two languages
 * once, and each text line then goes through the same helper, so both versions share layout, fonts
 * and order.
 */
#include "backend/printing/app/test_page.h"

#include <string>

#include "backend/printing/domain/printer.h"
#include "common/platform/base/strings.h"

namespace norva::printing::app {

namespace test_page {

// Wraps the text in a block with one line of one column, the shape every text row of the page
// uses.
receipt::TextBlock Line(std::string text, const char* alignment, const char* font, bool bold) {
  receipt::TextBlock block;
  block.Lines.push_back(receipt::TextLine{.Columns = {receipt::Column{.Text = std::move(text)}}});
  block.Alignment = alignment;
  block.Font = font;
  block.Bold = bold;
  return block;
}

}  // namespace test_page

std::vector<receipt::Block> TestPrintBlocks(std::string_view codepage) {
  using receipt::kAlignCenter;
  using receipt::kAlignLeft;
  using receipt::kFontDouble;
  using receipt::kFontNormal;
  using receipt::kFontSmaller;
  using test_page::Line;
  // Trimming and lower-casing let " CP866 " match; an empty or unknown code page falls back to
  // English.
  const bool russian = ToLowerASCII(TrimSpace(codepage)) == kCodepageCP866;
  auto pick = [russian](const char* english, const char* cyrillic) { return std::string(russian ? cyrillic : english); };
  // Blocks are listed in page order: the two blank lines come before the full cut, which has to
  // stay last.
  return {
      Line(pick("PRINT TEST CP437", "ТЕСТ ПЕЧАТИ CP866"), kAlignCenter, kFontDouble, true),
      receipt::RuleBlock{},
      Line(pick("If this text is readable, setup is correct.", "Если текст читается, то настроено корректно."),
           kAlignLeft, kFontNormal, false),
      Line(pick("Size: normal", "Размер: обычный"), kAlignLeft, kFontNormal, false),
      Line(pick("Size: large", "Размер: крупный"), kAlignCenter, kFontDouble, true),
      Line(pick("Size: small", "Размер: мелкий"), kAlignLeft, kFontSmaller, false),
      Line(pick("Symbols: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Символы: АБВГДЕЁЖЗИЙКЛМНОП"), kAlignLeft, kFontNormal, false),
      Line(pick("Symbols: abcdefghijklmnopqrstuvwxyz", "Символы: абвгдеёжзийклмнопр"), kAlignLeft, kFontNormal, false),
      Line(pick("0123456789 !? +-*/= () [] {} #$", "0123456789 № +-*/= () []"), kAlignLeft, kFontNormal, false),
      receipt::SpaceBlock{.Lines = 2},
      receipt::CutBlock{.Partial = false},
  };
}

}  // namespace norva::printing::app
