/*
 * Turns pricing records into rows of the SQLite tables and rows back into records. A write binds
 * the record's fields in the order of its columns, and a read selects a fixed column list and
 * hands the row to a scan step that takes the columns in that same order, so list, arguments and
 * scan must change together. Pinned allocations and the ordering settings travel as JSON text
 * inside one column. The repository keeps no state but the database handle, and each method asks
 * for its statement runner anew from the context it is given.
 */
#include "backend/sales/pricing/store/repository.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/pricing/store/pins_text.h"
#include "backend/sales/pricing/domain/codec.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"

namespace norva::pricing::store {

namespace repository {

// The parts of the delivery ordering settings without a column of their own, kept in ordering_json:
// every member is always written, the alert settings at the top level of the object.
struct OrderingDocument {
  // Null and an empty list are different values here. The settings read below turns a null list
  // into an empty one, since an absent list in the settings means that no document is stored at
  // all.
  std::optional<std::vector<std::string>> FulfillmentModes;
  std::optional<std::int64_t> PickupPreparationMinutes;
  domain::Schedule Schedule;
  domain::AlertSettings AlertSettings;
};
// AlertSettings is missing from this table on purpose: its members are not nested under a key, and
// the codec specialization below adds them to the top level.
NORVA_JSON_RECORD(OrderingDocument, (FulfillmentModes, "fulfillment_modes"),
                  (PickupPreparationMinutes, "pickup_preparation_minutes"), (Schedule, "schedule"));

}  // namespace repository

}  // namespace norva::pricing::store

namespace norva::json {

// The language wants this specialization declared before the first use that would instantiate the
// codec for OrderingDocument, and in the namespace of the primary template. That is why the
// store's namespace is closed and opened again around it.
template <>
struct Codec<pricing::store::repository::OrderingDocument>
    : pricing::domain::codec_detail::EmbeddingCodec<pricing::store::repository::OrderingDocument,
                                                    pricing::domain::AlertSettings,
                                                    &pricing::store::repository::OrderingDocument::AlertSettings> {};

}  // namespace norva::json

