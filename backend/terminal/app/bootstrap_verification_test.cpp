// The bootstrap verification of a cloud-provisioned node on a migrated database: verified only when the
// cloud has confirmed every acknowledgement and each of the seventeen streams is applied and verified.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/terminal/app/provisioning.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::terminal::app::bootstrap_verification_test {

using namespace std::chrono_literals;

// Names under which Everything lays the rows. A stream that the service requires but this list
// lacks would get no rows, and the first case, which expects a verified node, would fail.
const std::vector<std::string> kStreams = {
    "currencies", "restaurants", "devices", "staff", "floor", "catalog", "menu", "pricing_policy", "sales_points",
    "restaurant_sections", "payment_methods", "recipes", "inventory_reference", "suppliers", "proposal_feedback",
    "receipt_templates", "printers"};

// One node on its own database: a provisioning row, sync states and acknowledgements as the test lays them.
class Site {
 public:
  // The member initialisers have run before this body, so repo_, ctx_ and clock_ are ready to use
  // here.
  explicit Site(std::string status = kProvisioningPaired) {
    // LastError starts non-empty and both times start at the clock's first reading, so a test can
    // tell a row that was rewritten from one that was left alone.
    auto stored = repo_->UpsertEdgeProvisioningState(ctx_, EdgeProvisioningState{.ID = "local",
                                                                                 .NodeDeviceID = "node-1",
                                                                                 .CloudURL = "https://cloud.test",
                                                                                 .RestaurantID = "rest-1",
                                                                                 .Status = std::move(status),
                                                                                 .LastError = "earlier failure",
                                                                                 .CreatedAt = clock_->Now(),
                                                                                 .UpdatedAt = clock_->Now()});
    // A non-fatal check, because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(stored) << stored.error().message();
  }

  // Lays only the sync state. Without a matching Acked call the stream counts as applied but not
  // verified, which one of the cases relies on.
  void Applied(const std::string& stream, const std::string& status = "applied") {
    auto r = repo_->UpsertMasterDataSyncState(ctx_, posstore::MasterDataSyncState{.ID = "st-" + stream,
                                                                                  .NodeDeviceID = "node-1",
                                                                                  .StreamName = stream,
                                                                                  .Direction = "cloud_to_edge",
                                                                                  .SyncMode = "snapshot_replace",
                                                                                  .LastCloudVersion = 1,
                                                                                  .Status = status,
                                                                                  .CreatedAt = "t",
                                                                                  .UpdatedAt = "t"});
    EXPECT_TRUE(r) << r.error().message();
  }
  // Acknowledged; confirmed by the cloud unless left pending.
  void Acked(const std::string& stream, bool confirmed = true, const std::string& node = "node-1",
             const std::string& canonical_version = "json-c14n-v1") {
    // The id carries the node and a suffix for pending ones, so "pkg-node-1-menu" and
    // "pkg-node-1-menu-pending" are different packages and confirming one does not name the other.
    const std::string package = "pkg-" + node + "-" + stream + (confirmed ? "" : "-pending");
    // Both digests are filler text of 64 characters, the length of a SHA-256 in hex; the cases
    // vary the node, the canonical version and the confirmation instead.
    auto r = repo_->UpsertMasterDataPackageACK(ctx_, posstore::MasterDataPackageACK{
                                                         .PackageID = package,
                                                         .NodeDeviceID = node,
                                                         .StreamName = stream,
                                                         .CloudVersion = 1,
                                                         .PayloadSHA256 = std::string(64, 'a'),
                                                         .CanonicalStateSHA256 = std::string(64, 'b'),
                                                         .CanonicalVersion = canonical_version,
                                                         .AppliedAt = "2024-05-01T09:30:00Z"});
    EXPECT_TRUE(r) << r.error().message();
    // The record is laid without any confirmation and a second call marks it by package id, so a
    // pending acknowledgement is simply one for which this step is skipped.
    if (confirmed) {
      EXPECT_TRUE(repo_->ConfirmMasterDataPackageACKs(ctx_, {package}));
    }
  }
  // Every stream applied and verified, but for the ones named.
  void Everything(const std::set<std::string>& except = {}) {
    for (const std::string& stream : kStreams) {
      // An excepted stream gets neither a sync state nor an acknowledgement; the case must lay
      // whichever half it wants to keep.
      if (except.contains(stream)) continue;
      Applied(stream);
      Acked(stream);
    }
  }

  EdgeProvisioningState Row() {
    auto row = repo_->GetEdgeProvisioningState(ctx_);
    EXPECT_TRUE(row) << row.error().message();
    // After a failed read the test goes on with a default row instead of reading a value that is
    // not there.
    return row.value_or(EdgeProvisioningState{});
  }

  // Declared first because the repository and the service below are built from it: members are
  // initialised in this order and destroyed in reverse, so the database outlives both.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ =
      posstore::NewRepository(db_.db(), posstore::WithTerminalRepository(terminal::store::NewRepository(db_.db())));
  // Shared with the service, so Advance in a test moves the time the service sees.
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<Service> service_ =
      NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(),
                  clock_},
                 ServiceSettings{});
  Context ctx_ = Context::Background();
};

