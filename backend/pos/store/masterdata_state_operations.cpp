// The composite's two stream-keyed master-data operations that close the application of a package:
// the state hash of the node's local copy of a stream, projected into the shape of the stream's
// package payload, and the retirement of a stream's rows that a replacing snapshot no longer carries.
// Nine streams belong to the module stores that hold their tables; the composite answers the others
// with SQL of its own. Both run on the context's transaction when it carries one, so during an apply
// they see that transaction's writes.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/sqlite/store_support.h"
#include "backend/pos/store/repository.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::posstore {

namespace masterdata_state_operations {

// One table of a stream's projection: its rows go under payload_key, the array name of the stream's
// package payload. An empty select means every column; by_restaurant binds the trimmed restaurant id
// to the filter's one parameter.
struct StateTable {
  std::string_view name;
  std::string_view payload_key;
  std::string_view select;
  std::string_view where;
  bool by_restaurant = false;
};

constexpr std::array kCatalogTables = {
    StateTable{"catalog_folders", "folders", "", "cloud_deleted_at IS NULL", false},
    StateTable{"catalog_folder_parameters", "folder_parameters", "", "restaurant_id=? AND cloud_deleted_at IS NULL",
               true},
    StateTable{"catalog_tags", "tags", "", "cloud_deleted_at IS NULL", false},
    StateTable{"catalog_items", "catalog_items", "", "cloud_deleted_at IS NULL", false},
    StateTable{"catalog_item_tags", "item_tags", "", "cloud_deleted_at IS NULL", false},
    StateTable{"modifier_groups", "modifier_groups", "", "restaurant_id=? AND cloud_deleted_at IS NULL", true},
    StateTable{"modifier_options", "modifier_options", "", "restaurant_id=? AND cloud_deleted_at IS NULL", true},
    StateTable{"modifier_group_bindings", "modifier_bindings", "", "restaurant_id=? AND cloud_deleted_at IS NULL",
               true},
};
constexpr std::array kPrinterTables = {
    StateTable{"receipt_printers", "printers", "id,restaurant_id,name,type,cloud_version AS version",
               "restaurant_id=? AND origin='cloud'", true},
};
constexpr std::array kSupplierTables = {
    StateTable{"suppliers", "suppliers",
               "id,name,legal_name,tax_id,contact_name,contact_phone,contact_email,notes,enabled", "restaurant_id=?",
               true},
};
constexpr std::array kPricingTables = {
    StateTable{"restaurant_delivery_settings", "delivery_settings",
               "restaurant_id,revision,delivery_fee_enabled,delivery_fee_policy_id,split_discounts_proportionally",
               "restaurant_id=?", true},
    StateTable{"tax_profiles", "tax_profiles", "", "cloud_deleted_at IS NULL", false},
    StateTable{"tax_rules", "tax_rules",
               "id,tax_profile_id,name,kind,mode,rate_basis_points,calculation_moment,priority,active",
               "cloud_deleted_at IS NULL", false},
    StateTable{"service_charge_rules", "service_charge_rules", "", "restaurant_id=? AND cloud_deleted_at IS NULL",
               true},
    StateTable{"pricing_policies", "pricing_policies", "", "restaurant_id=? AND cloud_deleted_at IS NULL", true},
    StateTable{"delivery_number_blocks", "delivery_number_blocks",
               "id,restaurant_id,node_device_id,period_bucket,from_seq,to_seq,config_revision,template,reset_policy,"
               "low_water",
               "restaurant_id=? AND cloud_deleted_at IS NULL", true},
    StateTable{"delivery_cancel_reasons", "delivery_cancel_reasons",
               "id,code,name_ru,name_en,name_id,stock_disposition,requires_comment,active,sort_order",
               "cloud_deleted_at IS NULL", false},
};
constexpr std::array kPaymentMethodTables = {
    StateTable{"payment_methods", "payment_methods", "", "restaurant_id=?", true},
};
constexpr std::array kProposalFeedbackTables = {
    StateTable{"proposal_feedback_state", "catalog_suggestions",
               "suggestion_id,status,review_comment,reviewed_by_employee_id", "restaurant_id=? AND kind='catalog'",
               true},
    StateTable{"proposal_feedback_state", "recipe_suggestions",
               "suggestion_id,status,review_comment,reviewed_by_employee_id", "restaurant_id=? AND kind='recipe'",
               true},
};
constexpr std::array kReceiptTemplateTables = {
    StateTable{"receipt_templates", "receipt_templates", "", "restaurant_id IS NULL OR restaurant_id=?", true},
};
constexpr std::array kInventoryTables = {
    StateTable{"warehouse_reference", "warehouses", "", "restaurant_id=? AND cloud_deleted_at IS NULL", true},
    StateTable{"stop_lists", "stop_lists", "", "restaurant_id=? AND cloud_deleted_at IS NULL", true},
};

// The composite's tables of a stream, in projection order; none for any other name.
std::span<const StateTable> StateTables(std::string_view stream) {
  if (stream == "catalog") return kCatalogTables;
  if (stream == "printers") return kPrinterTables;
  if (stream == "suppliers") return kSupplierTables;
  if (stream == "pricing_policy") return kPricingTables;
  if (stream == "payment_methods") return kPaymentMethodTables;
  if (stream == "proposal_feedback") return kProposalFeedbackTables;
  if (stream == "receipt_templates") return kReceiptTemplateTables;
  if (stream == "inventory_reference") return kInventoryTables;
  return {};
}

// One table's rows as objects keyed by column name (or alias), in id order: INTEGER as a JSON
// integer, REAL as the shortest number that reads back as the same double, TEXT and BLOB as a
// string, NULL as null.
Result<nlohmann::ordered_json> QueryStateRows(sqldb::Runner& runner, const Context& ctx,
                                              std::string_view restaurant_id, const StateTable& table) {
  std::string sql = "SELECT ";
  sql += table.select.empty() ? std::string_view("*") : table.select;
  sql += " FROM ";
  sql += table.name;
  if (!table.where.empty()) {
    sql += " WHERE ";
    sql += table.where;
  }
  sql += " ORDER BY 1";
  sqldb::Args args;
  if (table.by_restaurant) args.push_back(std::string(TrimSpace(restaurant_id)));
  auto rows = runner.QueryContext(ctx, sql, args);
  if (!rows) return Fail(sqlite::NormalizeErr(rows.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  Status failed = Ok();
  while (failed && rows->Next()) {
    sqldb::RowReader reader = rows->Reader();
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int col = 0; failed && col < reader.ColumnCount(); ++col) {
      const std::string name(reader.ColumnName(col));
      bool integer_flag = false;
      double real = 0;
      if (reader.IsNull(col)) {
        row[name] = nullptr;
      } else if (reader.Read(col, integer_flag)) {  // succeeds for an INTEGER value only
        std::int64_t value = 0;
        failed = reader.Read(col, value);
        row[name] = value;
      } else if (reader.Read(col, real)) {  // then a REAL value
        row[name] = real;
      } else {
        std::string text;
        failed = reader.Read(col, text);
        row[name] = std::move(text);
      }
    }
    out.push_back(std::move(row));
  }
  Status done = failed ? rows->Err() : failed;
  rows->Close();
  if (!done) return Fail(sqlite::NormalizeErr(done.error()));
  return out;
}

// One retirement statement of a composite stream: which of restaurant (trimmed), version and the
// synced time it binds, in the order its placeholders stand.
struct ArchiveStatement {
  std::string_view sql;
  bool by_restaurant = false;  // the restaurant parameter comes last, after the version
  int synced_times = 2;        // how many synced-time parameters come first
  // A node-wide table without a restaurant column: its rows are the catalog of the restaurant this
  // node serves, so the statement runs only for that restaurant's snapshot (or while the node has
  // none recorded).
  bool node_wide = false;
};

constexpr std::array kCatalogArchive = {
    ArchiveStatement{"UPDATE modifier_group_bindings SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"UPDATE modifier_options SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"UPDATE modifier_groups SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"DELETE FROM catalog_item_tags WHERE cloud_version <> ?", false, 0, true},
    ArchiveStatement{"UPDATE catalog_items SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?",
                     false, 2, true},
    ArchiveStatement{"UPDATE catalog_tags SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?",
                     false, 2, true},
    ArchiveStatement{"DELETE FROM catalog_folder_parameters WHERE cloud_version <> ? AND restaurant_id = ?", true, 0},
    ArchiveStatement{"UPDATE catalog_folders SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?",
                     false, 2, true},
};

// True when the node's pairing identity or its provisioning state names a restaurant other than the
// given (trimmed) one.
Result<bool> ServesAnotherRestaurant(sqldb::Runner& q, const Context& ctx, const std::string& restaurant) {
  std::int64_t others = 0;
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      q.QueryRowContext(ctx,
                        "SELECT COUNT(*) FROM (SELECT TRIM(restaurant_id) AS r FROM edge_node_identity UNION ALL "
                        "SELECT TRIM(COALESCE(restaurant_id, '')) FROM edge_provisioning_state) WHERE r <> '' AND r <> ?",
                        {restaurant})
          .Scan(others)));
  return others > 0;
}
constexpr std::array kPricingArchive = {
    ArchiveStatement{"UPDATE pricing_policies SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"UPDATE service_charge_rules SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"UPDATE tax_rules SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?"},
    ArchiveStatement{"UPDATE tax_profiles SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?"},
    ArchiveStatement{"UPDATE delivery_cancel_reasons SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ?"},
    // Number blocks have no active flag, and keep the first time they were retired.
    ArchiveStatement{"UPDATE delivery_number_blocks SET cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE cloud_version <> ? AND restaurant_id = ? AND cloud_deleted_at IS NULL",
                     true},
};
constexpr std::array kProposalFeedbackArchive = {
    ArchiveStatement{"DELETE FROM proposal_feedback_state WHERE cloud_version <> ? AND restaurant_id = ?", true, 0},
};
// Entries made at the edge carry no cloud version and count as version 0.
constexpr std::array kInventoryArchive = {
    ArchiveStatement{"UPDATE stop_lists SET active = 0, cloud_deleted_at = ?, last_synced_at = ? "
                     "WHERE COALESCE(cloud_version, 0) <> ? AND restaurant_id = ?",
                     true},
    ArchiveStatement{"UPDATE warehouse_reference SET active = 0, is_default = 0, cloud_deleted_at = ?, "
                     "last_synced_at = ? WHERE COALESCE(cloud_version, 0) <> ? AND restaurant_id = ?",
                     true},
};

std::span<const ArchiveStatement> ArchiveStatements(std::string_view stream) {
  if (stream == "catalog") return kCatalogArchive;
  if (stream == "pricing_policy") return kPricingArchive;
  if (stream == "proposal_feedback") return kProposalFeedbackArchive;
  if (stream == "inventory_reference") return kInventoryArchive;
  return {};
}

}  // namespace masterdata_state_operations

