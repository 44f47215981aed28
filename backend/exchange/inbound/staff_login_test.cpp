// A staff package as the cloud sends it, its employee carrying "pin_hash": judged and normalised by
// the master-data rules, written through the composite's staff upserts, and the PIN logs in.

#include <gtest/gtest.h>

#include "backend/auth/app/service.h"
#include "backend/exchange/inbound/rules.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/record.h"
#include "testing/migrated_db.h"
#include "testing/pin_hash.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::exchange::inbound::staff_login_test {

// These tests run the staff path against a migrated database: ApplyStaff validates a whole
// command, normalises its records and upserts them, and the login service then reads the same rows
// through the repository it shares with the fixture. One instant serves as both normalisation time
// and service clock, so a login does not depend on when the test runs.
class StaffLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    // A fatal assertion in SetUp makes the framework skip the test body, so a failure here is not
    // reported again as a failed login.
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, testkit::kNode, "epoch-p", "2024-05-01T09:00:00Z"));
  }

  // The staff stream of the command normalised, judged and written, as the apply step does it.
  Status ApplyStaff(const ApplyMasterDataCommand& c) {
    const std::vector<std::string> streams = {"staff"};
    // Validation covers every role and employee before the first upsert. It returns no normalised
    // records, so the loops below must normalise again; passing the raw ones on would store padded
    // ids and hashes.
    NORVA_TRY_VOID(ValidatePayload(streams, now_, c));
    const staff::MasterRecordSyncMeta stamp{.CloudVersion = 3, .LastSyncedAt = "2024-05-01T10:00:00Z"};
    // Roles go in before employees, so the role that an employee names by RoleID is already stored
    // when its row is written.
    for (const staff::Role& role : c.Roles) {
      NORVA_TRY_VOID(repo_->UpsertMasterRole(ctx_, NormalizeRole(role, now_), stamp));
    }
    for (const staff::Employee& employee : c.Employees) {
      NORVA_TRY_VOID(repo_->UpsertMasterEmployee(ctx_, NormalizeEmployee(employee, now_), stamp));
    }
    return Ok();
  }

  auth::app::PinLoginCommand Login(std::string pin) {
    auth::app::PinLoginCommand cmd;
    cmd.NodeDeviceID = testkit::kNode;
    cmd.ClientDeviceID = "pos-7";
    cmd.PIN = std::move(pin);
    return cmd;
  }

  // Members initialise in declaration order: the repository needs the database, and the service
  // needs the database, the repository and the time. Moving one above what it uses would read an
  // unconstructed member.
  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(db_.db());
  Time now_ = ParseRFC3339("2024-05-01T10:00:00Z").value();
  std::shared_ptr<auth::app::Service> service_ =
      auth::app::NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()),
                             std::make_shared<idgen::SequenceGenerator>(), std::make_shared<clock::FixedClock>(now_)});
  Context ctx_ = Context::Background();
};

TEST_F(StaffLoginTest, AnEmployeeWithAPINHashFromThePackageLogsIn) {
  ApplyMasterDataCommand c;
  c.RestaurantID = testkit::kRestaurant;
  // The name is padded and the permissions hold one known key and one unknown key, so this role
  // has something to normalise.
  auto role = json::DecodeText<staff::Role>(
      R"({"id":"role-9","name":" Waiter ","permissions_json":"{\"pos.order.view\":true,\"no.such\":true}",)"
      R"("active":true})");
  ASSERT_TRUE(role) << role.error().message();
  c.Roles.push_back(*role);
  // The id and the hash are both wrapped in spaces. Stored as sent, the id would miss the exact
  // lookup of emp-9 below.
  auto employee = json::DecodeText<staff::Employee>(
      R"({"id":" emp-9 ","restaurant_id":"rest-1","role_id":"role-9","name":"Olga","pin_hash":" )" +
      testkit::TestPINHash("7310") + R"( ","active":true})");
  ASSERT_TRUE(employee) << employee.error().message();
  c.Employees.push_back(*employee);

  // The same PIN fails before the package is applied, which shows that the later success comes
  // from the imported rows and not from the seeded site.
  EXPECT_FALSE(service_->PinLogin(ctx_, Login("7310")));
  ASSERT_TRUE(ApplyStaff(c));
  // NormalizeRole drops the unknown "no.such" key and keeps "pos.order.view", the single
  // permission the session later reports.
  EXPECT_EQ(db_.Text("SELECT permissions_json FROM roles WHERE id = 'role-9'"), R"({"pos.order.view":true})");
  EXPECT_EQ(db_.Text("SELECT pin_hash FROM employees WHERE id = 'emp-9'"), testkit::TestPINHash("7310"));

  auto login = service_->PinLogin(ctx_, Login("7310"));
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->Session.EmployeeID, "emp-9");
  EXPECT_EQ(login->Actor.RoleID, "role-9");
  EXPECT_EQ(login->Permissions, std::vector<std::string>{"pos.order.view"});
}

TEST_F(StaffLoginTest, ARefusedPackageWritesNoneOfItsRows) {
  ApplyMasterDataCommand c;
  c.RestaurantID = testkit::kRestaurant;
  c.Roles.push_back({"role-9", "Waiter", "{}", true, {}, {}});
  c.Employees.push_back({"emp-9", "rest-1", "role-9", "Olga", testkit::TestPINHash("7310"), true, {}, {}});
  // This employee has no role id and sits at index 1, behind a valid role and a valid employee.
  // Writing while validating would therefore leave rows behind.
  c.Employees.push_back({"emp-10", "rest-1", "", "Nameless role", "", true, {}, {}});
  auto st = ApplyStaff(c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row_kind=employee row_index=1 row_id=emp-10"), std::string::npos);
  // Role role-9 and employee emp-9 are valid on their own, yet neither is stored, because
  // ApplyStaff returns before its first upsert.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM roles WHERE id = 'role-9'"), 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM employees WHERE id IN ('emp-9', 'emp-10')"), 0);
  EXPECT_FALSE(service_->PinLogin(ctx_, Login("7310")));
}

}  // namespace norva::exchange::inbound::staff_login_test