// Runs each case through the same steps: lay the rows, move the clock, ask for confirmation, then
// read the provisioning row back.
TEST(BootstrapVerification, VerifiedOnlyWhenEveryStreamIsAppliedAndConfirmed) {
  struct Case {
    std::string name;
    std::function<void(Site&)> lay;
    bool verified;
  };
  // Each case expected to stay unverified departs from a complete ledger in a single point, so a
  // wrong answer leads straight to the condition that was missed.
  const std::vector<Case> cases = {
      {"all seventeen applied and verified", [](Site& s) { s.Everything(); }, true},
      {"one acknowledgement still pending",
       [](Site& s) {
         s.Everything();
         // The stream already has a confirmed acknowledgement from Everything; one more that is
         // pending must still hold the node back.
         s.Acked("menu", false);
       },
       false},
      {"one stream without a sync state",
       [](Site& s) {
         s.Everything({"printers"});
         // A confirmed acknowledgement does not stand in for the missing sync state.
         s.Acked("printers");
       },
       false},
      {"one stream failed",
       [](Site& s) {
         s.Everything({"printers"});
         // The row exists and its acknowledgement is confirmed, so only the status can hold the
         // node back.
         s.Applied("printers", "failed");
         s.Acked("printers");
       },
       false},
      {"one stream never verified",
       [](Site& s) {
         s.Everything({"currencies"});
         s.Applied("currencies");
       },
       false},
      {"one stream verified in another canonical form",
       [](Site& s) {
         s.Everything({"staff"});
         s.Applied("staff");
         // Confirmed and for the right node, but its canonical version is v0 where the other
         // streams have v1.
         s.Acked("staff", true, "node-1", "json-c14n-v0");
       },
       false},
      {"one stream verified for another node",
       [](Site& s) {
         s.Everything({"floor"});
         s.Applied("floor");
         // The package is confirmed, yet it belongs to "node-2", so "node-1" still has no
         // acknowledgement for this stream.
         s.Acked("floor", true, "node-2");
       },
       false},
      {"another node's acknowledgement pending",
       [](Site& s) {
         s.Everything();
         // The counterpart of the pending "menu" case above: the same gap on "node-2" must not
         // block "node-1".
         s.Acked("menu", false, "node-2");
       },
       true},
  };
  for (const Case& c : cases) {
    // A new site for each case brings its own database, so rows laid by one case cannot affect the
    // next.
    Site site;
    c.lay(site);
    // Separates the laid row from the call: a row written by the service carries 10:00:05, an
    // untouched one still 10:00:00.
    site.clock_->Advance(5s);
    // An incomplete ledger is not an error: the call succeeds in every case and only the row tells
    // the outcome.
    ASSERT_TRUE(site.service_->ConfirmBootstrapVerification(site.ctx_)) << c.name;
    const EdgeProvisioningState row = site.Row();
    EXPECT_EQ(row.BootstrapVerified, c.verified) << c.name;
    if (c.verified) {
      EXPECT_EQ(row.LastError, "") << c.name;
      EXPECT_EQ(row.UpdatedAt, site.clock_->Now()) << c.name;
    } else {
      // Both the old error and the old time must survive, which shows that the row was not written
      // at all.
      EXPECT_EQ(row.LastError, "earlier failure") << c.name;
      EXPECT_EQ(row.UpdatedAt, site.clock_->Now() - 5s) << c.name;
    }
  }
}

TEST(BootstrapVerification, OnlyAPairedUnverifiedRowChanges) {
  {
    // The ledger is complete here, so only the provisioning status can keep the row unverified.
    Site site(kProvisioningAssignedDownloadingSnapshot);
    site.Everything();
    ASSERT_TRUE(site.service_->ConfirmBootstrapVerification(site.ctx_));
    EXPECT_FALSE(site.Row().BootstrapVerified);
  }
  {
    // Already verified: the row is left as it is, even though the ledger no longer says so.
    Site site;
    site.Everything();
    ASSERT_TRUE(site.service_->ConfirmBootstrapVerification(site.ctx_));
    site.clock_->Advance(5s);
    // On an unverified row this pending acknowledgement would prevent verification, as the table
    // above shows.
    site.Acked("menu", false);
    ASSERT_TRUE(site.service_->ConfirmBootstrapVerification(site.ctx_));
    EXPECT_TRUE(site.Row().BootstrapVerified);
    // The first call wrote 10:00:00 and the clock now stands at 10:00:05, so a second write would
    // show.
    EXPECT_EQ(site.Row().UpdatedAt, site.clock_->Now() - 5s);
  }
  {
    // No provisioning row yet.
    testkit::MigratedDb db;
    // Wired by hand because the constructor of Site lays a provisioning row.
    auto repo =
        posstore::NewRepository(db.db(), posstore::WithTerminalRepository(terminal::store::NewRepository(db.db())));
    auto service = NewService({repo, std::make_shared<sqlite::TxManager>(db.db()),
                               std::make_shared<idgen::SequenceGenerator>(), std::make_shared<clock::FixedClock>(Time{})},
                              ServiceSettings{});
    auto confirmed = service->ConfirmBootstrapVerification(Context::Background());
    // Unlike an incomplete ledger, a missing row makes the call fail.
    ASSERT_FALSE(confirmed);
    EXPECT_TRUE(Is(confirmed.error(), domainerror::kErrNotFound));
  }
}

}  // namespace norva::terminal::app::bootstrap_verification_test