namespace norva::pricing::store {

namespace repository {

using sqlite::DBTime;
using sqlite::NormalizeErr;
using sqlite::ParseDBTime;

// CreateOrderDiscount inserts with this list and ScanDiscount reads with it, so its 12 columns
// must match the 12 placeholders, the bound arguments and the scan targets in number and order.
// Two swapped columns of the same type would raise no error and would fill the wrong fields.
constexpr std::string_view kDiscountColumns =
    "id,order_id,order_line_id,pricing_policy_id,scope,application_index,amount_kind,amount_minor,"
    "value_basis_points,reason,created_at,pinned_allocations_json";
// The same contract holds for the 19 columns shared by CreateOrderSurcharge and ScanSurcharge.
constexpr std::string_view kSurchargeColumns =
    "id,order_id,pricing_policy_id,kind,application_index,amount_kind,amount_minor,value_basis_points,"
    "calculation_mode,calculation_basis,application_phase,include_previous_fees,fee_tax_behavior,policy_revision,"
    "source_kind,source_id,reason,created_at,pinned_allocations_json";
// Policies are only read here, so this list has to agree with ScanPolicy alone.
constexpr std::string_view kPolicyColumns =
    "id,restaurant_id,kind,name,scope,amount_kind,amount_minor,value_basis_points,application_index,"
    "calculation_mode,calculation_basis,application_phase,include_previous_fees,fee_tax_behavior,policy_revision,"
    "requires_permission,manual,active,created_at,updated_at";
constexpr std::string_view kProfileColumns = "id,name,tax_exempt,active,created_at,updated_at";
constexpr std::string_view kRuleColumns =
    "id,tax_profile_id,name,kind,mode,rate_basis_points,amount_minor,compound,calculation_moment,priority,active,"
    "created_at,updated_at";
// COALESCE gives the fee policy id as an empty text where the column is NULL, because it is
// scanned into a plain string. An expression cannot stand in the column list of an INSERT, so the
// upsert spells out its columns itself and must be kept in step with this list.
constexpr std::string_view kSettingsColumns =
    "restaurant_id,revision,delivery_fee_enabled,COALESCE(delivery_fee_policy_id,''),split_discounts_proportionally,"
    "delivery_auto_accept_enabled,ordering_enabled,ordering_paused,ordering_json,applied_at";

// Joins the pieces as they are, without quoting. Callers pass fixed text only and bind the values
// through placeholders.
std::string Select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// No pins are NULL, others their JSON array.
std::optional<std::string> EncodePins(const std::vector<PinnedAllocation>& pins) {
  if (pins.empty()) return std::nullopt;
  return WritePinsText(pins);
}

// Gets the pins by the quick reader first and by the codec second. A text neither can read fails
// the whole record, unlike an unreadable created_at, since pins silently dropped would change how
// an amount is spread over the lines.
Result<std::vector<PinnedAllocation>> DecodePins(const std::optional<std::string>& text) {
  // NULL is what EncodePins stores for an empty list. Blank text is taken the same way, because it
  // is no JSON and the codec could not decode it.
  if (!text || TrimSpace(*text).empty()) return std::vector<PinnedAllocation>{};
  // The form this store writes is read straight; any other text goes through the codec.
  if (auto read = ReadPinsText(*text)) return std::move(*read);
  auto decoded = json::DecodeText<std::vector<PinnedAllocation>>(*text);
  if (!decoded) return Fail(domainerror::kErrDomainInvariantViolation, "stored pinned allocations are invalid");
  return std::move(*decoded);
}

// Source is a single row for GetOrderDiscount and a row cursor for ListOrderDiscounts, so a
// discount reads the same by either path. The creation time and the pins are scanned into locals
// because they need converting, which can only happen once the scan has succeeded.
template <class Source>
Status ScanDiscount(Source& source, OrderDiscount& d) {
  std::string created_at;
  std::optional<std::string> pins;
  NORVA_TRY_VOID(source.Scan(d.ID, d.OrderID, d.OrderLineID, d.PricingPolicyID, d.Scope, d.ApplicationIndex,
                             d.AmountKind, d.AmountMinor, d.ValueBasisPoints, d.Reason, created_at, pins));
  d.CreatedAt = ParseDBTime(created_at);
  NORVA_TRY(d.PinnedAllocations, DecodePins(pins));
  return Ok();
}

// Works as ScanDiscount does, with a flag besides: include_previous_fees is scanned as an integer
// and compared with 1, so a stored 0 or 2 both read as false.
template <class Source>
Status ScanSurcharge(Source& source, OrderSurcharge& s) {
  std::string created_at;
  std::optional<std::string> pins;
  std::int64_t include_previous_fees = 0;
  NORVA_TRY_VOID(source.Scan(s.ID, s.OrderID, s.PricingPolicyID, s.Kind, s.ApplicationIndex, s.AmountKind,
                             s.AmountMinor, s.ValueBasisPoints, s.CalculationMode, s.CalculationBasis,
                             s.ApplicationPhase, include_previous_fees, s.FeeTaxBehavior, s.PolicyRevision,
                             s.SourceKind, s.SourceID, s.Reason, created_at, pins));
  s.IncludePreviousFees = include_previous_fees == 1;
  s.CreatedAt = ParseDBTime(created_at);
  NORVA_TRY(s.PinnedAllocations, DecodePins(pins));
  return Ok();
}

// Serves both the single read and the list of active policies. With no pins to decode, the scan
// itself is the only step here that can fail.
template <class Source>
Status ScanPolicy(Source& source, PricingPolicy& p) {
  std::int64_t include_previous_fees = 0, manual = 0, active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(p.ID, p.RestaurantID, p.Kind, p.Name, p.Scope, p.AmountKind, p.AmountMinor,
                             p.ValueBasisPoints, p.ApplicationIndex, p.CalculationMode, p.CalculationBasis,
                             p.ApplicationPhase, include_previous_fees, p.FeeTaxBehavior, p.PolicyRevision,
                             p.RequiresPermission, manual, active, created_at, updated_at));
  p.IncludePreviousFees = include_previous_fees == 1;
  p.Manual = manual == 1;
  p.Active = active == 1;
  p.CreatedAt = ParseDBTime(created_at);
  p.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// Takes the row cursor only, as rules are read in lists and never singly. ListTaxRulesByProfileIDs
// passes this function directly as the scan step, so its signature has to fit what QueryList
// calls.
Status ScanRule(sqldb::Rows& rows, TaxRule& r) {
  std::int64_t compound = 0, active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(rows.Scan(r.ID, r.TaxProfileID, r.Name, r.Kind, r.Mode, r.RateBasisPoints, r.AmountMinor, compound,
                           r.CalculationMoment, r.Priority, active, created_at, updated_at));
  r.Compound = compound == 1;
  r.Active = active == 1;
  r.CreatedAt = ParseDBTime(created_at);
  r.UpdatedAt = ParseDBTime(updated_at);
  return Ok();
}

// The list reads go through here so that their errors pass NormalizeErr in one place. The scan
// step fills one record from the current row, and the records keep the order that the statement's
// ORDER BY gives.
template <class T, class ScanFn>
Result<std::vector<T>> QueryList(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                                 const sqldb::Args& args, ScanFn&& scan) {
  return NormalizeErr(sqlite::QueryAll<T>(runner, ctx, sql, args, std::forward<ScanFn>(scan)));
}

}  // namespace repository

// The repository shares ownership of the handle, so the database object lives at least as long as
// the repository does.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<Repository>(std::move(db));
}

