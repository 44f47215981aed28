// The exchange store's master-data bookkeeping on a migrated database: sync states per node and stream, and
// the acknowledgement ledger from pending to verified.

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/exchange/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::exchange::store::repository_test {

using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

// 64 characters, the length of a SHA-256 digest in hex. The two differ so that swapped payload and
// state hash columns would show up in the comparisons.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The fields not named here, among them RestaurantID, LastAppliedAt and LastError, keep their
// defaults, so a test can set them on a copy or check that they come back unset.
MasterDataSyncState State(std::string id, std::string stream, std::string status) {
  return MasterDataSyncState{.ID = std::move(id),
                             .NodeDeviceID = "node-1",
                             .StreamName = std::move(stream),
                             .Direction = "cloud_to_edge",
                             .SyncMode = "snapshot_replace",
                             .LastCloudVersion = 3,
                             .Status = std::move(status),
                             .CreatedAt = "2024-05-01T10:00:00Z",
                             .UpdatedAt = "2024-05-01T10:00:00Z"};
}

// The payload hash and the state hash get different values on purpose. applied_at is a parameter
// because the pending order starts from it.
MasterDataPackageACK Ack(std::string package, std::string applied_at, std::string node = "node-1") {
  return MasterDataPackageACK{.PackageID = std::move(package),
                              .NodeDeviceID = std::move(node),
                              .StreamName = "menu",
                              .CloudVersion = 7,
                              .CheckpointToken = "cp-7",
                              .PayloadSHA256 = kHashA,
                              .CanonicalStateSHA256 = kHashB,
                              .CanonicalVersion = "json-c14n-v1",
                              .AppliedAt = std::move(applied_at)};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> IDs(const std::vector<MasterDataPackageACK>& acks) {
  std::vector<std::string> out;
  for (const auto& a : acks) out.push_back(a.PackageID);
  return out;
}

class MasterDataOperationsTest : public ::testing::Test {
 protected:
  // A failed read is recorded as a test failure and then treated as an empty list, so the test
  // goes on to its other checks instead of reading a missing value.
  std::vector<MasterDataPackageACK> Pending(std::string_view node = "node-1") {
    auto list = repo_->ListPendingMasterDataPackageACKs(ctx_, node);
    EXPECT_TRUE(list) << list.error().message();
    return list.value_or(std::vector<MasterDataPackageACK>{});
  }
  std::vector<MasterDataPackageACK> Verified() {
    auto list = repo_->ListVerifiedMasterDataPackageACKs(ctx_, "node-1");
    EXPECT_TRUE(list) << list.error().message();
    return list.value_or(std::vector<MasterDataPackageACK>{});
  }

  // Must be declared before repo_, whose initialiser calls db_.db(); members are built in
  // declaration order. GoogleTest builds a new fixture for each test, so no rows carry over
  // between tests.
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

// Writes the same node and stream twice with different ids and creation times, then checks which
// fields the second write replaced and which it left alone.
TEST_F(MasterDataOperationsTest, SyncStateKeepsItsFirstIdAndCreationTime) {
  // Nothing is stored yet, so the single read must report not found instead of returning an empty
  // state.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->GetMasterDataSyncState(ctx_, "node-1", "menu")), kErrNotFound));

  ASSERT_TRUE(repo_->UpsertMasterDataSyncState(ctx_, State("st-1", "menu", "applying")));
  // Differs from the first state in its id, status, version and times, so each expectation below
  // can tell a kept value from a replaced one.
  MasterDataSyncState again = State("st-2", "menu", "applied");
  again.RestaurantID = "rest-1";
  again.CheckpointToken = "cp-9";
  again.LastCloudVersion = 9;
  again.LastAppliedAt = "2024-05-01T10:05:00Z";
  again.CreatedAt = "2024-05-01T10:05:00Z";
  again.UpdatedAt = "2024-05-01T10:05:00Z";
  ASSERT_TRUE(repo_->UpsertMasterDataSyncState(ctx_, again));
  // Written last, yet it must be listed first, because the list is sorted by stream name and not
  // by insertion.
  ASSERT_TRUE(repo_->UpsertMasterDataSyncState(ctx_, State("st-3", "currencies", "failed")));

  auto got = repo_->GetMasterDataSyncState(ctx_, "node-1", "menu");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "st-1");
  EXPECT_EQ(got->CreatedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(got->UpdatedAt, "2024-05-01T10:05:00Z");
  EXPECT_EQ(got->Status, "applied");
  EXPECT_EQ(got->LastCloudVersion, 9);
  EXPECT_EQ(got->RestaurantID, "rest-1");
  EXPECT_EQ(got->CheckpointToken, "cp-9");
  // Optional fields that were never set come back without a value, not as empty text.
  EXPECT_FALSE(got->LastError.has_value());
  EXPECT_FALSE(got->LastCloudUpdatedAt.has_value());

  auto list = repo_->ListMasterDataSyncStates(ctx_, "node-1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].StreamName, "currencies");
  EXPECT_EQ((*list)[1].StreamName, "menu");
  // The node filter holds: the two rows of node-1 don't appear for another node, and an unknown
  // node is no error.
  EXPECT_TRUE(repo_->ListMasterDataSyncStates(ctx_, "node-2")->empty());

  // The table's rules decide: an unknown stream is refused.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpsertMasterDataSyncState(ctx_, State("st-4", "weather", "applied"))),
                 kErrInvalidDomainOperation));
}

TEST_F(MasterDataOperationsTest, PendingAcknowledgementsKeepTheirFirstPlace) {
  // Stored times drop trailing zeros: ":00Z" comes before ":00.5Z" in time, after it in text.
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-1", "2024-05-01T10:00:00Z")));
  // As text "." sorts before "Z", so a plain text order would put pkg-2 ahead of pkg-1. The
  // expected order below is met only when the times are compared as instants.
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-2", "2024-05-01T10:00:00.5Z")));
  // The earliest time of the three, but for another node: without the node filter it would head
  // the list of node-1.
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-x", "2024-05-01T09:00:00Z", "node-2")));

  // Acknowledged again: fields refreshed, place kept.
  MasterDataPackageACK again = Ack("pkg-1", "2024-05-01T11:00:00Z");
  // Each changed field gets a value unlike the first one. The empty token must replace "cp-7", not
  // be taken as "keep the old value".
  again.CloudVersion = 8;
  again.CheckpointToken = "";
  again.PayloadSHA256 = kHashB;
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, again));

  auto pending = Pending();
  // pkg-1 now has the later applied time, 11:00 against 10:00:00.5, and still comes first because
  // the order uses created_at, which the second write left alone.
  EXPECT_EQ(IDs(pending), (std::vector<std::string>{"pkg-1", "pkg-2"}));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].AppliedAt, "2024-05-01T11:00:00Z");
  EXPECT_EQ(pending[0].CloudVersion, 8);
  EXPECT_EQ(pending[0].CheckpointToken, "");
  EXPECT_EQ(pending[0].PayloadSHA256, kHashB);
  EXPECT_EQ(pending[0].CanonicalStateSHA256, kHashB);
  EXPECT_EQ(pending[0].CanonicalVersion, "json-c14n-v1");
  EXPECT_EQ(IDs(Pending("node-2")), std::vector<std::string>{"pkg-x"});

  // The table's rules decide what an acknowledgement may hold.
  MasterDataPackageACK no_version = Ack("pkg-3", "2024-05-01T12:00:00Z");
  no_version.CloudVersion = 0;
  MasterDataPackageACK short_hash = Ack("pkg-4", "2024-05-01T12:00:00Z");
  short_hash.PayloadSHA256 = "abc";
  // The upsert checks nothing itself: version 0 and the three-character hash are turned down by
  // the table, and the error arrives normalised as an invalid operation.
  for (const auto& bad : {no_version, short_hash}) {
    EXPECT_TRUE(Is(testkit::RefusalOf(repo_->UpsertMasterDataPackageACK(ctx_, bad)), kErrInvalidDomainOperation))
        << bad.PackageID;
  }
  // Still the two rows from before, so the refused acknowledgements left nothing behind.
  EXPECT_EQ(Pending().size(), 2u);
}

