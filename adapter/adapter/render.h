#pragma once
// Text pages: the receipt's lines drawn in a monospaced font, one line per step, top to bottom, with
// a page break when the next line would reach past the printable height less the margin. The layout
// works in device pixels of a virtual device of the given resolution; PDFs are written with cairo
// in "DejaVu Sans Mono".

#include <cstddef>
#include <string>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::adapter {

struct PageLayout {
  int r = 0;  // pixels per inch (600 when the device reports 0)
  int h = 0;  // font height: a 10-point font
  int s = 0;  // line step: 1.2 times the font height
  int m = 0;  // margin: a quarter inch, the left edge and the top of every page
  int H = 0;  // printable page height; 0 disables page breaks
};

PageLayout pageLayout(int pixels_per_inch, int page_height);

struct LinePosition {
  std::size_t page = 0;
  int y = 0;
};

// Where each of n lines starts.
std::vector<LinePosition> placeLines(const PageLayout& layout, std::size_t n);

// The page of the PDFs the adapter writes: A4 at 600 pixels per inch.
inline constexpr int kPDFResolution = 600;
inline constexpr int kPDFPageWidth = 4961;
inline constexpr int kPDFPageHeight = 7016;

// Writes the lines as a PDF file (at least one page). Failures are ErrIOError.
Status renderTextPDF(const std::string& path, const std::vector<std::string>& lines);

}  // namespace norva::adapter
