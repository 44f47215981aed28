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
// The same records pushed on a local route: the size and SHA-256 of their canonical form
// (state_hash.py --pushed).
inline constexpr long kSiteCatalogPushedSizeBytes = 456;
inline constexpr std::string_view kSiteCatalogPushedSHA256 =
    "25844fac75d6ae72ae1d094d0ef822d0452aaaf8dc1abfdac8a01a18b42184fc";
// One cloud printer of "rest-1" whose record version is 2.
inline constexpr std::string_view kSitePrintersPayload =
    R"({"printers":[{"id":"prn-bar","restaurant_id":"rest-1","name":"Bar","type":"usb","cpl":48,"version":2}]})";
inline constexpr std::string_view kSitePrintersStateHash =
    "465f020eaf2dc8f86f3dd9ac8745fecf5adced9c7be14b6f29713d5eee845e45";
// A catalog snapshot that carries nothing (its arrays empty): every catalog row is retired by it.
inline constexpr std::string_view kEmptyFoldersPayload = R"({"folders":[],"catalog_items":[]})";

// ---- A whole site from the cloud: one snapshot of each stream for restaurant "rest-1" and node
// "node-1" (the catalog and printers are the site vectors above), every state field present as the local
// rows hold it (defaults included), so the node's own copy hashes as the package does. The employee's
// PIN hash is that of "4821" (testing/pin_hash.h, its default salt and count); the role grants
// "pos.sync.view"; the recipe line's ingredient is the tea of the catalog vector.
inline constexpr std::string_view kSiteCurrenciesPayload =
    R"({"currencies":[{"currency_code":643,"currency_alpha_code":"RUB","minor_unit":2,)"
    R"("currency_iso_name":"Russian ruble","currency_symbol":"₽","show_add":false,)"
    R"("show_currency_basic_name":false}]})";
inline constexpr std::string_view kSiteCurrenciesStateHash =
    "f2548fd3e007fdd1c8aeeb729faf7360723b9b15765a8b8ba6a2fef42268bdf7";
inline constexpr std::string_view kSiteRestaurantsPayload =
    R"({"restaurants":[{"id":"rest-1","name":"Central","timezone":"Europe/Moscow","currency":"RUB",)"
    R"("business_day_mode":"standard","business_day_boundary_local_time":"05:00","active":true}]})";
inline constexpr std::string_view kSiteRestaurantsStateHash =
    "e353dd2397b415248cd7e0be72ff9d80f5fbe7c84b872c786593cd15bc54175c";
inline constexpr std::string_view kSiteDevicesPayload =
    R"({"devices":[{"id":"node-1","restaurant_id":"rest-1","device_code":"EDGE-NODE","name":"POS Edge Node",)"
    R"("type":"edge-node","active":true}]})";
inline constexpr std::string_view kSiteDevicesStateHash =
    "a36a916478e3f86c21879d203c897ef98929e61c25151fdc4f1e3c11e5d64d1f";
inline constexpr std::string_view kSiteStaffPayload =
    R"({"roles":[{"id":"role-1","name":"Manager","permissions_json":"{\"pos.sync.view\":true}",)"
    R"("active":true}],"employees":[{"id":"emp-1","restaurant_id":"rest-1","role_id":"role-1","name":"Anna",)"
    R"("pin_hash":"pin.pbkdf2.sha256:v1:1000:c2FsdC0xMjM0:nli7xoW77npJ02PJHW0tkQpBiRjZJxGWxBl0C8EevWc",)"
    R"("active":true}]})";
inline constexpr std::string_view kSiteStaffStateHash =
    "2aecdbf89ca1eece9c5f5028af77f23ba624090796a251017f7077f325d832ea";
inline constexpr std::string_view kSiteFloorPayload =
    R"({"floor_plans":[{"id":"fp-1","restaurant_id":"rest-1","name":"Main hall","active":true}],)"
    R"("restaurant_sections":[{"id":"sec-hall","restaurant_id":"rest-1","name":"Hall","mode":"hall_section",)"
    R"("floor_plan_id":"fp-1","is_default":false,"is_active":true,"version":1}],"tables":[{"id":"t-1",)"
    R"("restaurant_id":"rest-1","floor_plan_id":"fp-1","section_id":"sec-hall","name":"T1","seats":4,)"
    R"("is_default":false,"active":true}]})";
inline constexpr std::string_view kSiteFloorStateHash =
    "8312cb39890a62acb995e366cb72f3c41d52b5eaaa7356c470f67cf6b370eefa";
inline constexpr std::string_view kSiteSectionsPayload =
    R"({"restaurant_sections":[{"id":"sec-hall","restaurant_id":"rest-1","name":"Hall",)"
    R"("mode":"hall_section","floor_plan_id":"fp-1","is_default":false,"is_active":true,"version":1}]})";
inline constexpr std::string_view kSiteSectionsStateHash =
    "ca5c622ade6f14c0791875a3293e7440d6cbac396909c6ab0c9e2ce57bdcac1c";
