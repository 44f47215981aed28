// The composite's upserts of the cloud-owned records of the "pricing_policy" stream that no module
// store owns the writing of: tax profiles and rules, service charge rules, pricing policies, delivery
// cancel reasons and delivery number blocks. Each statement joins the context's transaction, else
// runs on the handle; database errors come back normalised.

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/pos/store/repository.h"

namespace norva::posstore {

using sqlite::DBTime;

namespace masterdata_records {

// Writes cloud-sent records into SQLite with one insert-or-update statement per record, keyed by
// id. For most records a conflict on id replaces the stored values, except created_at, which no
// update list mentions, so a row keeps its first creation time. The cloud version is stored but
// not compared, so the last call wins even when its version is lower. Number blocks differ: a
// repeated block may change only its sync stamp, and an accepted one also resolves the requests it
// answers.
constexpr std::string_view kMomentAfterDiscountsSurcharges = "after_discounts_surcharges";

// SQLite has no boolean type, so flags are bound as the integers 0 and 1, the form that conditions
// such as active = 0 match.
std::int64_t Bit(bool b) { return b ? 1 : 0; }

}  // namespace masterdata_records

// The cloud_deleted_at value is overwritten like the others, so sending a retired profile again
// without a deletion time clears the mark and brings the row back into use.
Status Repository::UpsertMasterTaxProfile(const Context& ctx, const pricing::TaxProfile& p,
                                          const exchange::MasterRecordSyncMeta& sync) {
  using masterdata_records::Bit;
  // Parameters bind by position, so the value list must keep the order of the column list. In the
  // update part, excluded stands for the row the insert tried to add.
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at, cloud_version, "
      "cloud_updated_at, cloud_deleted_at, last_synced_at) VALUES (?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET name = excluded.name, tax_exempt = excluded.tax_exempt, "
      "active = excluded.active, updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {p.ID, p.Name, Bit(p.TaxExempt), Bit(p.Active), DBTime(p.CreatedAt), DBTime(p.UpdatedAt), sync.CloudVersion,
       sync.CloudUpdatedAt, sync.CloudDeletedAt, sync.LastSyncedAt});
}

// The profile named by TaxProfileID must already be stored, because the table refuses a rule that
// points to an unknown one. Upsert profiles before their rules.
Status Repository::UpsertMasterTaxRule(const Context& ctx, const pricing::TaxRule& r,
                                       const exchange::MasterRecordSyncMeta& sync) {
  using masterdata_records::Bit;
  // The default is filled in before the statement runs, so it serves both insert and update. A
  // resent rule with no moment therefore resets a stored one to after_discounts_surcharges instead
  // of keeping it.
  const std::string moment = r.CalculationMoment.empty()
                                 ? std::string(masterdata_records::kMomentAfterDiscountsSurcharges)
                                 : r.CalculationMoment;
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, amount_minor, compound, "
      "calculation_moment, priority, active, created_at, updated_at, cloud_version, cloud_updated_at, "
      "cloud_deleted_at, last_synced_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET tax_profile_id = excluded.tax_profile_id, name = excluded.name, "
      "kind = excluded.kind, mode = excluded.mode, rate_basis_points = excluded.rate_basis_points, "
      "amount_minor = excluded.amount_minor, compound = excluded.compound, "
      "calculation_moment = excluded.calculation_moment, priority = excluded.priority, active = excluded.active, "
      "updated_at = excluded.updated_at, cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at",
      {r.ID, r.TaxProfileID, r.Name, r.Kind, r.Mode, r.RateBasisPoints, r.AmountMinor, Bit(r.Compound), moment,
       r.Priority, Bit(r.Active), DBTime(r.CreatedAt), DBTime(r.UpdatedAt), sync.CloudVersion, sync.CloudUpdatedAt,
       sync.CloudDeletedAt, sync.LastSyncedAt});
}

