#pragma once
// Shared sync test vectors: master-data payloads as the cloud sends them and the state hashes of
// their canonical projections, written down from testing/syncvectors/state_hash.py (the test tree's
// own reckoning, independent of the back-end's). The store tests check the local projection of the
// same rows against these; the stub cloud of the end-to-end tests sends them as canonical hashes.
// A new vector: run the script on its payload and paste the printed hash here.

#include <string_view>

namespace norva::testkit::syncvectors {

// The state hash of the empty projection {} (SHA-256 of "{}").
inline constexpr std::string_view kEmptyStateHash =
    "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Two catalog items out of id order, flags as 0/1 and as booleans, an empty accounting category, and
// a validity time with a +03:00 offset and a fraction (the same instant as 09:00:00.5Z).
inline constexpr std::string_view kCatalogPayload =
    R"({"folders":[{"id":"f1","name":"Hot","sort_order":2,"active":true}],)"
    R"("catalog_items":[{"id":"ci-2","type":"good","name":"Tea","sku":"TEA","base_unit":"pcs","active":true,)"
    R"("validity_mode":"","qr_confirmation_enabled":false,"single_unit_per_line":false},)"
    R"({"id":"ci-1","type":"dish","folder_id":"f1","name":"Soup","sku":"SOUP","base_unit":"pcs",)"
    R"("accounting_category":"kitchen","active":1,"validity_mode":"absolute_date",)"
    R"("validity_expires_at":"2024-05-01T12:00:00.500+03:00","qr_confirmation_enabled":0,"single_unit_per_line":1}]})";
inline constexpr std::string_view kCatalogStateHash =
    "c7c3554f9343225aef6ff3c5322ace75542d3b515dd42dc6ad7a7d8e36daab5e";

// A default warehouse and a stop-list entry whose quantity has a trailing fractional zero (2.50).
inline constexpr std::string_view kInventoryPayload =
    R"({"warehouses":[{"id":"w1","restaurant_id":"r1","name":"Main","kind":"store","is_default":1,"active":1}],)"
    R"("stop_lists":[{"id":"s1","restaurant_id":"r1","catalog_item_id":"ci-1","available_quantity":2.50,)"
    R"("source":"cloud","active":1}]})";
inline constexpr std::string_view kInventoryStateHash =
    "ab421f78e6979e2f0dcee70799cac599c21f0d3e6ef615dc00373d0156780219";

// One cloud printer of restaurant r1 at cloud version 3 ("version" in the projection).
inline constexpr std::string_view kPrintersPayload =
    R"({"printers":[{"id":"p1","restaurant_id":"r1","name":"Bar","type":"usb","address":"","port":0,"cpl":48,)"
    R"("version":3}]})";
inline constexpr std::string_view kPrintersStateHash =
    "0ceda508897b12d4514225b58771904907b2c30104b43a2a4d4ac24e7f9e35a8";

// The site of the end-to-end tests (restaurant "rest-1"), with booleans as the cloud sends them: a
// folder with two items (every state field of an item present, as the local rows hold them), one
// with a validity time given with an offset.
inline constexpr std::string_view kSiteCatalogPayload =
    R"({"folders":[{"id":"f-hot","name":"Hot","sort_order":1,"active":true}],)"
    R"("catalog_items":[{"id":"ci-soup","type":"dish","folder_id":"f-hot","name":"Soup","sku":"SOUP-1",)"
    R"("base_unit":"pcs","active":true,"qr_confirmation_enabled":false,"single_unit_per_line":false,)"
    R"("validity_expires_at":"2024-05-01T12:00:00+03:00"},)"
    R"({"id":"ci-tea","type":"good","name":"Tea","sku":"TEA-1","base_unit":"pcs","active":true,)"
    R"("qr_confirmation_enabled":false,"single_unit_per_line":false}]})";
inline constexpr std::string_view kSiteCatalogStateHash =
    "25844fac75d6ae72ae1d094d0ef822d0452aaaf8dc1abfdac8a01a18b42184fc";
// One cloud printer of "rest-1" whose record version is 2.
inline constexpr std::string_view kSitePrintersPayload =
    R"({"printers":[{"id":"prn-bar","restaurant_id":"rest-1","name":"Bar","type":"usb","cpl":48,"version":2}]})";
inline constexpr std::string_view kSitePrintersStateHash =
    "465f020eaf2dc8f86f3dd9ac8745fecf5adced9c7be14b6f29713d5eee845e45";
// A catalog snapshot that carries nothing (its arrays empty): every catalog row is retired by it.
inline constexpr std::string_view kEmptyFoldersPayload = R"({"folders":[],"catalog_items":[]})";

}  // namespace norva::testkit::syncvectors
