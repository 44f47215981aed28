// Package intake over the composite's master-data bookkeeping on a migrated database, with the
// application and provisioning faked. Packages come from the shared sync vectors with their sizes and
// payload hashes reckoned by the test tree, so the verification is checked against an independent
// reckoning.

#include <functional>

#include <gtest/gtest.h>

#include "backend/exchange/packages/intake.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/pos/store/repository.h"
#include "common/platform/base/strings.h"
#include "testing/migrated_db.h"
#include "testing/syncvectors/packages.h"
#include "testing/syncvectors/vectors.h"

namespace norva::exchange::packages::intake_test {

namespace vectors = testkit::syncvectors;

// Plays a node paired as node-1 of restaurant r1, the address Package() puts on its packages, so a
// test changes one side to create a mismatch. Resetting `paired` gives the kErrNotFound answer
// that the interface prescribes for a node never provisioned.
class FakeProvisioning final : public IntakeProvisioning {
 public:
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
    if (!paired) return Fail(Wrap(domainerror::kErrNotFound, "edge provisioning state"));
    return *paired;
  }
  Status TryCompletePairing(const Context&) override {
    // Counted rather than acted on, so tests can check that intake asks once per answer, whatever
    // became of the packages in it.
    ++completions;
    return Ok();
  }
  std::optional<terminal::EdgeProvisioningState> paired =
      terminal::EdgeProvisioningState{.NodeDeviceID = "node-1", .RestaurantID = "r1"};
  int completions = 0;
};

// Records what intake hands over and writes nothing to the store. After a package that counts as
// applied, the sync state is therefore still the seeded one, and tests recognise an application by
// `calls`, not by a database row.
class FakeApplier final : public PackageApplier {
 public:
  PackageApplyOutcome ApplyCloudPackage(const Context&, const PackageHeader& header, std::string_view payload) override {
    calls.push_back(header);
    // Copies the bytes, because the view is only good for the duration of the call.
    payloads.emplace_back(payload);
    return answer;
  }
  std::vector<PackageHeader> calls;
  std::vector<std::string> payloads;
  // Returned for each call until a test replaces it; the default means decoded and applied without
  // error.
  PackageApplyOutcome answer;
};

class IntakeTest : public ::testing::Test {
 protected:
  // A good catalog package for the paired node. The state hash is a fixed vector, not computed
  // from the payload here, so a test that changes the payload leaves it behind on purpose.
  static CloudPackage Package(std::int64_t version = 5, std::string token = "cp-5") {
    return vectors::SnapshotPackage("pkg-1", "catalog", "node-1", "r1", version, token, vectors::kCatalogPayload,
                                    vectors::kCatalogStateHash);
  }
  // The status is Ok even when a package is quarantined, so this assertion says nothing about the
  // outcome; tests read that from the store and the fakes. A fatal failure here leaves only this
  // helper, and the calling test runs on.
  void Take(std::vector<CloudPackage> packages) { ASSERT_TRUE(intake_->ApplySyncExchangeCloudPackages(ctx_, packages)); }
  // Writes a healthy, applied catalog state. Its id "st-seed" and its fixed applied time serve as
  // markers: if both are still there after intake ran, the row was not rewritten.
  void SeedState(std::int64_t version, std::optional<std::string> token, std::string node = "node-1") {
    ASSERT_TRUE(repo_->UpsertMasterDataSyncState(
        ctx_, MasterDataSyncState{.ID = "st-seed",
                                  .RestaurantID = "r1",
                                  .NodeDeviceID = std::move(node),
                                  .StreamName = "catalog",
                                  .Direction = "cloud_to_edge",
                                  .SyncMode = "snapshot_replace",
                                  .CheckpointToken = std::move(token),
                                  .LastCloudVersion = version,
                                  .LastCloudUpdatedAt = "2024-04-01T00:00:00Z",
                                  .LastAppliedAt = "2024-04-01T00:00:01Z",
                                  .Status = kMasterSyncApplied,
                                  .CreatedAt = "2024-04-01T00:00:01Z",
                                  .UpdatedAt = "2024-04-01T00:00:01Z"}));
  }
  // Folds any read error into nullopt, not just a missing row. Tests that must prove that nothing
  // was written count rows in SQL instead.
  std::optional<MasterDataSyncState> State(std::string_view stream = "catalog", std::string_view node = "node-1") {
    auto st = repo_->GetMasterDataSyncState(ctx_, node, stream);
    if (!st) return std::nullopt;
    return *st;
  }

