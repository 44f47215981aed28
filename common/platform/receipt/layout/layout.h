#pragma once
// Text layout: fitting the columns of one printed line into the printer's characters per line.
// A character is one Unicode code point of UTF-8 text; a byte that is not valid UTF-8 counts as one.
// Widths count characters, not bytes and not display cells.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/receipt/ir/blocks.h"

namespace norva::receipt::layout {

// Values below 1 become 48.
int NormalizeCPL(int cpl);
// The width of a text line in the font: half the normalised cpl (at least 1) for "double", else the
// normalised cpl.
int TextCPL(int cpl, std::string_view font);

// The width of every column at cpl: fixed columns keep theirs; a right-aligned fixed column whose text
// is longer grows into the room the automatic columns can spare (each keeps at least one character);
// the automatic columns share the rest, the first ones getting one more when it does not divide.
// Without automatic columns the fixed widths stand, even beyond cpl.
std::vector<int> ColumnWidths(const std::vector<Column>& columns, int cpl);
// The text cut to width characters: a "right" column keeps its last ones, any other its first ones.
// A width of 0 or less, or a text that fits, leaves it unchanged.
std::string FitAligned(std::string_view text, int width, std::string_view align);
// The text padded with blanks to width: in front for "right", half in front (rounded down) and the
// rest behind for "center", behind otherwise. A text of width characters or more is unchanged.
std::string Align(std::string_view text, int width, std::string_view align);
// One printed line, without line end: each column fitted and padded to its width, joined without
// separator. No columns give the empty text.
std::string RenderColumns(const std::vector<Column>& columns, int cpl);

namespace detail {

// How the layout counts and cuts characters: UTF-8 code points for template text, bytes for text
// already in a single-byte code page (the encoder lays its lines out after encoding them).
struct Utf8Measure {
  static std::size_t Count(std::string_view text);
  static std::string_view Head(std::string_view text, std::size_t n);
  static std::string_view Tail(std::string_view text, std::size_t n);
};
struct ByteMeasure {
  static std::size_t Count(std::string_view text) { return text.size(); }
  static std::string_view Head(std::string_view text, std::size_t n) { return text.substr(0, n); }
  static std::string_view Tail(std::string_view text, std::size_t n) {
    return n >= text.size() ? text : text.substr(text.size() - n);
  }
};

// A column as the layout reads it.
struct ColumnView {
  std::string_view text;
  int width = 0;
  std::string_view align;
};

template <class Measure>
void Widths(std::span<const ColumnView> columns, int cpl, std::vector<int>& widths) {
  cpl = NormalizeCPL(cpl);
  widths.assign(columns.size(), 0);
  long long fixed_sum = 0;
  long long autos = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].width >= 1) {
      widths[i] = columns[i].width;
      fixed_sum += columns[i].width;
    } else {
      ++autos;
    }
  }
  if (autos == 0) return;
  long long spare = cpl - fixed_sum - autos;
  for (std::size_t i = columns.size(); i-- > 0 && spare > 0;) {
    if (columns[i].width < 1 || columns[i].align != kAlignRight) continue;
    const long long length = static_cast<long long>(Measure::Count(columns[i].text));
    if (length <= widths[i]) continue;
    const long long grow = std::min(length - widths[i], spare);
    widths[i] += static_cast<int>(grow);
    spare -= grow;
    fixed_sum += grow;
  }
  long long rest = std::max(cpl - fixed_sum, autos);
  long long share = rest / autos;
  long long extra = rest % autos;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].width >= 1) continue;
    widths[i] = static_cast<int>(share + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
}

template <class Measure>
std::string_view FitAlignedView(std::string_view text, int width, std::string_view align) {
  if (width <= 0) return text;
  const std::size_t n = static_cast<std::size_t>(width);
  if (Measure::Count(text) <= n) return text;
  return align == kAlignRight ? Measure::Tail(text, n) : Measure::Head(text, n);
}

template <class Measure>
void AppendAligned(std::string& out, std::string_view text, int width, std::string_view align) {
  const long long pad = static_cast<long long>(width) - static_cast<long long>(Measure::Count(text));
  if (pad <= 0) {
    out.append(text);
    return;
  }
  long long before = 0;
  if (align == kAlignRight) {
    before = pad;
  } else if (align == kAlignCenter) {
    before = pad / 2;
  }
  out.append(static_cast<std::size_t>(before), ' ');
  out.append(text);
  out.append(static_cast<std::size_t>(pad - before), ' ');
}

template <class Measure>
void AppendColumns(std::string& out, std::span<const ColumnView> columns, int cpl, std::vector<int>& widths) {
  if (columns.empty()) return;
  Widths<Measure>(columns, NormalizeCPL(cpl), widths);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    AppendAligned<Measure>(out, FitAlignedView<Measure>(columns[i].text, widths[i], columns[i].align), widths[i],
                           columns[i].align);
  }
}

}  // namespace detail

}  // namespace norva::receipt::layout
