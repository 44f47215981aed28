#pragma once
// TrimSpace for the calculator's per-line checks: the usual case, a text with nothing to trim, is
// decided inline; anything else goes to TrimSpace itself.

#include <string_view>

#include "common/platform/base/strings.h"

namespace norva::pricing {

inline std::string_view Trimmed(std::string_view s) {
  // The characters TrimSpace removes.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (!s.empty() && !space(s.front()) && !space(s.back())) return s;
  return TrimSpace(s);
}

}  // namespace norva::pricing
