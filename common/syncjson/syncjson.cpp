/*
 * Produces canonical JSON text and the hashes built on it. Canonical reads a text into a Value
 * tree and writes it back in one form, and Hashes covers both the trimmed input and that form.
 * StateHash first cuts each row of a projection down to the fields that make up state, then hashes
 * the canonical text of what is left. The reader delivers object members sorted, and the reduction
 * only drops or replaces members, so the trees it builds keep the order that objects need.
 */
#include "common/syncjson/syncjson.h"

#include <unordered_set>

#include "common/edgepermissions/edgepermissions.h"
#include "common/platform/base/strings.h"
#include "common/syncjson/value.h"

namespace norva::syncjson {

namespace syncjson {

using internal::Value;

// Members that never make up state, checked before the "_id" rule.
const std::unordered_set<std::string_view>& ExcludedFields() {
  static const std::unordered_set<std::string_view> set = {
      "checkpoint_token", "cloud_updated_at", "cloud_version", "node_device_id", "sync_mode",
  };
  return set;
}

// Names match exactly, so Name is not name. Adding or removing an entry changes the hash of
// projections whose rows carry that field, so sides that compare hashes need the same list.
const std::unordered_set<std::string_view>& NamedStateFields() {
  static const std::unordered_set<std::string_view> set = {
      "accounting_category", "active", "analytics_tag", "application_index", "available_quantity", "base_unit",
      "business_day_boundary_local_time", "business_day_mode", "calculation_moment", "code", "compound",
      "config_revision", "curr_add_name", "curr_basic_name", "currency", "currency_alpha_code", "currency_code",
      "currency_iso_name", "currency_symbol", "delivery_fee_enabled", "device_code", "display_name",
      "display_name_version", "expires_at", "from_seq", "is_active", "is_default", "item_type", "kind", "layout",
      "loss_percent", "low_water", "manual", "max_count", "min_count", "mode", "name", "name_en", "name_ru",
      "parameter_key", "period_bucket", "permissions", "permissions_json", "pin_hash", "price", "price_minor",
      "priority", "qr_confirmation_enabled", "quantity", "rate_basis_points", "required", "requires_comment",
      "requires_permission", "reset_policy", "review_comment", "revision", "rounding_policy", "runtime_status",
      "scope", "seats", "show_add", "show_currency_basic_name", "single_unit_per_line", "sku", "sort_order",
      "source", "status", "stock_disposition", "target_type", "tax_exempt", "taxable_base_minor", "template",
      "timezone", "to_seq", "type", "unit", "unit_price_minor", "validity_expires_at", "validity_mode",
      "value_basis_points", "value_json", "value_type", "version", "yield_quantity", "yield_unit",
  };
  return set;
}

// State fields that hold booleans; the numbers 0 and 1, written exactly so, stand for them.
const std::unordered_set<std::string_view>& FlagFields() {
  static const std::unordered_set<std::string_view> set = {
      "active", "manual", "compound", "required", "show_add", "is_active", "is_default", "tax_exempt",
      "requires_comment", "delivery_fee_enabled", "single_unit_per_line", "qr_confirmation_enabled",
      "show_currency_basic_name",
  };
  return set;
}

bool IsStateField(std::string_view name) {
  // Has to come first: node_device_id ends in _id and would otherwise count as state.
  if (ExcludedFields().contains(name)) return false;
  if (name == "id" || name.ends_with("_id")) return true;
  return NamedStateFields().contains(name);
}

// Turns the document inside the string into an object of permission flags, so that two spellings
// of the same grants reduce alike.
Result<Value> ReducePermissions(const Value& value) {
  if (!value.IsString()) return Fail(Error::New("sync state field permissions_json must be a JSON string"));
  auto set = edgepermissions::CanonicalValue(value.text);
  if (!set) return Fail(Wrap("sync state field permissions_json", set.error()));
  Value reduced;
  reduced.kind = Value::Kind::kObject;
  reduced.members.reserve(set->size());
  for (const auto& [id, granted] : *set) {
    Value flag;
    flag.kind = granted ? Value::Kind::kTrue : Value::Kind::kFalse;
    reduced.members.emplace_back(id, std::move(flag));  // the table is sorted, as object members must be
  }
  return reduced;
}

// One row reduced to its state fields. Members stay in key order, so the result is a valid object.
Result<Value> ReduceRow(Value&& row) {
  Value reduced;
  reduced.kind = Value::Kind::kObject;
  for (auto& [name, value] : row.members) {
    if (!IsStateField(name)) continue;
    // Null and the empty string count as absent, while 0, false and empty arrays stay. Since this
    // comes before the permissions check, a null permissions_json is left out instead of refused.
    if (value.kind == Value::Kind::kNull || (value.IsString() && value.text.empty())) continue;
    if (name == "permissions_json") {
      NORVA_TRY(Value permissions, ReducePermissions(value));
      // Added even when no permission remains, so a document of unknown ids equals {} but not a
      // missing field.
      reduced.members.emplace_back(std::move(name), std::move(permissions));
      continue;
    }
    // Compares the spelling, which the reader keeps as written: 1 becomes true, while 1.0 and 2
    // stay numbers.
    if (value.kind == Value::Kind::kNumber && FlagFields().contains(name) && (value.text == "0" || value.text == "1")) {
      value.kind = value.text == "1" ? Value::Kind::kTrue : Value::Kind::kFalse;
      value.text.clear();
    }
    reduced.members.emplace_back(std::move(name), std::move(value));
  }
  return reduced;
}

}  // namespace syncjson

Result<std::string> Canonical(std::string_view data) {
  NORVA_TRY(internal::Value value, internal::Read(data));
  std::string out;
  out.reserve(data.size());
  NORVA_TRY_VOID(internal::WriteCanonical(value, false, out));
  return out;
}

// Goes through WriteCanonical so that a lone string is escaped just as it is inside a whole
// document. It adds to out without clearing it.
void AppendCanonicalString(std::string_view text, std::string& out) {
  internal::Value value;
  value.kind = internal::Value::Kind::kString;
  value.text = std::string(text);
  (void)internal::WriteCanonical(value, false, out);  // a string never fails
}

// White space around the payload affects none of the three results. Spacing inside it does:
// {"a":1} and { "a":1 } share a CanonicalHash but differ in PayloadHash and Length.
Result<PayloadHashes> Hashes(std::string_view data) {
  std::string_view trimmed = TrimUnicodeSpace(data);
  NORVA_TRY(std::string canonical, Canonical(trimmed));
  return PayloadHashes{.PayloadHash = internal::SHA256Hex(trimmed),
                       .CanonicalHash = internal::SHA256Hex(canonical),
                       .Length = trimmed.size()};
}

Result<std::string> StateHash(std::string_view projection) {
  NORVA_TRY(internal::Value root, internal::Read(projection));
  if (!root.IsObject()) return Fail(Error::New("sync state projection must be a JSON object"));
  internal::Value state;
  state.kind = internal::Value::Kind::kObject;
  for (auto& [stream, value] : root.members) {
    // A single settings object is treated as an array of one row, so both shapes hash alike. For
    // other streams an object is skipped below.
    if (stream == "delivery_settings" && value.IsObject()) {
      internal::Value wrapped;
      wrapped.kind = internal::Value::Kind::kArray;
      wrapped.items.push_back(std::move(value));
      value = std::move(wrapped);
    }
    // An empty stream is left out, so it hashes like a missing one; strings, numbers and nulls at
    // the top level are passed over too.
    if (!value.IsArray() || value.items.empty()) continue;
    internal::Value rows;
    rows.kind = internal::Value::Kind::kArray;
    rows.items.reserve(value.items.size());
    for (internal::Value& row : value.items) {
      if (!row.IsObject()) return Fail(Errorf("sync state array {} must contain objects", Quote(stream)));
      NORVA_TRY(internal::Value reduced, syncjson::ReduceRow(std::move(row)));
      // A row with no state fields stays as {}, so the number of rows still counts.
      rows.items.push_back(std::move(reduced));
    }
    state.members.emplace_back(std::move(stream), std::move(rows));
  }
  std::string canonical;
  canonical.reserve(projection.size());
  // Rows are still in input order here; differences in array order disappear only in this write.
  NORVA_TRY_VOID(internal::WriteCanonical(state, true, canonical));
  return internal::SHA256Hex(canonical);
}

}  // namespace norva::syncjson