Result<std::string> Repository::MasterDataStateSHA256(const Context& ctx, std::string_view stream,
                                                      std::string_view restaurant_id) {
  // The streams whose tables a module store holds.
  if (stream == "restaurants") {
    NORVA_TRY(auto* store, reference_.Get());
    return store->MasterRestaurantStateSHA256(ctx, restaurant_id);
  }
  if (stream == "currencies") {
    NORVA_TRY(auto* store, reference_.Get());
    return store->MasterCurrencyStateSHA256(ctx);
  }
  if (stream == "devices") {
    NORVA_TRY(auto* store, terminal_.Get());
    return store->MasterDeviceStateSHA256(ctx, restaurant_id);
  }
  if (stream == "staff") {
    NORVA_TRY(auto* store, staff_.Get());
    return store->MasterStaffStateSHA256(ctx, restaurant_id);
  }
  if (stream == "menu") {
    NORVA_TRY(auto* store, menu_.Get());
    return store->MasterMenuStateSHA256(ctx);
  }
  if (stream == "recipes") {
    NORVA_TRY(auto* store, recipe_.Get());
    return store->MasterRecipeStateSHA256(ctx);
  }
  if (stream == "floor") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->MasterFloorStateSHA256(ctx, restaurant_id);
  }
  if (stream == "sales_points") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->MasterSalesPointStateSHA256(ctx, restaurant_id);
  }
  if (stream == "restaurant_sections") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->MasterRestaurantSectionStateSHA256(ctx, restaurant_id);
  }
  // The composite's own streams (and any other name: the empty projection).
  nlohmann::ordered_json projection = nlohmann::ordered_json::object();
  for (const auto& table : masterdata_state_operations::StateTables(stream)) {
    NORVA_TRY(nlohmann::ordered_json rows,
              masterdata_state_operations::QueryStateRows(queryer(ctx), ctx, restaurant_id, table));
    if (!rows.empty()) projection[std::string(table.payload_key)] = std::move(rows);
  }
  auto hash = syncjson::StateHash(json::Dump(projection, false));
  if (!hash) return Fail(Wrap("master data state hash", hash.error()));
  return hash;
}