// Follows pkg-1 from pending to verified, then tries to bring it back in two ways: by a new
// acknowledgement and by a row written straight into the pending table.
TEST_F(MasterDataOperationsTest, ConfirmationMovesTheTrimmedIdOnce) {
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-1", "2024-05-01T10:00:00Z")));
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-2", "2024-05-01T10:01:00Z")));

  // An empty list is a valid call that changes nothing.
  ASSERT_TRUE(repo_->ConfirmMasterDataPackageACKs(ctx_, {}));
  // The padded id must match the stored "pkg-1", and the unknown id must neither fail the call nor
  // create a verification, as the size check on the verified list shows.
  ASSERT_TRUE(repo_->ConfirmMasterDataPackageACKs(ctx_, {" pkg-1 ", "pkg-unknown"}));
  EXPECT_EQ(IDs(Pending()), std::vector<std::string>{"pkg-2"});
  auto verified = Verified();
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].PackageID, "pkg-1");
  EXPECT_EQ(verified[0].StreamName, "menu");
  EXPECT_EQ(verified[0].CheckpointToken, "cp-7");
  EXPECT_EQ(verified[0].CanonicalStateSHA256, kHashB);
  // AppliedAt carries the verification time, in the stored form.
  const std::string first_verified_at = verified[0].AppliedAt;
  // The time comes from the clock at confirmation, so it can't be the applied time that the
  // pending row held.
  EXPECT_NE(first_verified_at, "2024-05-01T10:00:00Z");
  // Parsing and formatting again must give the same text, which shows that it was stored in the
  // DBTime form. The next check rules out a default time, since the round trip alone says nothing
  // about the instant.
  EXPECT_EQ(sqlite::DBTime(sqlite::ParseDBTime(first_verified_at)), first_verified_at);
  EXPECT_NE(sqlite::ParseDBTime(first_verified_at), Time{});

  // A verified package is not acknowledged again.
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-1", "2024-05-01T12:00:00Z")));
  // The upsert above reported success but wrote nothing, because its guard found the verification
  // of pkg-1.
  EXPECT_EQ(IDs(Pending()), std::vector<std::string>{"pkg-2"});

  // A pending row left beside its verification (a move cut short outside a transaction): the next
  // confirmation only deletes it, the first verification time stays.
  ASSERT_TRUE(db_.db()->ExecContext(
      ctx_, "INSERT INTO edge_master_data_package_acks (package_id, node_device_id, stream_name, cloud_version, "
            "checkpoint_token, payload_sha256, applied_at, created_at, canonical_state_sha256) "
            "VALUES ('pkg-1', 'node-1', 'menu', 9, '', '" + kHashA + "', 't', 't', '" + kHashA + "')"));
  ASSERT_TRUE(repo_->ConfirmMasterDataPackageACKs(ctx_, {"pkg-1"}));
  EXPECT_EQ(IDs(Pending()), std::vector<std::string>{"pkg-2"});
  verified = Verified();
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].AppliedAt, first_verified_at);
  // The leftover row held version 9. Still reading 7 shows that the conflict kept the whole first
  // verification and not just its time.
  EXPECT_EQ(verified[0].CloudVersion, 7);
}

