/*
 * Turns the JSON text of a master-data command into the command struct, and rebuilds and checks
 * the payload of a pushed package. Decoding is driven by a table from key to decoding function,
 * each of which writes one field of the command. Verification works on the raw body instead,
 * because the hashes are taken over text and not over parsed records: header keys are dropped and
 * the rest is put into canonical form. A caller decodes first and then verifies with the same
 * body, since verification reads the decoded package fields and stores the payload in the command.
 */
#include "backend/exchange/apply/command_json.h"

#include <functional>
#include <map>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"
#include "common/pricing/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::exchange::inbound {
NORVA_JSON_RECORD(ProposalFeedback, (ID, "id"), (SuggestionID, "suggestion_id"), (Status, "status"),
                  (ReviewComment, "review_comment"), (ReviewedByEmployeeID, "reviewed_by_employee_id"));
}  // namespace norva::exchange::inbound

// The published delivery references of the "pricing_policy" stream (the local spending cursor of a
// number block is never published).
namespace norva::delivery {
NORVA_JSON_RECORD(NumberBlock, (ID, "id"), (RestaurantID, "restaurant_id"), (NodeDeviceID, "node_device_id"),
                  (PeriodBucket, "period_bucket"), (FromSeq, "from_seq"), (ToSeq, "to_seq"),
                  (ConfigRevision, "config_revision"), (Template, "template"), (ResetPolicy, "reset_policy"),
                  (LowWater, "low_water"));
}  // namespace norva::delivery


