// The devices stream applied through the terminal store's master operations.
#include <gtest/gtest.h>

#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/terminal/store/repository.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::terminal::store::master_test {

using namespace testkit;

// Turns RFC 3339 text into a Time, so expected values compare as instants and not as stored text.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// Hashes a hand-written projection with the same function the repository uses, so a test states
// the expected content and not a digest. A failed hash is reported here and yields an empty
// string, which lets the test run on.
std::string HashOf(std::string_view projection) {
  auto hash = syncjson::StateHash(projection);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  return hash.value_or("");
}

// Builds a device of the seeded restaurant with fixed times. UpdatedAt is a day after CreatedAt,
// so a mix-up of the two columns would show.
Device Till(std::string id, std::string code, std::string name, bool active = true) {
  return Device{.ID = std::move(id),
                .RestaurantID = kRestaurant,
                .DeviceCode = std::move(code),
                .Name = std::move(name),
                .Type = "pos",
                .Active = active,
                .RegisteredAt = At("2024-05-01T08:00:00Z"),
                .CreatedAt = At("2024-05-01T08:00:00Z"),
                .UpdatedAt = At("2024-05-02T08:00:00Z")};
}

// Gives each test its own database and a repository over it. The second restaurant with one device
// is there to show which operations stay within a restaurant and which do not.
class DeviceMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.SeedSite();
    // The restaurant goes in before its device because the foreign key needs it. The device is
    // created at 07:00 but registered at 09:00, so a listing sorted by registration would put it
    // after the 08:00 tills.
    ASSERT_NO_FATAL_FAILURE(
        fixture_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                      "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
                      "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
                      "updated_at) VALUES ('dev-other', 'rest-2', 'POS-9', 'Elsewhere', 'pos', 1, '2024-05-01T09:00:00Z', "
                      "'2024-05-01T07:00:00Z', '2024-05-01T09:00:00Z');"));
  }

  // Must stay declared before repo_, whose initializer calls fixture_.db(); members are built in
  // declaration order.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(DeviceMasterTest, UpsertKeepsCreationAndTakesEverythingElse) {
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, Till("till-1", "POS-1", "Till"),
                                       {.CloudVersion = 7,
                                        .CloudUpdatedAt = "2024-05-02T08:00:00Z",
                                        .LastSyncedAt = "2024-05-02T08:00:01Z"}));
  EXPECT_EQ(fixture_.NullableText("SELECT cloud_updated_at FROM devices WHERE id = 'till-1'"), "2024-05-02T08:00:00Z");
  EXPECT_EQ(fixture_.NullableText("SELECT cloud_deleted_at FROM devices WHERE id = 'till-1'"), "<null>");

  // A lower version still overwrites; created_at stays, the missing cloud time goes back to NULL.
  Device renamed = Till("till-1", "POS-1B", "Front till", false);
  // A creation time far from the first one makes the later check meaningful: had the update taken
  // created_at, the row would read 2030.
  renamed.CreatedAt = At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, renamed, {.CloudVersion = 3, .LastSyncedAt = "2024-05-03T08:00:00Z"}));
  Device got = repo_.GetDevice(ctx_, "till-1").value();
  EXPECT_EQ(got.Name, "Front till");
  EXPECT_EQ(got.DeviceCode, "POS-1B");
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.CreatedAt, At("2024-05-01T08:00:00Z"));
  // The stored version went from 7 down to 3, so the store itself does not guard against older
  // data. A caller that needs such a guard has to compare versions before the upsert.
  EXPECT_EQ(fixture_.NullableText("SELECT cloud_version FROM devices WHERE id = 'till-1'"), "3");
  EXPECT_EQ(fixture_.NullableText("SELECT cloud_updated_at FROM devices WHERE id = 'till-1'"), "<null>");

  // Another device with the same code in the restaurant is a duplicate; an unknown restaurant is
  // refused by the foreign key.
  auto dup = repo_.UpsertMasterDevice(ctx_, Till("till-2", "POS-1B", "Copy"), {.LastSyncedAt = "x"});
  // The upsert resolves conflicts on the id only. till-2 is a new id, so its clash with the code
  // POS-1B, held by till-1 since the rename, comes back as an error and overwrites nothing.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), domainerror::kErrDuplicateResource));
  Device stray = Till("till-3", "POS-3", "Stray");
  stray.RestaurantID = "nope";
  auto fk = repo_.UpsertMasterDevice(ctx_, stray, {.LastSyncedAt = "x"});
  ASSERT_FALSE(fk);
  EXPECT_TRUE(Is(fk.error(), domainerror::kErrInvalidDomainOperation));

  auto all = repo_.ListDevices(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  // The two refused devices left no rows: what remains is the seeded node, the other restaurant's
  // device and till-1.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "dev-other");  // by creation time
  EXPECT_EQ((*all)[1].ID, "till-1");
  EXPECT_EQ((*all)[2].ID, "node-1");
}

