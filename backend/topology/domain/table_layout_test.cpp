/*
 * Checks the rules for drawn table layouts and the JSON form of the topology records. Layout tests
 * build Case rows and hand them to ExpectLayout, which runs ValidateTableLayout and compares the
 * whole error message, so both the decision and the wording are fixed. The rows go from malformed
 * number texts through size, shape and rotation to the rotated box, the order in which the
 * validator reports them. The last test encodes records and searches the text for members that
 * must or must not appear.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/topology/domain/topology.h"
#include "common/platform/json/codec.h"

namespace norva::topology::table_layout_test {

// The members stand in the parameter order of ValidateTableLayout, with the expected detail last,
// since the tests fill them by position.
struct Case {
  std::string x, y, width, height, shape;
  int rotation;
  std::string error;  // the detail; empty: valid
};

void ExpectLayout(const Case& c) {
  // Failures are reported at lines of this helper, so the trace adds the values that tell which
  // row failed.
  SCOPED_TRACE(c.x + "," + c.y + " " + c.width + "x" + c.height + " " + c.shape + " @" + std::to_string(c.rotation));
  Status s = ValidateTableLayout(c.x, c.y, c.width, c.height, c.shape, c.rotation);
  if (c.error.empty()) {
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return;
  }
  // ASSERT leaves the helper here, so the error is not read from a status that holds none.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid domain operation: " + c.error);
  EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation));
}

constexpr char kPrecision[] = "layout decimal precision must be <=2";
constexpr char kShape[] = "invalid layout size, shape or rotation";
constexpr char kCanvas[] = "rotated layout exceeds canvas";

TEST(ValidateTableLayout, DecimalPrecision) {
  // Each of the four texts is checked, in the order x, y, width, height.
  for (std::string bad : {"12.345", "1000", "-1", ".5", "", "5.", " 5", "5 ", "+5", "1e2", "٣"}) {
    // One text is bad at a time, so a rejection can only come from that field. "1000" has four
    // integer digits, "12.345" three fractional ones, and ".5" and "5." lack digits on one side of
    // the point.
    ExpectLayout({bad, "0", "10", "10", "rectangle", 0, kPrecision});
    ExpectLayout({"0", bad, "10", "10", "rectangle", 0, kPrecision});
    ExpectLayout({"0", "0", bad, "10", "rectangle", 0, kPrecision});
    ExpectLayout({"0", "0", "10", bad, "rectangle", 0, kPrecision});
  }
  // The precision check comes before the others.
  ExpectLayout({"1.234", "0", "0", "10", "Rectangle", 400, kPrecision});
  for (std::string good : {"0", "7.5", "05", "0.25"}) ExpectLayout({good, good, "10", "10", "rectangle", 0, ""});
  // "100.00" uses the full three integer and two fractional digits, and 0 + 100 just touches the
  // canvas edge.
  ExpectLayout({"0", "0", "100.00", "100", "rectangle", 0, ""});
}

TEST(ValidateTableLayout, SizeShapeAndRotation) {
  // "0.00" is a well-formed decimal, so it passes the precision check and fails for not being
  // positive. Shape names are matched exactly, without trimming or case folding. 10 by 10.5 is
  // refused for a circle but accepted for a rectangle.
  const Case cases[] = {
      {"0", "0", "0", "10", "rectangle", 0, kShape},
      {"0", "0", "10", "0.00", "rectangle", 0, kShape},
      {"0", "0", "10", "10", "rectangle", 360, kShape},
      {"0", "0", "10", "10", "rectangle", -1, kShape},
      {"0", "0", "10", "10", "Rectangle", 0, kShape},
      {"0", "0", "10", "10", " circle", 0, kShape},
      {"0", "0", "10", "10", "", 0, kShape},
      {"0", "0", "10", "10.5", "circle", 0, kShape},
      {"0", "0", "10", "10", "circle", 359, ""},
      {"10", "10", "10", "10.5", "rectangle", 359, ""},
  };
  for (const Case& c : cases) ExpectLayout(c);
}

TEST(ValidateTableLayout, RotatedBoundingBoxStaysOnTheCanvas) {
  // With y = 15 the 40 × 10 table has its centre at (20, 20); a quarter turn gives x 15..25 and y
  // 0..40, which just fits. With y = 0 the same turn would reach y = -15.
  const Case cases[] = {
      // A full-canvas square stays inside at a quarter turn, up to floating-point error.
      {"0", "0", "100", "100", "rectangle", 0, ""},
      {"0", "0", "100", "100", "rectangle", 90, ""},
      {"0", "0", "100", "100", "rectangle", 180, ""},
      {"0", "0", "100", "100", "rectangle", 45, kCanvas},
      // 40 × 10 at the corner: at 90° its box is 10 × 40 about the centre (20, 5).
      {"0", "0", "40", "10", "rectangle", 0, ""},
      {"0", "0", "40", "10", "rectangle", 90, kCanvas},
      {"0", "15", "40", "10", "rectangle", 90, ""},
      {"0", "15", "40", "10", "rectangle", 270, ""},
      // The unrotated box itself must fit.
      {"60.5", "0", "40", "10", "rectangle", 0, kCanvas},
      {"0", "90.01", "40", "10", "rectangle", 0, kCanvas},
      {"60", "90", "40", "10", "rectangle", 0, ""},
      // A 10 × 10 square turned 45° needs 10·√2 ≈ 14.14: its centre must be 7.07 from each edge.
      {"2.08", "2.08", "10", "10", "rectangle", 45, ""},
      {"2.07", "2.07", "10", "10", "rectangle", 45, kCanvas},
  };
  for (const Case& c : cases) ExpectLayout(c);
  // A circle never widens.
  for (int rotation = 0; rotation <= 359; ++rotation) ExpectLayout({"80", "80", "20", "20", "circle", rotation, ""});
}

TEST(TopologyRecords, TableLayoutIsNullWhenAbsentAndOmittedFieldsStayOut) {
  Table t;
  t.ID = "t1";
  t.RestaurantID = "r1";
  t.SectionID = "s1";
  t.Name = "1";
  t.Seats = 4;
  std::string text = json::EncodeText(t);
  // Layout is encoded without kOmitEmpty, so an undrawn table still has the member, while the
  // empty floor plan id is dropped.
  EXPECT_NE(text.find(R"("layout":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("floor_plan_id"), std::string::npos) << text;

  t.FloorPlanID = "fp1";
  t.Layout = TableLayout{"10", "20.5", "15", "15", "circle", 0};
  EXPECT_NE(json::EncodeText(t).find(
                R"("layout":{"x_percent":"10","y_percent":"20.5","width_percent":"15","height_percent":"15",)"
                R"("shape":"circle","rotation_degrees":0})"),
            std::string::npos);

  // A default section has empty ids and no sync time, the values kOmitEmpty leaves out.
  RestaurantSection s;
  s.ID = "s1";
  std::string section = json::EncodeText(s);
  for (const char* omitted : {"floor_plan_id", "warehouse_id", "access_tag_id", "synced_at"}) {
    EXPECT_EQ(section.find(omitted), std::string::npos) << omitted;
  }
  SalesPoint p;
  EXPECT_EQ(json::EncodeText(p).find("edge_node_device_id"), std::string::npos);
}

}  // namespace norva::topology::table_layout_test
