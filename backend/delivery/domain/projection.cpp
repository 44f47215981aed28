/*
 * Produces the canonical text and hash of a projection document and reads its basket into plain
 * structs. The text and hash functions leave the hash member out of what they cover, which lets
 * SealProjection store the hash inside the document it describes. Failures come back as errors in
 * the Result, and no state is kept.
 */
#include "backend/delivery/domain/projection.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery {

Result<std::string> ProjectionCanonicalText(std::string_view document) {
  return syncjson::delivery::CanonicalDocumentText(document, kProjectionHashMember);
}

Result<std::string> ProjectionHash(std::string_view document) {
  return syncjson::delivery::CanonicalDocumentHash(document, kProjectionHashMember);
}

Result<std::string> SealProjection(std::string_view document) {
  // The stored hash, if there is one, does not enter the new one, so sealing a sealed document
  // again gives the same hash.
  NORVA_TRY(std::string hash, ProjectionHash(document));
  NORVA_TRY(json::Json doc, json::ParseWhole(document));
  if (!doc.is_object()) return Fail(domainerror::kErrInvalidDomainOperation, "projection is not an object");
  doc[kProjectionHashMember] = hash;
  // No member is excluded in this call, unlike in the two functions above, so the hash just set
  // stays in the text.
  return syncjson::delivery::CanonicalDocumentText(json::Dump(doc, false));
}

Result<ProjectionBasket> ReadProjectionBasket(std::string_view basket_json) {
  NORVA_TRY(json::Json doc, json::ParseWhole(basket_json));
  const auto bad = [] { return Fail(domainerror::kErrInvalidDomainOperation, "projection basket is unreadable"); };
  if (!doc.is_object()) return bad();
  ProjectionBasket out;
  // Returns false just for a value of the wrong type. An absent or null member returns true and
  // leaves the field at its default, so a caller can't tell the two from an empty string.
  const auto text = [](const json::Json& obj, const char* key, std::string& into) -> bool {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text(doc, "currency", out.Currency)) return bad();
  auto lines = doc.find("lines");
  // A basket with absent or null lines reads as one with no lines.
  if (lines != doc.end() && !lines->is_null()) {
    if (!lines->is_array()) return bad();
    for (const json::Json& l : *lines) {
      if (!l.is_object()) return bad();
      ProjectionBasketLine line;
      if (!text(l, "external_line_id", line.ExternalLineID) ||
          !text(l, "external_menu_item_id", line.ExternalMenuItemID) || !text(l, "menu_item_id", line.MenuItemID) ||
          !text(l, "unit_code", line.UnitCode)) {
        return bad();
      }
      auto q = l.find("quantity");
      if (q != l.end() && !q->is_null()) {
        // A fraction such as 1.5 or a quoted "2" is refused, not rounded or converted. An absent
        // or null quantity stays 0.
        if (!q->is_number_integer()) return bad();
        line.Quantity = q->get<std::int64_t>();
      }
      out.Lines.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace norva::delivery