// ---------------------------------------------------------------------------------------------
// discounts and surcharges of orders

Status Repository::CreateOrderDiscount(const Context& ctx, const OrderDiscount& d) {
  // The insert has no conflict clause, so a row that breaks a constraint of the table comes back
  // as an error and does not replace what is stored.
  const std::optional<std::string> pins = repository::EncodePins(d.PinnedAllocations);
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO order_line_discounts(" + std::string(repository::kDiscountColumns) +
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                          {d.ID, d.OrderID, d.OrderLineID, d.PricingPolicyID, d.Scope, d.ApplicationIndex,
                           d.AmountKind, d.AmountMinor, d.ValueBasisPoints, d.Reason, repository::DBTime(d.CreatedAt),
                           pins});
}

// Finds the discount by its id alone, whichever order it currently belongs to, which matters
// because a transfer can move it to another order.
Result<OrderDiscount> Repository::GetOrderDiscount(const Context& ctx, std::string_view discount_id) {
  const sqldb::Args args{discount_id};
  return sqlite::QueryOne<OrderDiscount>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kDiscountColumns, "FROM order_line_discounts WHERE id = ?"), args,
      [](sqldb::Row& row, OrderDiscount& d) { return repository::ScanDiscount(row, d); });
}

// Needs no order id either. The pins lie in a column of the same row, so they go with it and need
// no statement of their own.
Status Repository::DeleteOrderDiscount(const Context& ctx, std::string_view discount_id) {
  return sqlite::ExecTouching(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "DELETE FROM order_line_discounts WHERE id = ?", {discount_id});
}

Status Repository::CreateOrderSurcharge(const Context& ctx, const OrderSurcharge& s) {
  const std::optional<std::string> pins = repository::EncodePins(s.PinnedAllocations);
  // An empty calculation mode is stored as "ordered" and an empty tax behavior as kFeeTaxNone. The
  // caller's record is left untouched, so a surcharge created with both empty reads back with
  // these words filled in and differs there from the record passed in.
  const std::string mode = s.CalculationMode.empty() ? "ordered" : s.CalculationMode;
  const std::string tax_behavior = s.FeeTaxBehavior.empty() ? std::string(kFeeTaxNone) : s.FeeTaxBehavior;
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                          "INSERT INTO order_surcharges(" + std::string(repository::kSurchargeColumns) +
                              ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          {s.ID, s.OrderID, s.PricingPolicyID, s.Kind, s.ApplicationIndex, s.AmountKind,
                           s.AmountMinor, s.ValueBasisPoints, mode, s.CalculationBasis, s.ApplicationPhase,
                           s.IncludePreviousFees, tax_behavior, s.PolicyRevision, s.SourceKind, s.SourceID, s.Reason,
                           repository::DBTime(s.CreatedAt), pins});
}

