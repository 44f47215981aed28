/*
 * Checks decimal and date texts character by character, independent of locale. Both functions trim
 * only their own view, so an accepted text may still carry outer spaces.
 */
#include "backend/inventory/domain/stock_documents.h"

#include <chrono>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::inventory {

bool positiveDecimal(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  bool point = false;
  bool digit = false;
  bool nonzero = false;
  for (const char c : trimmed) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  // "007.250" passes through its 7, while "0.00", "." and an empty text fail.
  return digit && nonzero;
}

bool validBusinessDate(std::string_view text) {
  const std::string_view d = TrimSpace(text);
  // The length test comes first, keeping the fixed indexes here and below in bounds.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> fields[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = fields[i].first; k < fields[i].first + fields[i].second; ++k) {
      if (d[k] < '0' || d[k] > '9') return false;
      parts[i] = parts[i] * 10 + (d[k] - '0');
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  // The calendar decides the day's range: "2024-02-29" passes, "2023-02-29" does not.
  return date.ok();
}

}  // namespace norva::inventory
