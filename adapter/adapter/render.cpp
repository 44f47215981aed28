/*
 * Lays out text lines on pages in device pixels and draws them into a PDF with cairo. pageLayout
 * derives the measures from the resolution, placeLines turns them into a page and a top edge per
 * line, and renderTextPDF draws at those places.
 */
#include "adapter/adapter/render.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include "adapter/adapter/errors.h"

namespace norva::adapter {

PageLayout pageLayout(int pixels_per_inch, int page_height) {
  PageLayout l;
  l.r = pixels_per_inch == 0 ? 600 : pixels_per_inch;
  // Rounds down: at 600 pixels per inch the font is 6000 / 72 = 83 high, and the step 83 * 12 / 10
  // = 99.
  l.h = static_cast<int>(static_cast<std::int64_t>(l.r) * 10 / 72);
  l.s = l.h * 12 / 10;
  l.m = l.r / 4;
  l.H = page_height;
  return l;
}

std::vector<LinePosition> placeLines(const PageLayout& l, std::size_t n) {
  std::vector<LinePosition> out;
  out.reserve(n);
  std::size_t page = 0;
  int y = l.m;
  for (std::size_t i = 0; i < n; ++i) {
    if (l.H != 0 && l.H - l.m < y + l.s) {
      ++page;
      y = l.m;
    }
    out.push_back({page, y});
    y += l.s;
  }
  return out;
}

Status renderTextPDF(const std::string& path, const std::vector<std::string>& lines) {
  // c_str would cut the path at the zero byte and a different file would be written.
  if (path.find('\0') != std::string::npos) return Fail(ErrIOError);
  const double scale = 72.0 / kPDFResolution;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kPDFPageWidth * scale, kPDFPageHeight * scale);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Fail(Wrap(ErrIOError, "create pdf surface"));
  }
  cairo_t* cr = cairo_create(surface);
  // cairo measures PDFs in points. With the factor 72 / 600 = 0.12 the drawing below can use
  // layout pixels.
  cairo_scale(cr, scale, scale);
  const PageLayout layout = pageLayout(kPDFResolution, kPDFPageHeight);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, layout.h);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_font_extents_t extents;
  cairo_font_extents(cr, &extents);
  const std::vector<LinePosition> positions = placeLines(layout, lines.size());
  std::size_t page = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    while (positions[i].page > page) {
      cairo_show_page(cr);
      ++page;
    }
    if (lines[i].empty()) continue;
    // y is the top of the line while cairo places text by its baseline, hence the ascent.
    cairo_move_to(cr, layout.m, positions[i].y + extents.ascent);
    cairo_show_text(cr, lines[i].c_str());
  }
  // Ends the last page, and gives an empty list its one blank page.
  cairo_show_page(cr);
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the surface status is read after it, and before
  // the surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t written = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (drawn != CAIRO_STATUS_SUCCESS) return Fail(Wrap(ErrIOError, cairo_status_to_string(drawn)));
  if (written != CAIRO_STATUS_SUCCESS) return Fail(Wrap(ErrIOError, cairo_status_to_string(written)));
  return Ok();
}

}  // namespace norva::adapter
