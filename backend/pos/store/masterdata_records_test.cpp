// The composite's upserts of the pricing stream's own records on a migrated database: overwrite by
// id keeping the first creation time, the tax rule's default moment, cancel reason codes, and number
// blocks that only take a new stamp and resolve the requests they answer.

#include <gtest/gtest.h>

#include <functional>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::posstore::masterdata_records_test {

using namespace std::chrono_literals;

// Runs the upserts against a migrated SQLite database and reads the rows back with raw SQL, mostly
// joined into one string so that a single comparison covers several columns. The fixture holds the
// database, a repository over its handle and a background context, and seeds the site before each
// test. The tests store a record, send it again changed under the same id, then send one that must
// be refused.
const Time kT0 = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};

// Only the version and the sync time vary between calls. The cloud update time is fixed and the
// deletion time is absent, so these stamps describe live records.
exchange::MasterRecordSyncMeta Stamp(std::int64_t version, std::string synced = "2026-12-15T10:00:00Z") {
  return {version, std::string("2026-12-15T09:00:00Z"), std::nullopt, std::move(synced)};
}

class MasterDataRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.SeedSite(); }

  testkit::MigratedDb db_;
  // Must stay declared after db_: members are initialised in declaration order, and this one needs
  // the handle of a database that already exists.
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(MasterDataRecordsTest, TaxRulesTakeTheDefaultMomentAndOverwriteByID) {
  // The profile goes in first because the rule below refers to tp-1.
  ASSERT_TRUE(repo_->UpsertMasterTaxProfile(ctx_, {"tp-1", "VAT", false, true, kT0, kT0}, Stamp(5)));
  pricing::TaxRule rule{"tr-1", "tp-1", "VAT 20", "percentage", "inclusive", 2000, 0, false, "", 1, true, kT0, kT0};
  ASSERT_TRUE(repo_->UpsertMasterTaxRule(ctx_, rule, Stamp(5)));
  EXPECT_EQ(db_.Text("SELECT calculation_moment FROM tax_rules WHERE id = 'tr-1'"), "after_discounts_surcharges");

  rule.Name = "VAT 22";
  rule.RateBasisPoints = 2200;
  // Both times move by 48 hours, but only updated_at may follow. The row read back must show 1
  // December as created and 3 December as updated.
  rule.CreatedAt = kT0 + 48h;
  rule.UpdatedAt = kT0 + 48h;
  // The version drops from 5 to 3 and must still be stored.
  ASSERT_TRUE(repo_->UpsertMasterTaxRule(ctx_, rule, Stamp(3, "2026-12-16T10:00:00Z")));
  EXPECT_EQ(db_.Text("SELECT name || '|' || rate_basis_points || '|' || cloud_version || '|' || created_at || '|' || "
                     "updated_at || '|' || last_synced_at FROM tax_rules WHERE id = 'tr-1'"),
            "VAT 22|2200|3|2026-12-01T00:00:00Z|2026-12-03T00:00:00Z|2026-12-16T10:00:00Z");
  // A rule of a profile that is not stored is refused by the table.
  rule.ID = "tr-2";
  rule.TaxProfileID = "tp-x";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpsertMasterTaxRule(ctx_, rule, Stamp(3))),
                 domainerror::kErrInvalidDomainOperation));
}

TEST_F(MasterDataRecordsTest, PoliciesAndServiceChargesKeepTheirFirstCreation) {
  pricing::PricingPolicy p;
  p.ID = "pp-1";
  p.RestaurantID = "rest-1";
  p.Kind = "surcharge";
  p.Name = "Late";
  p.Scope = "order";
  p.AmountKind = "percentage";
  p.ValueBasisPoints = 500;
  p.ApplicationIndex = 1;
  p.CalculationMode = "named_basis";
  p.CalculationBasis = "before_discounts_after_tax";
  p.ApplicationPhase = "after_tax";
  p.FeeTaxBehavior = "inherit_line_profile";
  p.PolicyRevision = 2;
  p.Active = true;
  p.CreatedAt = kT0;
  p.UpdatedAt = kT0;
  ASSERT_TRUE(repo_->UpsertMasterPricingPolicy(ctx_, p, Stamp(9)));
  p.Name = "Late night";
  // This later creation time must be dropped on the update, so the check below still expects 1
  // December.
  p.CreatedAt = kT0 + 24h;
  p.Active = false;
  // A lower version still wins: versions are not compared.
  ASSERT_TRUE(repo_->UpsertMasterPricingPolicy(ctx_, p, Stamp(4)));
  EXPECT_EQ(db_.Text("SELECT name || '|' || active || '|' || cloud_version || '|' || created_at || '|' || "
                     "calculation_mode || '|' || fee_tax_behavior || '|' || policy_revision FROM pricing_policies"),
            "Late night|0|4|2026-12-01T00:00:00Z|named_basis|inherit_line_profile|2");

  // The amount is 0 and the rate 1000 basis points, which is 10%; the update below raises it to
  // 12%.
  pricing::ServiceChargeRule sc{"sc-1", "rest-1", "Service", "pb1_service_fee", "percentage", 0, 1000, true, kT0, kT0};
  ASSERT_TRUE(repo_->UpsertMasterServiceChargeRule(ctx_, sc, Stamp(9)));
  sc.ValueBasisPoints = 1200;
  sc.CreatedAt = kT0 + 24h;
  ASSERT_TRUE(repo_->UpsertMasterServiceChargeRule(ctx_, sc, Stamp(10)));
  EXPECT_EQ(
      db_.Text("SELECT value_basis_points || '|' || cloud_version || '|' || created_at FROM service_charge_rules"),
      "1200|10|2026-12-01T00:00:00Z");
  // The new id sends this record down the insert path, where the table does not accept the kind
  // "tip".
  sc.ID = "sc-2";
  sc.Kind = "tip";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpsertMasterServiceChargeRule(ctx_, sc, Stamp(10))),
                 domainerror::kErrInvalidDomainOperation));
}