// Writes only what a transfer changes: the order, the amount fields and the pins. Scope,
// application index, reason and creation time stay as they were created, so a caller that alters
// them in the record will not find them stored.
Status Repository::UpdateOrderDiscountTransferState(const Context& ctx, const OrderDiscount& d) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // Encoded once, as both statements below bind the same text.
  const std::optional<std::string> pins = repository::EncodePins(d.PinnedAllocations);
  // A discount already of its order (a transfer's line discounts have moved with their lines) keeps
  // order_id out of the update: its index entry is not rewritten and the check of the order's
  // application indexes not run again for an order and index that stay. Any other goes through the
  // update that moves it.
  NORVA_TRY(std::int64_t kept,
            sqlite::ExecChanged(runner, ctx,
                                "UPDATE order_line_discounts SET amount_kind = ?, amount_minor = ?, "
                                "value_basis_points = ?, pinned_allocations_json = ? WHERE id = ? AND order_id = ?",
                                {d.AmountKind, d.AmountMinor, d.ValueBasisPoints, pins, d.ID, d.OrderID}));
  // SQLite counts a matched row as changed even when its values stay the same, so 0 here means
  // that no discount with this id is in d.OrderID. For a discount stored under order A and passed
  // with order B, the first update matches nothing and the second sets order_id to B. Passed with
  // order A, it is done after the first.
  if (kept > 0) return Ok();
  return sqlite::ExecTouching(runner, ctx,
                              "UPDATE order_line_discounts SET order_id = ?, amount_kind = ?, amount_minor = ?, "
                              "value_basis_points = ?, pinned_allocations_json = ? WHERE id = ?",
                              {d.OrderID, d.AmountKind, d.AmountMinor, d.ValueBasisPoints, pins, d.ID});
}

// Unlike a discount, a surcharge is not moved: its order is part of the condition and not of the
// update. One stored under another order than s.OrderID matches no row and stays unchanged.
Status Repository::UpdateOrderSurchargeTransferState(const Context& ctx, const OrderSurcharge& s) {
  return sqlite::ExecTouching(sqlite::StatementRunner(ctx, *db_), ctx,
                                  "UPDATE order_surcharges SET amount_kind = ?, amount_minor = ?, value_basis_points = ?, "
                                  "pinned_allocations_json = ? WHERE id = ? AND order_id = ?",
                                  {s.AmountKind, s.AmountMinor, s.ValueBasisPoints,
                                   repository::EncodePins(s.PinnedAllocations), s.ID, s.OrderID});
}

// The id settles ties, which keeps the order the same from one read to the next. Discounts b, c
// and a with indexes 2, 1 and 1 come out as a, c, b.
Result<std::vector<OrderDiscount>> Repository::ListOrderDiscounts(const Context& ctx, std::string_view order_id) {
  return repository::QueryList<OrderDiscount>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kDiscountColumns,
                         "FROM order_line_discounts WHERE order_id = ? ORDER BY application_index, id"),
      {order_id}, [](sqldb::Rows& rows, OrderDiscount& d) { return repository::ScanDiscount(rows, d); });
}

// Sorts by calculation mode first and phase second, so application_index only ranks surcharges
// that share both. One with index 1 can therefore follow one with index 5 of another mode or
// phase.
Result<std::vector<OrderSurcharge>> Repository::ListOrderSurcharges(const Context& ctx, std::string_view order_id) {
  return repository::QueryList<OrderSurcharge>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kSurchargeColumns,
                         "FROM order_surcharges WHERE order_id = ? "
                         "ORDER BY calculation_mode, application_phase, application_index, id"),
      {order_id}, [](sqldb::Rows& rows, OrderSurcharge& s) { return repository::ScanSurcharge(rows, s); });
}

// ---------------------------------------------------------------------------------------------
// pricing policies and tax master data

Result<std::vector<PricingPolicy>> Repository::ListActivePricingPolicies(const Context& ctx,
                                                                        std::string_view restaurant_id) {
  // The filter asks for exactly 1, the same test ScanPolicy applies to the flag, so every policy
  // returned here has Active set.
  return repository::QueryList<PricingPolicy>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPolicyColumns,
                         "FROM pricing_policies WHERE restaurant_id = ? AND active = 1 ORDER BY application_index, id"),
      {restaurant_id}, [](sqldb::Rows& rows, PricingPolicy& p) { return repository::ScanPolicy(rows, p); });
}

// Returns inactive policies as well, unlike the list above. A caller that needs a policy in force
// has to look at Active itself.
Result<PricingPolicy> Repository::GetPricingPolicy(const Context& ctx, std::string_view policy_id) {
  const sqldb::Args args{policy_id};
  return sqlite::QueryOne<PricingPolicy>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      repository::Select(repository::kPolicyColumns, "FROM pricing_policies WHERE id = ?"), args,
      [](sqldb::Row& row, PricingPolicy& p) { return repository::ScanPolicy(row, p); });
}

