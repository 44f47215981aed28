/*
 * Checks the item kind test and the JSON form of the catalog records. It encodes hand-built
 * records and compares the exact text, then decodes cloud-style text and looks at single members,
 * so both the member names and the order in which they are written are pinned.
 */
#include "backend/catalog/domain/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/json/codec.h"

namespace norva::catalog::catalog_test {

TEST(CatalogItemType, OnlyTheFourKindsExactly) {
  for (std::string kind : {"dish", "good", "semi_finished", "service"}) EXPECT_TRUE(IsCatalogItemType(kind)) << kind;
  // A changed letter case, a leading space or a hyphen in place of the underscore is enough to be
  // refused.
  for (std::string kind : {"", "Dish", " good", "semi-finished", "ticket"}) {
    EXPECT_FALSE(IsCatalogItemType(kind)) << kind;
  }
}

TEST(CatalogRecords, OptionalMembersStayOutOfTheJSON) {
  // Folder, accounting category, validity mode and expiry stay unset and must be missing from the
  // text, while the flags left false must still be written.
  CatalogItem item;
  item.ID = "i1";
  item.Type = kCatalogItemDish;
  item.Name = "Борщ";
  item.SKU = "SKU-1";
  item.BaseUnit = "pcs";
  item.Active = true;
  item.CreatedAt = *ParseRFC3339("2024-05-01T10:00:00Z");
  item.UpdatedAt = item.CreatedAt;
  EXPECT_EQ(json::EncodeText(item, false),
            R"({"id":"i1","type":"dish","name":"Борщ","sku":"SKU-1","base_unit":"pcs","quarantined":false,)"
            R"("qr_confirmation_enabled":false,"single_unit_per_line":false,"active":true,)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})");

  CatalogFolder root{"f1", std::nullopt, "Kitchen", 2, true};
  EXPECT_EQ(json::EncodeText(root), R"({"id":"f1","name":"Kitchen","sort_order":2,"active":true})");
}

TEST(CatalogRecords, ReadsTheCloudForm) {
  auto item = json::DecodeText<CatalogItem>(
      R"({"id":"i2","type":"service","folder_id":"f1","name":"Entry","sku":"T-1","base_unit":"pcs",)"
      R"("accounting_category":"tickets","quarantined":false,"qr_confirmation_enabled":true,)"
      R"("single_unit_per_line":true,"validity_mode":"absolute_date","validity_expires_at":"2024-12-31T21:00:00Z",)"
      R"("active":true,"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00+03:00"})");
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->FolderID, "f1");
  EXPECT_EQ(item->AccountingCategory, "tickets");
  ASSERT_TRUE(item->ValidityExpiresAt.has_value());
  EXPECT_EQ(FormatRFC3339(*item->ValidityExpiresAt), "2024-12-31T21:00:00Z");
  // Ten o'clock at offset +03:00 is 07:00 UTC, so the offset is applied on reading and not kept.
  EXPECT_EQ(FormatRFC3339(item->UpdatedAt), "2024-05-02T07:00:00Z");
  // Records are read strictly.
  EXPECT_FALSE(json::DecodeText<CatalogTag>(R"({"id":"t1","name":"VIP","code":"vip","colour":"red"})").has_value());
}

}  // namespace norva::catalog::catalog_test
