/*
 * Binds the layout templates to UTF-8 text: the public functions turn columns into views, and the
 * templates do the arithmetic while Utf8Measure counts and cuts. All cutting steps through
 * CharSize, so a cut falls between characters and a valid sequence is never split.
 */
#include "common/platform/receipt/layout/layout.h"

#include "common/platform/base/strings.h"

namespace norva::receipt::layout {

namespace detail {

namespace layout {
// The byte length of the character at text[i]: a UTF-8 sequence, or 1 for a byte that begins none.
std::size_t CharSize(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  char32_t cp;
  const std::size_t n = DecodeRune(text, i, &cp);
  // A byte that decodes to nothing still counts as one; a size of 0 would keep the loops below
  // from advancing.
  return n == 0 ? 1 : n;
}
}  // namespace layout

std::size_t Utf8Measure::Count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += layout::CharSize(text, i)) ++count;
  return count;
}

std::string_view Utf8Measure::Head(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) i += layout::CharSize(text, i);
  return text.substr(0, i);
}

std::string_view Utf8Measure::Tail(std::string_view text, std::size_t n) {
  const std::size_t count = Count(text);
  if (count <= n) return text;
  // Skips the leading characters and keeps the rest: for "Итого" and n = 3 it skips 2 characters,
  // which are 4 bytes.
  return text.substr(Head(text, count - n).size());
}

}  // namespace detail

namespace layout {
// The views borrow the text and alignment of the columns, which must outlive them.
std::vector<detail::ColumnView> Views(const std::vector<Column>& columns) {
  std::vector<detail::ColumnView> views;
  views.reserve(columns.size());
  for (const Column& c : columns) views.push_back({c.Text, c.Width, c.Align});
  return views;
}
}  // namespace layout

int NormalizeCPL(int cpl) { return cpl < 1 ? 48 : cpl; }

int TextCPL(int cpl, std::string_view font) {
  cpl = NormalizeCPL(cpl);
  // The lower bound matters for a cpl of 1, where 1 / 2 gives 0.
  if (font == kFontDouble) return std::max(cpl / 2, 1);
  return cpl;
}

std::vector<int> ColumnWidths(const std::vector<Column>& columns, int cpl) {
  std::vector<int> widths;
  const std::vector<detail::ColumnView> views = layout::Views(columns);
  detail::Widths<detail::Utf8Measure>(views, cpl, widths);
  return widths;
}

std::string FitAligned(std::string_view text, int width, std::string_view align) {
  return std::string(detail::FitAlignedView<detail::Utf8Measure>(text, width, align));
}

std::string Align(std::string_view text, int width, std::string_view align) {
  std::string out;
  detail::AppendAligned<detail::Utf8Measure>(out, text, width, align);
  return out;
}

std::string RenderColumns(const std::vector<Column>& columns, int cpl) {
  std::string out;
  // Working space that AppendColumns fills with the column widths.
  std::vector<int> widths;
  const std::vector<detail::ColumnView> views = layout::Views(columns);
  detail::AppendColumns<detail::Utf8Measure>(out, views, cpl, widths);
  return out;
}

}  // namespace norva::receipt::layout