TEST_F(DeviceMasterTest, ArchiveStampsEveryOtherVersionOfTheRestaurantOnly) {
  // till-1 carries the version that the archive call names and till-2 an older one, so only the
  // first counts as part of the current set.
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, Till("till-1", "POS-1", "Till"), {.CloudVersion = 5, .LastSyncedAt = "a"}));
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, Till("till-2", "POS-2", "Bar"), {.CloudVersion = 4, .LastSyncedAt = "a"}));
  // Gives till-2 an earlier deletion time, to see whether a second archiving keeps or replaces it.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE devices SET cloud_deleted_at = '2024-04-01T00:00:00Z' WHERE id = 'till-2'"));

  // The blanks around the id check that it is trimmed before it is compared; untrimmed it would
  // match no row and till-2 would keep its April time.
  ASSERT_TRUE(repo_.ArchiveMissingMasterDevices(ctx_, "  rest-1 ", 5, "2024-05-09T10:00:00Z"));
  EXPECT_EQ(
      fixture_.NullableText("SELECT active || '|' || IFNULL(cloud_deleted_at, '-') FROM devices WHERE id = 'till-1'"),
      "1|-");
  // Already archived rows move to the new time; the node's own row (version 0) is archived too.
  EXPECT_EQ(fixture_.NullableText(
                "SELECT active || '|' || cloud_deleted_at || '|' || last_synced_at FROM devices WHERE id = 'till-2'"),
            "0|2024-05-09T10:00:00Z|2024-05-09T10:00:00Z");
  EXPECT_EQ(fixture_.NullableText("SELECT active || '|' || cloud_deleted_at FROM devices WHERE id = 'node-1'"),
            "0|2024-05-09T10:00:00Z");
  EXPECT_EQ(fixture_.NullableText(
                "SELECT active || '|' || IFNULL(cloud_deleted_at, '-') FROM devices WHERE id = 'dev-other'"),
            "1|-");
  // A restaurant without devices changes nothing and is no error.
  EXPECT_TRUE(repo_.ArchiveMissingMasterDevices(ctx_, "rest-none", 5, "2024-05-09T10:00:00Z"));
}

TEST_F(DeviceMasterTest, StateHashCoversLiveDevicesStateFieldsOnly) {
  // The seeded node is the only device of rest-1 at this point. Marking it deleted leaves no live
  // row, and the projection is then an empty object without a "devices" member.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE devices SET cloud_deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'node-1'"));
  EXPECT_EQ(repo_.MasterDeviceStateSHA256(ctx_, "rest-1").value(), HashOf("{}"));

  // One till is active and the other is not. Both belong in the hash, since a row drops out by its
  // deletion time and not by its active flag.
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, Till("till-1", "POS-1", "Till"), {.CloudVersion = 5, .LastSyncedAt = "a"}));
  ASSERT_TRUE(repo_.UpsertMasterDevice(ctx_, Till("till-2", "POS-2", "Bar", false),
                                       {.CloudVersion = 5, .LastSyncedAt = "a"}));
  // till-2 is listed before till-1 here, while the tills were stored the other way round, so the
  // match also shows that the hash does not depend on the order of the array.
  const std::string expected = HashOf(
      R"({"devices":[{"id":"till-2","restaurant_id":"rest-1","device_code":"POS-2","name":"Bar","type":"pos","active":false},)"
      R"({"id":"till-1","restaurant_id":"rest-1","device_code":"POS-1","name":"Till","type":"pos","active":true}]})");
  EXPECT_EQ(repo_.MasterDeviceStateSHA256(ctx_, " rest-1 ").value(), expected);

  // Times and cloud columns do not change the hash; a row deleted in the cloud leaves it.
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("UPDATE devices SET updated_at = '2025-01-01T00:00:00Z', cloud_version = 9, last_synced_at = 'b'"));
  EXPECT_EQ(repo_.MasterDeviceStateSHA256(ctx_, "rest-1").value(), expected);
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE devices SET cloud_deleted_at = '2024-05-09T10:00:00Z' WHERE id = 'till-2'"));
  EXPECT_EQ(repo_.MasterDeviceStateSHA256(ctx_, "rest-1").value(),
            HashOf(R"({"devices":[{"id":"till-1","restaurant_id":"rest-1","device_code":"POS-1","name":"Till",)"
                   R"("type":"pos","active":true}]})"));
}

}  // namespace norva::terminal::store::master_test