// g++ 12 at -O3 warns (-Wmaybe-uninitialized) that growing args moves an sqldb::Arg whose variant
// members are unset: a known false positive of its std::variant move constructor seen through the
// vector's relocation (every Arg here holds the value it was made from).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Status Repository::ArchiveMissingMasterData(const Context& ctx, std::string_view stream,
                                            std::string_view restaurant_id, std::int64_t cloud_version,
                                            std::string_view synced_at) {
  if (stream == "restaurants") {
    NORVA_TRY(auto* store, reference_.Get());
    return store->ArchiveMissingMasterRestaurants(ctx, cloud_version, synced_at);
  }
  if (stream == "devices") {
    NORVA_TRY(auto* store, terminal_.Get());
    return store->ArchiveMissingMasterDevices(ctx, restaurant_id, cloud_version, synced_at);
  }
  if (stream == "staff") {
    NORVA_TRY(auto* store, staff_.Get());
    return store->ArchiveMissingMasterStaff(ctx, restaurant_id, cloud_version, synced_at);
  }
  if (stream == "menu") {
    NORVA_TRY(auto* store, menu_.Get());
    return store->ArchiveMissingMasterMenu(ctx, cloud_version, synced_at);
  }
  if (stream == "recipes") {
    NORVA_TRY(auto* store, recipe_.Get());
    return store->ArchiveMissingMasterRecipes(ctx, cloud_version, synced_at);
  }
  if (stream == "floor") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->ArchiveMissingMasterFloor(ctx, restaurant_id, cloud_version, synced_at);
  }
  if (stream == "sales_points") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->ArchiveMissingMasterSalesPoints(ctx, restaurant_id, cloud_version, synced_at);
  }
  if (stream == "restaurant_sections") {
    NORVA_TRY(auto* store, topology_.Get());
    return store->ArchiveMissingMasterRestaurantSections(ctx, restaurant_id, cloud_version, synced_at);
  }
  // The composite's own streams; the replacing streams and unknown names retire nothing. The first
  // failing statement ends the step; the caller's transaction rolls the earlier ones back.
  const std::string restaurant(TrimSpace(restaurant_id));
  std::optional<bool> other_restaurant;
  for (const auto& statement : masterdata_state_operations::ArchiveStatements(stream)) {
    if (statement.node_wide) {
      if (!other_restaurant) {
        NORVA_TRY(bool other, masterdata_state_operations::ServesAnotherRestaurant(queryer(ctx), ctx, restaurant));
        other_restaurant = other;
      }
      if (*other_restaurant) continue;
    }
    sqldb::Args args;
    for (int i = 0; i < statement.synced_times; ++i) args.push_back(std::string(synced_at));
    args.push_back(cloud_version);
    if (statement.by_restaurant) args.push_back(restaurant);
    NORVA_TRY_VOID(sqlite::Exec(execer(ctx), ctx, statement.sql, args));
  }
  return Ok();
}
#pragma GCC diagnostic pop

}  // namespace norva::posstore