// The pending table accepts an empty state hash but the verifications table refuses it, so the
// failure comes in the copy step of the confirmation.
TEST_F(MasterDataOperationsTest, ConfirmationStopsAtAnAcknowledgementWithoutStateHash) {
  MasterDataPackageACK no_state = Ack("pkg-1", "2024-05-01T10:00:00Z");
  no_state.CanonicalStateSHA256 = "";
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, no_state));
  ASSERT_TRUE(repo_->UpsertMasterDataPackageACK(ctx_, Ack("pkg-2", "2024-05-01T10:01:00Z")));

  // The failing id goes first on purpose: pkg-2 could be moved by itself, so finding it still
  // pending shows that the loop stopped and didn't just skip pkg-1.
  auto confirmed = repo_->ConfirmMasterDataPackageACKs(ctx_, {"pkg-1", "pkg-2"});
  ASSERT_FALSE(confirmed);
  EXPECT_TRUE(Is(confirmed.error(), kErrInvalidDomainOperation));
  // Nothing of the failed id is lost, and the ids after it are untouched.
  EXPECT_EQ(IDs(Pending()), (std::vector<std::string>{"pkg-1", "pkg-2"}));
  // No verification was written for either id, so the failed copy left no partial row.
  EXPECT_TRUE(Verified().empty());
}

}  // namespace norva::exchange::store::repository_test