  // Declaration order matters: members are built from top to bottom, the repository needs the open
  // database, and intake takes the repository and both fakes. GoogleTest builds a new fixture for
  // each test, but the cases looped over within one test share this database.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = posstore::NewRepository(db_.db());
  std::shared_ptr<FakeProvisioning> provisioning_ = std::make_shared<FakeProvisioning>();
  std::shared_ptr<FakeApplier> applier_ = std::make_shared<FakeApplier>();
  // Intake gets the same repository and fakes the test holds, so a test can change `paired` or
  // `answer` after construction and read back what intake wrote. Sequence ids and a fixed clock
  // keep runs repeatable.
  std::shared_ptr<Intake> intake_ = NewIntake(
      Deps{.Repo = std::make_shared<StoreIntakeRepository<posstore::Repository>>(repo_),
           .Provisioning = provisioning_,
           .Applier = applier_,
           .IDs = std::make_shared<idgen::SequenceGenerator>(),
           .Clock = std::make_shared<clock::FixedClock>(Time(std::chrono::seconds(1717236000)))});
  Context ctx_ = Context::Background();
};

// Each case starts from a good package and spoils one aspect, so the recorded error shows which
// check caught it. The first three cases must pass: letter case, and blanks around the canonical
// hash, are no reason to refuse.
TEST_F(IntakeTest, VerificationQuarantinesEveryTamperedPackage) {
  struct Case {
    const char* name;
    std::function<void(CloudPackage&)> change;
    std::string want_error;  // empty: applied
  };
  const std::string metadata = "invalid domain operation: invalid immutable package metadata";
  const std::string mismatch = "invalid domain operation: immutable package payload hash mismatch";
  // Makes size and payload hash fit the new payload, which has to be assigned first since both are
  // computed from it. The canonical hash stays that of the old payload, so the checks behind the
  // first two are reached.
  auto repackage = [](CloudPackage& p, std::string payload) {
    p.PayloadJSON = std::move(payload);
    p.PayloadSizeBytes = static_cast<std::int64_t>(p.PayloadJSON.size());
    p.PayloadSHA256 = vectors::Sha256Hex(p.PayloadJSON);
  };
  const Case cases[] = {
      {"as sent", [](CloudPackage&) {}, ""},
      {"payload hash in upper case", [](CloudPackage& p) { p.PayloadSHA256 = ToUpperASCII(p.PayloadSHA256); }, ""},
      {"canonical hash in upper case within blanks",
       [](CloudPackage& p) { p.CanonicalSHA256 = "  " + ToUpperASCII(p.CanonicalSHA256) + " "; }, ""},
      {"blank package id", [](CloudPackage& p) { p.PackageID = "  "; },
       "invalid domain operation: immutable package_id is required"},
      {"incremental mode", [](CloudPackage& p) { p.SyncMode = "incremental"; }, metadata},
      {"schema version 2", [](CloudPackage& p) { p.SchemaVersion = 2; }, metadata},
      {"not a replacement", [](CloudPackage& p) { p.SnapshotReplace = false; }, metadata},
      {"target revision off the version", [](CloudPackage& p) { p.ToRevision = 4; }, metadata},
      {"start revision past the target", [](CloudPackage& p) { p.FromRevision = 6; }, metadata},
      {"size one byte short", [](CloudPackage& p) { p.PayloadSizeBytes -= 1; },
       "invalid domain operation: immutable package payload size mismatch"},
      {"size one byte long", [](CloudPackage& p) { p.PayloadSizeBytes += 1; },
       "invalid domain operation: immutable package payload size mismatch"},
      {"payload hash of other bytes", [](CloudPackage& p) { p.PayloadSHA256 = vectors::Sha256Hex("{}"); }, mismatch},
      {"canonical hash of another state", [](CloudPackage& p) { p.CanonicalSHA256 = vectors::kEmptyStateHash; },
       mismatch},
      {"a row changed after hashing",
       [&](CloudPackage& p) {
         // "Stew" is as long as "Soup" and the JSON stays well formed, so with the payload hash
         // renewed only the canonical state hash can reveal the change. The vector must contain
         // "Soup": otherwise find gives npos and replace throws.
         std::string tampered = p.PayloadJSON;
         tampered.replace(tampered.find("Soup"), 4, "Stew");
         repackage(p, tampered);
       },
       mismatch},
      {"payload not JSON", [&](CloudPackage& p) { repackage(p, "{\"folders\":["); },
       "invalid domain operation: immutable package canonical payload is invalid"},
      {"payload not a projection", [&](CloudPackage& p) { repackage(p, "[1,2]"); },
       "invalid domain operation: immutable package state projection is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database outlives the loop pass, and a failed row left by one case would be the local
    // state of the next.
    db_.Exec("DELETE FROM cloud_master_sync_state");
    applier_->calls.clear();
    CloudPackage p = Package();
    c.change(p);
    Take({p});
    if (c.want_error.empty()) {
      ASSERT_EQ(applier_->calls.size(), 1u);
      EXPECT_EQ(applier_->payloads[0], p.PayloadJSON);
      // The fake application writes no sync state, so there is no row to compare for an accepted
      // package.
      continue;
    }
    EXPECT_TRUE(applier_->calls.empty());
    // The stream had no state before, so the quarantine creates its row with version 0 instead of
    // the 5 the package claims. A blank id, for example, gives "failed|invalid domain operation:
    // immutable package_id is required|0".
    EXPECT_EQ(db_.Text("SELECT status || '|' || last_error || '|' || last_cloud_version FROM cloud_master_sync_state "
                       "WHERE node_device_id = 'node-1' AND stream_name = 'catalog'"),
              "failed|" + c.want_error + "|0");
  }
}

TEST_F(IntakeTest, HeaderOverridesGoToTheApplication) {
  CloudPackage p = Package();
  p.RestaurantID = " r1 ";
  p.CheckpointToken = " cp-5 ";
  // Verification ignores letter case, yet the header must carry the hash as it was spelled, with
  // only the blank removed.
  p.PayloadSHA256 = " " + ToUpperASCII(p.PayloadSHA256);
  Take({p});
  ASSERT_EQ(applier_->calls.size(), 1u);
  const PackageHeader& h = applier_->calls[0];
  EXPECT_EQ(h.StreamName, "catalog");
  EXPECT_EQ(h.RestaurantID, "r1");
  EXPECT_EQ(h.CheckpointToken, "cp-5");
  EXPECT_EQ(h.PayloadSHA256, ToUpperASCII(vectors::Sha256Hex(vectors::kCatalogPayload)));  // case kept
  EXPECT_EQ(h.SyncMode, "snapshot_replace");
  EXPECT_EQ(h.CloudVersion, 5);
  EXPECT_EQ(h.NodeDeviceID, "node-1");
}

TEST_F(IntakeTest, VersionsAndCheckpointsAgainstTheLocalState) {
  struct Case {
    const char* name;
    std::int64_t local_version;
    std::optional<std::string> local_token;
    std::int64_t version;
    std::string token;
    const char* want;  // "applied", "skipped", "untouched" or the quarantine error
  };
  // The version decides first: against local 5, version 6 is applied and version 4 is dropped
  // without marking the stream failed, although its token differs too. Only at equal versions does
  // the token count: equal or empty means already applied, one the local state lacks means apply
  // again, and a different one is a conflict.
  const Case cases[] = {
      {"newer version", 5, "cp-5", 6, "cp-6", "applied"},
      {"same version and token", 5, "cp-5", 5, "cp-5", "skipped"},
      {"same version, no package token", 5, "cp-5", 5, "", "skipped"},
      {"same version, a token the local state lacks", 5, std::nullopt, 5, "cp-5", "applied"},
      {"same version, other token", 5, "cp-5", 5, "cp-x",
       "domain invariant violation: local stream catalog checkpoint conflicts with cloud package"},
      {"older than local", 5, "cp-5", 4, "cp-4", "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM cloud_master_sync_state");
    // Acknowledgements are cleared as well, since the one written by a skipped case would spoil
    // the counts of the cases after it.
    db_.Exec("DELETE FROM edge_master_data_package_acks");
    applier_->calls.clear();
    SeedState(c.local_version, c.local_token);
    Take({Package(c.version, c.token)});
    // Turned into a string so that the comparisons below look at the text and not at pointers.
    const std::string want = c.want;
    auto st = State();
    ASSERT_TRUE(st);
    auto acks = repo_->ListPendingMasterDataPackageACKs(ctx_, "node-1");
    ASSERT_TRUE(acks);
    if (want == "applied") {
      EXPECT_EQ(applier_->calls.size(), 1u);
      continue;
    }
    EXPECT_TRUE(applier_->calls.empty());
    if (want == "skipped") {
      // Re-acknowledged with the hash of the local copy (here nothing: the empty projection).
      ASSERT_EQ(acks->size(), 1u);
      EXPECT_EQ((*acks)[0].PackageID, "pkg-1");
      EXPECT_EQ((*acks)[0].CanonicalStateSHA256, vectors::kEmptyStateHash);
      // The payload hash is the package's while the state hash above is the local store's. Finding
      // kCatalogStateHash there would mean intake had echoed the package instead of reading its
      // own data.
      EXPECT_EQ((*acks)[0].PayloadSHA256, vectors::Sha256Hex(vectors::kCatalogPayload));
      EXPECT_EQ((*acks)[0].CanonicalVersion, "json-c14n-v1");
      EXPECT_EQ(st->Status, kMasterSyncApplied);
    } else if (want == "untouched") {
      EXPECT_TRUE(acks->empty());
      EXPECT_EQ(st->Status, kMasterSyncApplied);
      // Id and applied time together show that the row was left alone, not rewritten with equal
      // values.
      EXPECT_EQ(st->ID, "st-seed");
      EXPECT_EQ(st->LastAppliedAt.value_or(""), "2024-04-01T00:00:01Z");
    } else {
      EXPECT_TRUE(acks->empty());
      EXPECT_EQ(st->Status, kMasterSyncFailed);
      EXPECT_EQ(st->LastError.value_or(""), want);
      // The cursor stays: the cloud offers the stream again.
      EXPECT_EQ(st->LastCloudVersion, c.local_version);
      EXPECT_EQ(st->CheckpointToken, c.local_token);
      // Quarantine clears the applied time while version and token stay at 5 and "cp-5".
      EXPECT_FALSE(st->LastAppliedAt);
    }
  }
}

// A package addressed elsewhere is refused before any check that writes: this node's healthy stream
// keeps its state and applied time, and nothing is written under the other node's id, whatever else
// is wrong with the package.
TEST_F(IntakeTest, PackagesAddressedElsewhereWriteNothing) {
  // `change` runs after the package is addressed and adds a second fault, which alone would lead
  // to another outcome. This pins the order: address first, everything else later.
  struct Case {
    const char* name;
    std::string node;
    std::string restaurant;
    std::function<void(CloudPackage&)> change;
  };
  const auto as_sent = [](CloudPackage&) {};
  // Version 5 is newer than the seeded 3, so in the first three cases only the address stands in
  // the way. The older-version case sets CloudVersion and ToRevision together, keeping the
  // metadata consistent so that age is its second fault.
  const Case cases[] = {
      {"another node", "node-9", "r1", as_sent},
      {"another restaurant", "node-1", "r9", as_sent},
      {"no node", "  ", "r1", as_sent},
      {"another node, tampered", "node-9", "r1", [](CloudPackage& p) { p.PayloadSHA256 = vectors::Sha256Hex(""); }},
      {"another node, size off", "node-9", "r1", [](CloudPackage& p) { p.PayloadSizeBytes += 1; }},
      {"another node, older version", "node-9", "r1", [](CloudPackage& p) { p.CloudVersion = p.ToRevision = 2; }},
      {"another node, unsupported stream", "node-9", "r1", [](CloudPackage& p) { p.StreamName = "menus"; }},
      {"another restaurant, blank stream", "node-1", "r9", [](CloudPackage& p) { p.StreamName = " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM cloud_master_sync_state");
    SeedState(3, "cp-3");
    CloudPackage p = vectors::SnapshotPackage("pkg-x", "catalog", c.node, c.restaurant, 5, "cp-5",
                                              vectors::kCatalogPayload, vectors::kCatalogStateHash);
    c.change(p);
    Take({p});
    EXPECT_TRUE(applier_->calls.empty());
    auto st = State();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ID, "st-seed");
    EXPECT_EQ(st->Status, kMasterSyncApplied);
    EXPECT_FALSE(st->LastError);
    EXPECT_EQ(st->LastCloudVersion, 3);
    EXPECT_EQ(st->LastAppliedAt.value_or(""), "2024-04-01T00:00:01Z");
    // Counts the rows of all nodes, so a record filed under node-9 would show up as a second one.
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cloud_master_sync_state"), 1);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_master_data_package_acks"), 0);
  }
  // One request per answer, eight in all, even though each answer held nothing but a refused
  // package.
  EXPECT_EQ(provisioning_->completions, static_cast<int>(std::size(cases)));
}