TEST_F(MasterDataRecordsTest, CancelReasonCodesAreUnique) {
  delivery::CancelReason r{"cr-1", "late", "Поздно", "Late", "Terlambat", "ask", false, true, 0};
  ASSERT_TRUE(repo_->UpsertMasterDeliveryCancelReason(ctx_, r, Stamp(2)));
  r.NameEN = "Too late";
  ASSERT_TRUE(repo_->UpsertMasterDeliveryCancelReason(ctx_, r, Stamp(3)));
  EXPECT_EQ(db_.Text("SELECT name_en || '|' || cloud_version FROM delivery_cancel_reasons"), "Too late|3");
  // The code "late" is still held by cr-1. The upsert resolves conflicts on id alone, so this
  // clash must surface as a duplicate and not overwrite cr-1.
  r.ID = "cr-2";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpsertMasterDeliveryCancelReason(ctx_, r, Stamp(3))),
                 domainerror::kErrDuplicateResource));
}

TEST_F(MasterDataRecordsTest, NumberBlocksKeepTheirCursorAndResolveTheRequestsTheyAnswer) {
  // The block sent below runs from 1 to 100 for node-1 in 2026. Two requests fit it: rq-same, and
  // rq-none, which has no period. Each of the others misses on one point: rq-equal already stands
  // at 100, rq-other-period asks for 2025 and rq-other-node belongs to node-2.
  db_.Exec(
      "INSERT INTO delivery_number_requests (id, restaurant_id, node_device_id, period_bucket, based_on_to_seq, "
      "requested_at) VALUES "
      "('rq-same', 'rest-1', 'node-1', '2026', 0, 't'), ('rq-none', 'rest-1', 'node-1', '', 50, 't'), "
      "('rq-equal', 'rest-1', 'node-1', '2026', 100, 't'), ('rq-other-period', 'rest-1', 'node-1', '2025', 0, 't'), "
      "('rq-other-node', 'rest-1', 'node-2', '2026', 0, 't')");
  delivery::NumberBlock b{"nb-1", "rest-1", "node-1", "2026", 1, 100, 1, "D-{SEQ:3}", "yearly", 10, 0};
  ASSERT_TRUE(repo_->UpsertMasterDeliveryNumberBlock(ctx_, b, Stamp(4, "2026-12-15T11:00:00Z")));
  EXPECT_EQ(db_.Text("SELECT group_concat(id, ',') FROM (SELECT id FROM delivery_number_requests "
                     "WHERE resolved_at = '2026-12-15T11:00:00Z' ORDER BY id)"),
            "rq-none,rq-same");
  // The cursor starts at the first number of the range.
  EXPECT_EQ(db_.Count("SELECT next_seq FROM delivery_number_blocks WHERE id = 'nb-1'"), 1);

  // The block is being spent; sent again with a new version and another low water, only the stamp moves.
  db_.Exec("UPDATE delivery_number_blocks SET next_seq = 42");
  b.LowWater = 20;
  b.ResetPolicy = "monthly";
  ASSERT_TRUE(repo_->UpsertMasterDeliveryNumberBlock(ctx_, b, Stamp(5, "2026-12-15T12:00:00Z")));
  // The cursor 42, low water 10 and yearly policy are the stored values; only version 5 and the
  // 12:00 sync time come from the resend.
  EXPECT_EQ(db_.Text("SELECT next_seq || '|' || low_water || '|' || reset_policy || '|' || cloud_version || '|' || "
                     "last_synced_at FROM delivery_number_blocks"),
            "42|10|yearly|5|2026-12-15T12:00:00Z");

  // Another range under the same id conflicts and changes nothing, the open requests included.
  db_.Exec("UPDATE delivery_number_requests SET resolved_at = NULL");
  // Each lambda changes a single field that the upsert compares, and works on a new copy of the
  // block, so a refusal can be traced to that field alone.
  for (auto change : std::initializer_list<std::function<void(delivery::NumberBlock&)>>{
           [](auto& x) { x.ToSeq = 200; }, [](auto& x) { x.Template = "P-{SEQ:3}"; },
           [](auto& x) { x.NodeDeviceID = "node-2"; }, [](auto& x) { x.ConfigRevision = 2; }}) {
    delivery::NumberBlock other = b;
    change(other);
    auto st = repo_->UpsertMasterDeliveryNumberBlock(ctx_, other, Stamp(6));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "domain invariant violation: delivery number block nb-1 conflicts with the issued block");
    EXPECT_TRUE(Is(st.error(), domainerror::kErrDomainInvariantViolation));
  }
  // The refused attempts carried version 6, so finding 5 shows that not even the stamp was
  // written.
  EXPECT_EQ(db_.Count("SELECT cloud_version FROM delivery_number_blocks"), 5);
  // All requests were reopened before the loop. None may be resolved now, because a conflict
  // returns before the second statement runs.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM delivery_number_requests WHERE resolved_at IS NOT NULL"), 0);
}

}  // namespace norva::posstore::masterdata_records_test
