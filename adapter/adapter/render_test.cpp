/*
 * Checks the page layout against worked numbers, then writes PDFs with renderTextPDF and reads
 * them back with the pdftotext program, which must be installed. Pages are counted by the form
 * feeds in its output.
 */
#include "adapter/adapter/render.h"

#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/platform/base/strings.h"
#include "testing/temp_dir.h"

namespace norva::adapter::render_test {

// A resolution of 0 must give the same layout as 600. The 203 row shows the rounding: 2030 / 72
// gives 28, 336 / 10 gives 33, and 203 / 4 gives 50.
TEST(PageLayout, PureFunctionsOfThePageMetrics) {
  struct Case {
    int dpi, height;
    PageLayout want;
  } cases[] = {
      {600, 7016, {600, 83, 99, 150, 7016}},
      {0, 7016, {600, 83, 99, 150, 7016}},
      {300, 3508, {300, 41, 49, 75, 3508}},
      {203, 0, {203, 28, 33, 50, 0}},
  };
  for (const auto& c : cases) {
    PageLayout l = pageLayout(c.dpi, c.height);
    EXPECT_EQ(l.r, c.want.r);
    EXPECT_EQ(l.h, c.want.h);
    EXPECT_EQ(l.s, c.want.s);
    EXPECT_EQ(l.m, c.want.m);
    EXPECT_EQ(l.H, c.want.H);
  }
}

TEST(PageLayout, PageBreaks) {
  auto at600 = placeLines(pageLayout(600, 7016), 70);
  EXPECT_EQ(at600[0].y, 150);
  EXPECT_EQ(at600[1].y, 249);
  EXPECT_EQ(at600[2].y, 348);
  EXPECT_EQ(at600[66].page, 0u);
  EXPECT_EQ(at600[67].page, 1u) << "67 lines a page";
  EXPECT_EQ(at600[67].y, 150);
  // Rounding makes the smaller page hold one line more: 68 lines end at 75 + 68 * 49 = 3407,
  // within 3508 - 75 = 3433, and a 69th would end at 3456.
  auto at300 = placeLines(pageLayout(300, 3508), 70);
  EXPECT_EQ(at300[67].page, 0u);
  EXPECT_EQ(at300[68].page, 1u) << "68 lines a page";
  // Height 0 turns page breaks off, so all 500 lines stay on the first page.
  auto endless = placeLines(pageLayout(600, 0), 500);
  EXPECT_EQ(endless.back().page, 0u);
  EXPECT_TRUE(placeLines(pageLayout(600, 7016), 0).empty());
}

// The text of a PDF as pdftotext reads it (layout kept, page breaks as form feeds).
std::string PDFText(const std::string& path) {
  const std::string out = path + ".txt";
  // The path sits in single quotes for the shell, so it must not contain one itself.
  const std::string cmd = "/usr/bin/pdftotext -layout -enc UTF-8 '" + path + "' '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return norva::testing::ReadFile(out);
}

TEST(RenderPDF, TextReadsBackLineForLine) {
  norva::testing::TempDir dir;
  const std::string path = dir.File("r.pdf");
  // Covers Cyrillic text, a blank line and a run of spaces, each of which must survive the round
  // trip.
  std::vector<std::string> lines{"Кафе «Норва»", "", "Итого:      1 250,00", "№ 17 Ёё", "--------------------------------"};
  ASSERT_TRUE(renderTextPDF(path, lines).has_value());
  std::string text = PDFText(path);
  std::vector<std::string> got;
  // pdftotext may pad lines and ends each page with a form feed, so both are stripped, as are
  // blank lines at the end.
  for (std::string_view line : Split(text, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\f')) line.remove_suffix(1);
    got.emplace_back(line);
  }
  while (!got.empty() && got.back().empty()) got.pop_back();
  EXPECT_EQ(got, lines);
}

TEST(RenderPDF, LongReceiptsBreakIntoPagesAndEmptyOnesHaveOne) {
  norva::testing::TempDir dir;
  std::vector<std::string> lines;
  // One line more than the 67 that fit on a page.
  for (int i = 0; i < 68; ++i) lines.push_back("line " + std::to_string(i));
  ASSERT_TRUE(renderTextPDF(dir.File("long.pdf"), lines).has_value());
  const std::string text = PDFText(dir.File("long.pdf"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2) << "two pages";
  ASSERT_TRUE(renderTextPDF(dir.File("empty.pdf"), {}).has_value());
  const std::string empty = PDFText(dir.File("empty.pdf"));
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\f'), 1) << "one blank page";
  // The folder is not created on the way: a path in a missing one is a failure.
  EXPECT_FALSE(renderTextPDF(dir.File("missing/x.pdf"), {"a"}).has_value());
}

}  // namespace norva::adapter::render_test
