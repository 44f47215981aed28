/*
 * Accepts a type string only on an exact match with one of four constants.
 */
#include "backend/catalog/domain/catalog.h"

namespace norva::catalog {

bool IsCatalogItemType(std::string_view type) {
  return type == kCatalogItemDish || type == kCatalogItemGood || type == kCatalogItemSemiFinished ||
         type == kCatalogItemService;
}

}  // namespace norva::catalog
