#pragma once
// The provider order projection's canonical text and hash, and the reading form of its basket. The
// canonical text is the delivery documents' one (members sorted by key bytes at every depth, no white
// space, lower-case \u00XX escapes for control characters, '<', '>', '&', U+2028 and U+2029), so the
// hash written here is the one the delivery inbox recomputes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

inline constexpr char kProjectionHashMember[] = "projection_hash";

// The canonical text of the document without its top-level "projection_hash".
Result<std::string> ProjectionCanonicalText(std::string_view document);
// SHA-256 (lower-case hex) of ProjectionCanonicalText.
Result<std::string> ProjectionHash(std::string_view document);
// The canonical text of the document with "projection_hash" set to its hash (replacing any stored one).
Result<std::string> SealProjection(std::string_view document);

// The provider basket as the projection carries it, read for the checks against the order's lines.
struct ProjectionBasketLine {
  std::string ExternalLineID;
  std::string ExternalMenuItemID;
  std::string MenuItemID;
  std::int64_t Quantity = 0;
  std::string UnitCode;
};
struct ProjectionBasket {
  std::string Currency;
  std::vector<ProjectionBasketLine> Lines;
};
// Reads the members named above; other members are ignored. A member of the wrong type is an error.
Result<ProjectionBasket> ReadProjectionBasket(std::string_view basket_json);

}  // namespace norva::delivery