namespace norva::exchange::apply {

namespace command_json {

using inbound::ApplyMasterDataCommand;
using json::Json;
using Member = std::function<Status(const Json&, ApplyMasterDataCommand&, const std::string&)>;

// Whether the command field's JSON can be read: a value, a record, or a list or optional of records.
// Every record of the command has its codec here, so one without it does not compile.
template <class T>
constexpr bool Decodable() {
  // std::string is named here because it is a class whose value_type is char: left to the next
  // branch, it would count as a list of non-records and be refused. Numbers and other non-class
  // types pass without a record codec.
  if constexpr (json::JsonRecord<T> || !std::is_class_v<T> || std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (requires { typename T::value_type; }) {
    // Vectors and optionals both expose value_type, so one test covers them. A list whose elements
    // are not records is accepted only as a vector of strings.
    return json::JsonRecord<typename T::value_type> || std::is_same_v<T, std::vector<std::string>>;
  } else {
    return false;
  }
}

// Builds the table entry for one field of the command. The pointer to member is captured by value,
// so a single closure serves every command it is later called with. The assertion inside is
// evaluated when the template is instantiated, so a field with an undecodable type breaks the
// build and not a request.
template <class T>
Member Into(T ApplyMasterDataCommand::*field) {
  return [field](const Json& j, ApplyMasterDataCommand& c, const std::string& key) -> Status {
    static_assert(Decodable<T>(), "a master-data record without a JSON codec");
    return json::Codec<T>::Decode(j, c.*field, key);
  };
}

// The metadata sits in a nested struct, and a pointer to one of its members does not match the
// parameter of Into, so these keys need their own builder.
template <class T>
Member IntoMeta(T shared::CommandMeta::*field) {
  return [field](const Json& j, ApplyMasterDataCommand& c, const std::string& key) -> Status {
    return json::Codec<T>::Decode(j, c.CommandMeta.*field, key);
  };
}

// Employees: the record's own keys plus the stored PIN hash.
Status Employees(const Json& j, ApplyMasterDataCommand& c, const std::string& key) {
  // A null list is accepted and adds no employees, just as if the key were absent.
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(Errorf("json: cannot unmarshal {} into field \"{}\"", json::TypeName(j), key));
  for (const Json& element : j) {
    // The input is const, so the hash is removed from a copy. The Employee codec then sees only
    // the record's own keys.
    Json rest = element;
    std::string pin_hash;
    // An element that is not an object skips this step and goes to the Employee codec as it is.
    if (rest.is_object() && rest.contains("pin_hash")) {
      NORVA_TRY_VOID(json::Codec<std::string>::Decode(rest["pin_hash"], pin_hash, key + ".pin_hash"));
      rest.erase("pin_hash");
    }
    staff::Employee employee;
    NORVA_TRY_VOID(json::Codec<staff::Employee>::Decode(rest, employee, key));
    // Set after decoding, from the value held aside; an employee without the key gets an empty
    // hash.
    employee.PINHash = std::move(pin_hash);
    c.Employees.push_back(std::move(employee));
  }
  return Ok();
}

// The single list of accepted keys: DecodeApplyMasterDataCommand refuses a key that is not here.
// The map is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::map<std::string, Member, std::less<>>& Members() {
  using C = ApplyMasterDataCommand;
  static const std::map<std::string, Member, std::less<>> members = {
      {"command_id", IntoMeta(&shared::CommandMeta::CommandID)},
      {"node_device_id", IntoMeta(&shared::CommandMeta::NodeDeviceID)},
      {"client_device_id", IntoMeta(&shared::CommandMeta::ClientDeviceID)},
      {"actor_employee_id", IntoMeta(&shared::CommandMeta::ActorEmployeeID)},
      {"session_id", IntoMeta(&shared::CommandMeta::SessionID)},
      {"origin", IntoMeta(&shared::CommandMeta::Origin)},
      {"restaurant_id", Into(&C::RestaurantID)},
      {"stream", Into(&C::StreamName)},
      {"sync_mode", Into(&C::SyncMode)},
      {"full_snapshot_reason", Into(&C::FullSnapshotReason)},
      {"checkpoint_token", Into(&C::CheckpointToken)},
      {"package_id", Into(&C::PackageID)},
      {"payload_sha256", Into(&C::PayloadSHA256)},
      {"canonical_sha256", Into(&C::CanonicalSHA256)},
      {"cloud_version", Into(&C::CloudVersion)},
      {"cloud_updated_at", Into(&C::CloudUpdatedAt)},
      {"payload_size_bytes", Into(&C::PayloadSizeBytes)},
      {"restaurants", Into(&C::Restaurants)},
      {"devices", Into(&C::Devices)},
      {"roles", Into(&C::Roles)},
      {"employees", Employees},
      {"floor_plans", Into(&C::FloorPlans)},
      {"tables", Into(&C::Tables)},
      {"restaurant_sections", Into(&C::RestaurantSections)},
      {"sales_points", Into(&C::SalesPoints)},
      {"catalog_items", Into(&C::CatalogItems)},
      {"folders", Into(&C::Folders)},
      {"folder_parameters", Into(&C::FolderParameters)},
      {"tags", Into(&C::Tags)},
      {"item_tags", Into(&C::ItemTags)},
      {"modifier_groups", Into(&C::ModifierGroups)},
      {"modifier_options", Into(&C::ModifierOptions)},
      {"modifier_bindings", Into(&C::ModifierBindings)},
      {"menu_item_modifier_groups", Into(&C::MenuItemModifierGroups)},
      {"menu_items", Into(&C::MenuItems)},
      {"tax_profiles", Into(&C::TaxProfiles)},
      {"tax_rules", Into(&C::TaxRules)},
      {"service_charge_rules", Into(&C::ServiceChargeRules)},
      {"pricing_policies", Into(&C::PricingPolicies)},
      {"delivery_settings", Into(&C::DeliverySettings)},
      {"delivery_cancel_reasons", Into(&C::DeliveryCancelReasons)},
      {"delivery_prep_override", Into(&C::DeliveryPrepOverride)},
      {"delivery_number_blocks", Into(&C::DeliveryNumberBlocks)},
      {"recipe_versions", Into(&C::RecipeVersions)},
      {"recipe_lines", Into(&C::RecipeLines)},
      {"stop_lists", Into(&C::StopLists)},
      {"warehouses", Into(&C::Warehouses)},
      {"catalog_suggestions", Into(&C::CatalogSuggestions)},
      {"recipe_suggestions", Into(&C::RecipeSuggestions)},
      {"receipt_templates", Into(&C::ReceiptTemplates)},
      {"printers", Into(&C::Printers)},
      {"payment_methods", Into(&C::PaymentMethods)},
      {"currencies", Into(&C::Currencies)},
      {"suppliers", Into(&C::Suppliers)},
  };
  return members;
}

// The members of a command that are not records: its metadata and its package header.
bool IsHeaderMember(std::string_view key) {
  // These are the keys that Members maps to metadata and package header fields. A new header key
  // has to be added in both places: missing here, it would be taken for a record member and change
  // the size and hash of every pushed payload that carries it.
  static constexpr std::string_view kHeader[] = {
      "command_id",     "node_device_id",   "client_device_id", "actor_employee_id", "session_id",
      "origin",         "restaurant_id",    "stream",           "sync_mode",         "full_snapshot_reason",
      "checkpoint_token", "package_id",     "payload_sha256",   "canonical_sha256",  "cloud_version",
      "cloud_updated_at", "payload_size_bytes"};
  for (std::string_view header : kHeader) {
    if (key == header) return true;
  }
  return false;
}

// Surrounding blanks and letter case do not count: " AB12" equals "ab12".
bool EqualFoldHex(std::string_view a, std::string_view b) {
  return ToLowerASCII(TrimSpace(a)) == ToLowerASCII(TrimSpace(b));
}

}  // namespace command_json

// Works on raw members and not on the decoded command, so a record key stays in the payload even
// when its list is empty. For example, {"package_id":"p1","roles":[]} gives {"roles":[]}, and a
// body with header keys only gives {}.
Result<std::string> PushedPackagePayload(std::string_view body) {
  NORVA_TRY(std::vector<json::RawMember> members, json::RawObjectMembers(body));
  std::string records = "{";
  for (const json::RawMember& m : members) {
    if (command_json::IsHeaderMember(m.Key)) continue;
    // More than the opening brace means a member was already written, so commas fall only between
    // members, also when header keys were skipped first.
    if (records.size() > 1) records += ',';
    json::AppendStringText(records, m.Key);
    records += ':';
    // The value is copied as raw text, so it reaches canonicalisation without a round trip through
    // parsed types.
    records += m.Value;
  }
  records += '}';
  return syncjson::Canonical(records);
}

Status VerifyPushedPackage(std::string_view body, inbound::ApplyMasterDataCommand& cmd) {
  using domainerror::kErrInvalidDomainOperation;
  if (TrimSpace(cmd.PackageID).empty()) return Ok();
  auto payload = PushedPackagePayload(body);
  if (!payload) return Fail(Wrap(kErrInvalidDomainOperation, "immutable package canonical payload is invalid"));
  // The stated size counts the bytes of the canonical payload, not of the body that was received.
  if (static_cast<std::int64_t>(payload->size()) != cmd.PayloadSizeBytes) {
    return Fail(Wrap(kErrInvalidDomainOperation, "immutable package payload size mismatch"));
  }
  auto state = syncjson::StateHash(*payload);
  if (!state) return Fail(Wrap(kErrInvalidDomainOperation, "immutable package state projection is invalid"));
  // Two different hashes: the first covers the payload bytes, the second the state projected from
  // them. Both must match.
  if (!command_json::EqualFoldHex(cmd.PayloadSHA256, shared::SHA256Hex(*payload)) ||
      !command_json::EqualFoldHex(cmd.CanonicalSHA256, *state)) {
    return Fail(Wrap(kErrInvalidDomainOperation, "immutable package payload hash mismatch"));
  }
  // Moved only after both hashes were computed from it. ApplyMasterData hashes this text again and
  // compares it with PayloadSHA256.
  cmd.PayloadJSON = std::move(*payload);
  return Ok();
}

// Keys that are absent leave their fields at the defaults. The first key that fails ends the
// decoding, and the partly filled command is dropped.
Result<inbound::ApplyMasterDataCommand> DecodeApplyMasterDataCommand(std::string_view text) {
  NORVA_TRY(json::Json j, json::ParseWhole(text));
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into value of type object", json::TypeName(j)));
  inbound::ApplyMasterDataCommand cmd;
  const auto& members = command_json::Members();
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto member = members.find(it.key());
    if (member == members.end()) return Fail(Errorf("json: unknown field \"{}\"", it.key()));
    NORVA_TRY_VOID(member->second(it.value(), cmd, it.key()));
  }
  return cmd;
}

}  // namespace norva::exchange::apply