// AmountMinor and ValueBasisPoints are both stored whatever AmountKind says. A percentage rule of
// 10% carries 1000 basis points and an amount of 0. Which values of Kind are allowed is left to
// the table, whose refusal comes back as the returned status.
Status Repository::UpsertMasterServiceChargeRule(const Context& ctx, const pricing::ServiceChargeRule& r,
                                                 const exchange::MasterRecordSyncMeta& sync) {
  using masterdata_records::Bit;
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO service_charge_rules (id, restaurant_id, name, kind, amount_kind, amount_minor, "
      "value_basis_points, active, created_at, updated_at, cloud_version, cloud_updated_at, cloud_deleted_at, "
      "last_synced_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET restaurant_id = excluded.restaurant_id, name = excluded.name, "
      "kind = excluded.kind, amount_kind = excluded.amount_kind, amount_minor = excluded.amount_minor, "
      "value_basis_points = excluded.value_basis_points, active = excluded.active, updated_at = excluded.updated_at, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {r.ID, r.RestaurantID, r.Name, r.Kind, r.AmountKind, r.AmountMinor, r.ValueBasisPoints, Bit(r.Active),
       DBTime(r.CreatedAt), DBTime(r.UpdatedAt), sync.CloudVersion, sync.CloudUpdatedAt, sync.CloudDeletedAt,
       sync.LastSyncedAt});
}

// A new policy field has to be added in four places: the column list, the placeholders, the update
// list and the bound values. If it is left out of the update list, it is written on the first
// insert and then stays frozen, as created_at does on purpose.
Status Repository::UpsertMasterPricingPolicy(const Context& ctx, const pricing::PricingPolicy& p,
                                             const exchange::MasterRecordSyncMeta& sync) {
  using masterdata_records::Bit;
  // The four sync columns sit in the middle here: calculation_mode and the five columns after it
  // follow last_synced_at, and the bound values keep that same order.
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, amount_minor, "
      "value_basis_points, application_index, requires_permission, manual, active, created_at, updated_at, "
      "cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at, calculation_mode, calculation_basis, "
      "application_phase, include_previous_fees, fee_tax_behavior, policy_revision) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET restaurant_id = excluded.restaurant_id, kind = excluded.kind, "
      "name = excluded.name, scope = excluded.scope, amount_kind = excluded.amount_kind, "
      "amount_minor = excluded.amount_minor, value_basis_points = excluded.value_basis_points, "
      "application_index = excluded.application_index, requires_permission = excluded.requires_permission, "
      "manual = excluded.manual, active = excluded.active, updated_at = excluded.updated_at, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at, "
      "calculation_mode = excluded.calculation_mode, calculation_basis = excluded.calculation_basis, "
      "application_phase = excluded.application_phase, include_previous_fees = excluded.include_previous_fees, "
      "fee_tax_behavior = excluded.fee_tax_behavior, policy_revision = excluded.policy_revision",
      {p.ID,
       p.RestaurantID,
       p.Kind,
       p.Name,
       p.Scope,
       p.AmountKind,
       p.AmountMinor,
       p.ValueBasisPoints,
       p.ApplicationIndex,
       p.RequiresPermission,
       Bit(p.Manual),
       Bit(p.Active),
       DBTime(p.CreatedAt),
       DBTime(p.UpdatedAt),
       sync.CloudVersion,
       sync.CloudUpdatedAt,
       sync.CloudDeletedAt,
       sync.LastSyncedAt,
       p.CalculationMode,
       p.CalculationBasis,
       p.ApplicationPhase,
       Bit(p.IncludePreviousFees),
       p.FeeTaxBehavior,
       p.PolicyRevision});
}