TEST_F(IntakeTest, AnUnprovisionedNodeAppliesAndWritesNothing) {
  // Without a paired identity there is nothing to compare the address with, so even a good package
  // is neither applied nor recorded as failed.
  provisioning_->paired.reset();
  Take({Package()});
  EXPECT_TRUE(applier_->calls.empty());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cloud_master_sync_state"), 0);
}

TEST_F(IntakeTest, PackagesOfUnsupportedStreamsAreRefused) {
  // The quarantine record of a stream outside the 17 (blank: "unknown") is refused by the sync-state
  // table and that refusal is ignored; the package is not applied and nothing else is written.
  for (const char* stream : {"menus", "  ", "Catalog"}) {
    SCOPED_TRACE(stream);
    CloudPackage p = Package();
    // Size, payload and hashes remain those of the good package. "Catalog" shows that stream
    // names, unlike hashes, are matched with their letter case.
    p.StreamName = stream;
    Take({p});
    EXPECT_TRUE(applier_->calls.empty());
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cloud_master_sync_state"), 0);
  }
}

TEST_F(IntakeTest, ApplicationFailuresQuarantineAndTheNextPackageStillRuns) {
  struct Case {
    const char* name;
    PackageApplyOutcome answer;
    std::string want;
  };
  // In the first case `Applied` keeps its default Ok, so intake has to look at `Decoded` too or it
  // would take the package for applied. The application's own error is recorded word for word, as
  // "disk full" shows.
  const Case cases[] = {
      {"payload does not decode", PackageApplyOutcome{.Decoded = false},
       "invalid domain operation: exchange package payload is invalid JSON"},
      {"application fails", PackageApplyOutcome{.Applied = Fail(Error::New("disk full"))}, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM cloud_master_sync_state");
    applier_->calls.clear();
    applier_->answer = c.answer;
    // Belongs to another stream, so its own failure lands in a separate row and cannot overwrite
    // the catalog error checked below.
    CloudPackage second = vectors::SnapshotPackage("pkg-2", "printers", "node-1", "r1", 2, "cp-2",
                                                   vectors::kPrintersPayload, vectors::kPrintersStateHash);
    Take({Package(), second});
    // Both packages get the same failing answer; the second call proves that the first failure did
    // not end the run.
    EXPECT_EQ(applier_->calls.size(), 2u);
    EXPECT_EQ(State()->LastError.value_or(""), c.want);
  }
}

TEST_F(IntakeTest, PairingIsCompletedAfterEveryAnswer) {
  // An answer without packages still triggers the request, so a pairing can complete when the
  // cloud has nothing new to send.
  Take({});
  EXPECT_EQ(provisioning_->completions, 1);
  Take({Package()});
  EXPECT_EQ(provisioning_->completions, 2);
}

}  // namespace norva::exchange::packages::intake_test
