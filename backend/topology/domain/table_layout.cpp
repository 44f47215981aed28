/*
 * Decides whether a table's position, size, shape and rotation are acceptable on a canvas of 100
 * by 100. The four numbers arrive as text so that their written precision can be checked before
 * conversion. Shape and rotation come next, then the fit of the rotated outline, and the first
 * failure is returned.
 */
#include "backend/topology/domain/topology.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::topology {

namespace table_layout {

// Absorbs rounding in the sine and cosine terms, so a table exactly on the edge is not refused.
constexpr double kCanvasTolerance = 0.00000001;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One to three digits, then optionally a point and one or two digits: nothing else, no sign, no blanks.
bool HasLayoutPrecision(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Refuses ".5" (no digit) and "1234" (four).
  if (i < 1 || i > 3) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  // "12." leaves 0 digits and "12.345" leaves 3; both are refused.
  std::size_t fraction = s.size() - i - 1;
  if (fraction < 1 || fraction > 2) return false;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (!IsDigit(s[j])) return false;
  }
  return true;
}

std::optional<double> ReadDecimal(std::string_view s) {
  // Must precede from_chars, which would also accept a minus sign or an exponent.
  if (!HasLayoutPrecision(s)) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace table_layout

Status ValidateTableLayout(std::string_view x_text, std::string_view y_text, std::string_view width_text,
                           std::string_view height_text, std::string_view shape, int rotation) {
  using domainerror::kErrInvalidDomainOperation;
  double values[4];
  const std::string_view texts[4] = {x_text, y_text, width_text, height_text};
  for (int i = 0; i < 4; ++i) {
    auto value = table_layout::ReadDecimal(texts[i]);
    if (!value) return Fail(kErrInvalidDomainOperation, "layout decimal precision must be <=2");
    values[i] = *value;
  }
  const double x = values[0], y = values[1], width = values[2], height = values[3];

  const bool circle = shape == kTableShapeCircle;
  // Comparing doubles exactly works here: "10.5" and "10.50" parse to the same value.
  if (width <= 0 || height <= 0 || rotation < 0 || rotation > 359 || (!circle && shape != kTableShapeRectangle) ||
      (circle && width != height)) {
    return Fail(kErrInvalidDomainOperation, "invalid layout size, shape or rotation");
  }

  double box_width = width;
  double box_height = height;
  // Turning a circle leaves its bounding box unchanged.
  if (!circle) {
    const double theta = rotation * std::numbers::pi / 180.0;
    box_width = std::abs(width * std::cos(theta)) + std::abs(height * std::sin(theta));
    box_height = std::abs(height * std::cos(theta)) + std::abs(width * std::sin(theta));
  }
  // Rotation is about the centre. A 40 by 20 table at 0,0 turned by 90 has its centre at 20,10 and
  // a box of 20 by 40, so its top is at -10 and it is refused; with y at 10 it fits.
  const double centre_x = x + width / 2;
  const double centre_y = y + height / 2;
  constexpr double kTolerance = table_layout::kCanvasTolerance;
  if (centre_x - box_width / 2 < -kTolerance || centre_y - box_height / 2 < -kTolerance ||
      centre_x + box_width / 2 > 100 + kTolerance || centre_y + box_height / 2 > 100 + kTolerance) {
    return Fail(kErrInvalidDomainOperation, "rotated layout exceeds canvas");
  }
  return Ok();
}

}  // namespace norva::topology