// Only a conflict on id turns into an update. A reason that reuses another row's code under a new
// id hits the unique code instead and returns a duplicate error. The table has no creation time to
// preserve, so an update replaces every column but the id.
Status Repository::UpsertMasterDeliveryCancelReason(const Context& ctx, const delivery::CancelReason& r,
                                                    const exchange::MasterRecordSyncMeta& sync) {
  using masterdata_records::Bit;
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO delivery_cancel_reasons (id, code, name_ru, name_en, name_id, stock_disposition, "
      "requires_comment, active, sort_order, cloud_version, cloud_updated_at, cloud_deleted_at, last_synced_at) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET code = excluded.code, name_ru = excluded.name_ru, "
      "name_en = excluded.name_en, name_id = excluded.name_id, stock_disposition = excluded.stock_disposition, "
      "requires_comment = excluded.requires_comment, active = excluded.active, sort_order = excluded.sort_order, "
      "cloud_version = excluded.cloud_version, cloud_updated_at = excluded.cloud_updated_at, "
      "cloud_deleted_at = excluded.cloud_deleted_at, last_synced_at = excluded.last_synced_at",
      {r.ID, r.Code, r.NameRU, r.NameEN, r.NameID, r.StockDisposition, Bit(r.RequiresComment), Bit(r.Active),
       r.SortOrder, sync.CloudVersion, sync.CloudUpdatedAt, sync.CloudDeletedAt, sync.LastSyncedAt});
}

// Runs two statements: store or restamp the block, then resolve the requests it answers. A caller
// that needs both to stand or fall together must pass a context that carries a transaction.
Status Repository::UpsertMasterDeliveryNumberBlock(const Context& ctx, const delivery::NumberBlock& b,
                                                   const exchange::MasterRecordSyncMeta& sync) {
  sqldb::Runner& runner = execer(ctx);
  // The cursor next_seq starts at FromSeq and is missing from the update list, so a resend cannot
  // rewind it: a block at 42 stays at 42 rather than giving out 1 to 41 again. The WHERE lets the
  // update through only if restaurant, node, period, range, config revision and template all equal
  // the stored ones. A changed reset_policy or low_water is neither compared nor saved, so the
  // first values remain.
  auto changed = sqlite::ExecChanged(
      runner, ctx,
      "INSERT INTO delivery_number_blocks (id, restaurant_id, node_device_id, period_bucket, from_seq, to_seq, "
      "config_revision, template, reset_policy, low_water, next_seq, cloud_version, cloud_updated_at, "
      "cloud_deleted_at, last_synced_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT (id) DO UPDATE SET cloud_version = excluded.cloud_version, "
      "cloud_updated_at = excluded.cloud_updated_at, cloud_deleted_at = excluded.cloud_deleted_at, "
      "last_synced_at = excluded.last_synced_at "
      "WHERE delivery_number_blocks.restaurant_id = excluded.restaurant_id "
      "AND delivery_number_blocks.node_device_id = excluded.node_device_id "
      "AND delivery_number_blocks.period_bucket = excluded.period_bucket "
      "AND delivery_number_blocks.from_seq = excluded.from_seq AND delivery_number_blocks.to_seq = excluded.to_seq "
      "AND delivery_number_blocks.config_revision = excluded.config_revision "
      "AND delivery_number_blocks.template = excluded.template",
      {b.ID, b.RestaurantID, b.NodeDeviceID, b.PeriodBucket, b.FromSeq, b.ToSeq, b.ConfigRevision, b.Template,
       b.ResetPolicy, b.LowWater, b.FromSeq, sync.CloudVersion, sync.CloudUpdatedAt, sync.CloudDeletedAt,
       sync.LastSyncedAt});
  if (!changed) return Fail(changed.error());
  // A fresh insert and a matching update both count one row, even if the stamp is unchanged. Zero
  // therefore means that the id exists with different block data. Returning here also leaves the
  // requests open.
  if (*changed == 0) {
    return Fail(domainerror::kErrDomainInvariantViolation,
                fmt::format("delivery number block {} conflicts with the issued block", b.ID));
  }
  // A request is resolved if it is still open, has the block's period or a blank one, and was
  // based on an end below ToSeq. A block 1 to 100 answers a request based on 50 but not one based
  // on 100, since it reaches no further. The time written is the sync time, not the clock, and
  // matching no request is not an error.
  return sqlite::Exec(
      runner, ctx,
      "UPDATE delivery_number_requests SET resolved_at = ? WHERE restaurant_id = ? AND node_device_id = ? "
      "AND (period_bucket = ? OR period_bucket = '') AND resolved_at IS NULL AND based_on_to_seq < ?",
      {sync.LastSyncedAt, b.RestaurantID, b.NodeDeviceID, b.PeriodBucket, b.ToSeq});
}

}  // namespace norva::posstore
