#pragma once
// For tests: blocks written the short way.

#include <string>
#include <utility>
#include <vector>

#include "common/platform/receipt/ir/blocks.h"

namespace norva::receipt::testsupport {

// A text block of one line of these columns.
inline TextBlock Text(std::vector<Column> columns, Alignment align = kAlignLeft, Font font = kFontNormal,
                      bool bold = false) {
  TextBlock b;
  b.Lines.push_back(TextLine{std::move(columns)});
  b.Alignment = std::move(align);
  b.Font = std::move(font);
  b.Bold = bold;
  return b;
}

}  // namespace norva::receipt::testsupport