inline constexpr std::string_view kSitePricingPayload =
    R"({"tax_profiles":[{"id":"tp-vat","name":"VAT 20","tax_exempt":false,"active":true}],)"
    R"("tax_rules":[{"id":"tr-vat","tax_profile_id":"tp-vat","name":"VAT","kind":"percentage",)"
    R"("mode":"inclusive","rate_basis_points":2000,"calculation_moment":"after_discounts_surcharges",)"
    R"("priority":0,"active":true}],"delivery_settings":{"restaurant_id":"rest-1","revision":1,)"
    R"("delivery_fee_enabled":false,"split_discounts_proportionally":true},)"
    R"("delivery_cancel_reasons":[{"id":"cr-1","code":"no_courier","name_ru":"Нет курьера",)"
    R"("name_en":"No courier","name_id":"Tidak ada kurir","stock_disposition":"ask","requires_comment":true,)"
    R"("active":true,"sort_order":0}],"delivery_number_blocks":[{"id":"nb-1","restaurant_id":"rest-1",)"
    R"("node_device_id":"node-1","period_bucket":"","from_seq":1,"to_seq":500,"config_revision":1,)"
    R"("template":"D-{SEQ:3}","reset_policy":"never","low_water":50}],)"
    R"("delivery_prep_override":{"restaurant_id":"rest-1","node_device_id":"node-1","change_id":"chg-1",)"
    R"("version":1,"extra_minutes":10,"set_at":"2026-12-15T18:00:00Z","expires_at":"2026-12-15T18:45:00Z",)"
    R"("employee_id":"emp-1","reason":"Rush"}})";
inline constexpr std::string_view kSitePricingStateHash =
    "6f39ee31a055b499f0688649108cbd75a72fe56064059473b8246dbe7ec5a128";
inline constexpr std::string_view kSiteMenuPayload =
    R"({"menu_items":[{"id":"mi-soup","catalog_item_id":"ci-soup","name":"Soup","price":450,)"
    R"("currency":"RUB","tax_profile_id":"tp-vat","runtime_status":"available","active":true}]})";
inline constexpr std::string_view kSiteMenuStateHash =
    "9a0d9ff6884db118c71aeac6341b9565b7a16a9066edfb501d563972d290bdda";
inline constexpr std::string_view kSiteRecipesPayload =
    R"({"recipe_versions":[{"id":"rv-soup","dish_catalog_item_id":"ci-soup","version":1,"name":"Soup",)"
    R"("status":"active","yield_quantity":1,"yield_unit":"portion","active":true}],)"
    R"("recipe_lines":[{"id":"rl-tea","recipe_version_id":"rv-soup","catalog_item_id":"ci-tea",)"
    R"("quantity":300,"unit":"g","loss_percent":5}]})";
inline constexpr std::string_view kSiteRecipesStateHash =
    "6bc1222539d9481791c563091dd37bbedbf87b3289fb56ff61e1672d7262952f";
inline constexpr std::string_view kSiteInventoryPayload =
    R"({"warehouses":[{"id":"wh-1","restaurant_id":"rest-1","name":"Main store","kind":"store",)"
    R"("is_default":true,"active":true}],"stop_lists":[{"id":"sl-1","restaurant_id":"rest-1",)"
    R"("catalog_item_id":"ci-soup","available_quantity":3,"source":"cloud","active":true}]})";
inline constexpr std::string_view kSiteInventoryStateHash =
    "2571f0b9de49bc40238453010792c840b2991dcfdbeefaa947a401b22e0a0179";
inline constexpr std::string_view kSiteFeedbackPayload =
    R"({"catalog_suggestions":[{"suggestion_id":"sug-1","status":"approved","review_comment":"Fine",)"
    R"("reviewed_by_employee_id":"emp-1"}],"recipe_suggestions":[{"suggestion_id":"sug-2",)"
    R"("status":"changes_requested","review_comment":"Less salt"}]})";
inline constexpr std::string_view kSiteFeedbackStateHash =
    "7cc68eda7eb1e16046ccce24b16a0205cfba4b0429e9a8c90c2ad6d1b558d0e2";
inline constexpr std::string_view kSiteTemplatesPayload =
    R"({"receipt_templates":[{"id":"tpl-1","document_type":"check_nonfiscal","name":"Check",)"
    R"("content":"{{total}}","level":1,"cpl":48,"is_default":true,"version":1}]})";
inline constexpr std::string_view kSiteTemplatesStateHash =
    "6a620ef80e924848be018b286bfbbfd72e62f25d4891ca2f7b1b48f805212aa7";
inline constexpr std::string_view kSiteSalesPointsPayload =
    R"({"sales_points":[{"id":"sp-1","restaurant_id":"rest-1","name":"Bar","analytics_tag":"bar",)"
    R"("default_table_id":"t-1","edge_node_device_id":"node-1","is_active":true,"version":1}]})";
inline constexpr std::string_view kSiteSalesPointsStateHash =
    "a877cb05cff5780e9e65cd9b7cb69a3647517fa872583ccab6752e14086d2ee9";
inline constexpr std::string_view kSitePaymentMethodsPayload =
    R"({"payment_methods":[{"id":"pm-qr","restaurant_id":"rest-1","code":"qr","name":"QR payment",)"
    R"("kind":"card","enabled":true,"requires_provider":false,"affects_cash_drawer":false,"sort_order":4}]})";
inline constexpr std::string_view kSitePaymentMethodsStateHash =
    "a42d9736f9ef0d592e913d74dccaae63a741a6c112d8512185b14360dfedf51b";
inline constexpr std::string_view kSiteSuppliersPayload =
    R"({"suppliers":[{"id":"sup-1","name":"Farm","enabled":true}]})";
inline constexpr std::string_view kSiteSuppliersStateHash =
    "63be8cbb3c461340563c2185c1ee0605a47054609cd703fe02435d09ba3c14ef";

}  // namespace norva::testkit::syncvectors