// Runs one query for each id and gathers the hits by id. The result may hold fewer entries than
// were asked for: with ids t1, t9, t1 and no row for t9, it holds t1 alone. Callers must look a
// profile up and not count on its being there.
Result<TaxProfilesByID> Repository::ListTaxProfilesByIDs(const Context& ctx,
                                                         const std::vector<std::string>& profile_ids) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  // The text is the same for every id and only the bound value differs, so it is built once before
  // the loop.
  const std::string sql = repository::Select(repository::kProfileColumns, "FROM tax_profiles WHERE id = ?");
  TaxProfilesByID out;
  for (const std::string& id : profile_ids) {
    const sqldb::Args args{id};
    auto profile = sqlite::QueryOne<TaxProfile>(runner, ctx, sql, args, [](sqldb::Row& row, TaxProfile& p) -> Status {
      std::int64_t tax_exempt = 0, active = 0;
      std::string created_at, updated_at;
      NORVA_TRY_VOID(row.Scan(p.ID, p.Name, tax_exempt, active, created_at, updated_at));
      p.TaxExempt = tax_exempt == 1;
      p.Active = active == 1;
      p.CreatedAt = repository::ParseDBTime(created_at);
      p.UpdatedAt = repository::ParseDBTime(updated_at);
      return Ok();
    });
    if (!profile) {
      // An unknown profile is skipped without an error. Any other failure ends the call and drops
      // the profiles gathered so far, so a partial map is never taken for a full one.
      if (Is(profile.error(), domainerror::kErrNotFound)) continue;
      return Fail(profile.error());
    }
    // The key is a copy. Moving the id out of the profile to make the key would leave the stored
    // profile with its own ID emptied.
    std::string key = profile->ID;
    out.insert_or_assign(std::move(key), std::move(*profile));
  }
  return out;
}

// Reads the rules of one profile after another and groups them by profile id. A profile without
// rules gets no entry, not an empty list, so callers must treat a missing key as no rules.
Result<TaxRulesByProfileID> Repository::ListTaxRulesByProfileIDs(const Context& ctx,
                                                                 const std::vector<std::string>& profile_ids) {
  sqldb::Runner& runner = sqlite::StatementRunner(ctx, *db_);
  const std::string sql =
      repository::Select(repository::kRuleColumns, "FROM tax_rules WHERE tax_profile_id = ? ORDER BY priority, id");
  TaxRulesByProfileID out;
  for (const std::string& id : profile_ids) {
    // The rows arrive by priority and then id, and the loop below appends them in turn, so each
    // profile's list keeps that order. The first failing query ends the call.
    NORVA_TRY(std::vector<TaxRule> rules, repository::QueryList<TaxRule>(runner, ctx, sql, {id}, repository::ScanRule));
    for (TaxRule& rule : rules) {
      // The key is copied before the rule is moved away, so the stored rule keeps its
      // TaxProfileID.
      std::string key = rule.TaxProfileID;
      out[std::move(key)].push_back(std::move(rule));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// delivery settings

Result<domain::RestaurantDeliverySettings> Repository::GetRestaurantDeliverySettings(const Context& ctx,
                                                                                     std::string_view restaurant_id) {
  // The flags and the two nullable texts are scanned into locals first, then converted. A decoding
  // failure further down returns an error, so settings filled only in part never reach the caller.
  domain::RestaurantDeliverySettings settings;
  std::int64_t fee_enabled = 0, split = 0, auto_accept = 0, ordering_enabled = 0, ordering_paused = 0;
  std::optional<std::string> ordering_json, applied_at;
  const sqldb::Args args{restaurant_id};
  Status read = sqlite::StatementRunner(ctx, *db_)
                    .QueryRowContext(ctx,
                                     repository::Select(repository::kSettingsColumns,
                                                        "FROM restaurant_delivery_settings WHERE restaurant_id = ?"),
                                     args)
                    .Scan(settings.RestaurantID, settings.Revision, fee_enabled, settings.DeliveryFeePolicyID, split,
                          auto_accept, ordering_enabled, ordering_paused, ordering_json, applied_at);
  if (!read) {
    // A restaurant without a row is no error: it gets default settings that carry only its id. Any
    // other read error is normalized and returned, so a failing database is not mistaken for a
    // restaurant that was never configured.
    if (Is(read.error(), sqldb::kErrNoRows)) return domain::RestaurantDeliverySettings{.RestaurantID =
                                                                                         std::string(restaurant_id)};
    return Fail(repository::NormalizeErr(read.error()));
  }
  settings.DeliveryFeeEnabled = fee_enabled == 1;
  settings.SplitDiscountsProportionally = split == 1;
  // This is a reference into settings, so what is assigned through it below is part of the
  // returned value.
  domain::OrderingSettings& ordering = settings.OrderingSettings;
  ordering.DeliveryAutoAcceptEnabled = auto_accept == 1;
  ordering.OrderingEnabled = ordering_enabled == 1;
  ordering.OrderingPaused = ordering_paused == 1;
  // NULL leaves the mode list absent, the same state from which the upsert wrote NULL. A document
  // that cannot be decoded is an error and does not fall back to the defaults.
  if (ordering_json) {
    auto document = json::DecodeText<repository::OrderingDocument>(*ordering_json);
    if (!document) return Fail(Wrap("decode delivery ordering settings", document.error()));
    // Any stored document is published ordering, even one whose mode list is null.
    ordering.FulfillmentModes = document->FulfillmentModes.value_or(std::vector<std::string>{});
    ordering.PickupPreparationMinutes = document->PickupPreparationMinutes;
    ordering.Schedule = std::move(document->Schedule);
    ordering.AlertSettings = document->AlertSettings;
  }
  // NULL leaves AppliedAt at its default. The time is parsed strictly here: an unreadable text
  // fails the read, where the creation times above would become the zero time.
  if (applied_at) {
    auto parsed = ParseRFC3339(*applied_at);
    if (!parsed) return Fail(Wrap("decode delivery settings applied_at", parsed.error()));
    settings.AppliedAt = *parsed;
  }
  return settings;
}

Status Repository::UpsertMasterDeliverySettings(const Context& ctx, const domain::RestaurantDeliverySettings& s) {
  std::optional<std::string> ordering_json;
  const domain::OrderingSettings& ordering = s.OrderingSettings;
  // The presence of the mode list decides whether a document is written. An empty list still
  // counts as present and is stored, so it reads back as an empty list and not as an absent one.
  // Without the list the column is NULL, and the schedule, preparation minutes and alert settings
  // are not stored.
  if (ordering.FulfillmentModes) {
    ordering_json = json::EncodeText(repository::OrderingDocument{.FulfillmentModes = ordering.FulfillmentModes,
                                                                  .PickupPreparationMinutes =
                                                                      ordering.PickupPreparationMinutes,
                                                                  .Schedule = ordering.Schedule,
                                                                  .AlertSettings = ordering.AlertSettings});
  }
  // An empty policy id is bound as NULL, which the COALESCE of the settings columns turns back
  // into an empty text on reading.
  const sqldb::Arg fee_policy = s.DeliveryFeePolicyID.empty() ? sqldb::Arg() : sqldb::Arg(s.DeliveryFeePolicyID);
  // The first settings of a restaurant are inserted whatever their revision. After that a row
  // gives way only to a higher one: with revision 5 stored, an incoming 6 replaces all the other
  // columns together, while a 5 or a 4 changes nothing and raises no SQL error. Settings delivered
  // twice or out of order therefore cannot undo newer ones, and a caller that must know which
  // revision holds has to read it back.
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO restaurant_delivery_settings(restaurant_id,revision,delivery_fee_enabled,delivery_fee_policy_id,"
      "split_discounts_proportionally,delivery_auto_accept_enabled,ordering_enabled,ordering_paused,ordering_json,"
      "applied_at) VALUES (?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(restaurant_id) DO UPDATE SET revision = excluded.revision, "
      "delivery_fee_enabled = excluded.delivery_fee_enabled, delivery_fee_policy_id = excluded.delivery_fee_policy_id, "
      "split_discounts_proportionally = excluded.split_discounts_proportionally, "
      "delivery_auto_accept_enabled = excluded.delivery_auto_accept_enabled, "
      "ordering_enabled = excluded.ordering_enabled, ordering_paused = excluded.ordering_paused, "
      "ordering_json = excluded.ordering_json, applied_at = excluded.applied_at "
      "WHERE excluded.revision > restaurant_delivery_settings.revision",
      {s.RestaurantID, s.Revision, s.DeliveryFeeEnabled, fee_policy, s.SplitDiscountsProportionally,
       ordering.DeliveryAutoAcceptEnabled, ordering.OrderingEnabled, ordering.OrderingPaused, ordering_json,
       sqlite::DBTimePtr(s.AppliedAt)});
}

}  // namespace norva::pricing::store
