/*
 * Tests the role and employee side of the store against a migrated database with one seeded site.
 * Each test gets its own fixture, so rows added or changed in one do not reach another. Reads are
 * compared field by field, and refusals are matched by domain error kind, which pins how database
 * failures are translated. Raw SQL through the fixture sets up values the store's own calls are
 * not used to write here.
 */
#include "backend/staff/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::staff::store::repository_test {

using namespace testkit;

// The literal has to be valid RFC 3339, since the result is unwrapped without a check.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

class StaffStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.SeedSite(); }

  // Declared before repo_ because members are built in declaration order and repo_ takes its
  // handle from here.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(StaffStoreTest, ReadsAndNotFound) {
  auto role = repo_.GetRole(ctx_, kRole);
  ASSERT_TRUE(role.has_value()) << role.error().message();
  EXPECT_EQ(role->Name, "Cashier");
  EXPECT_EQ(role->PermissionsJSON, "{}");
  EXPECT_TRUE(role->Active);
  EXPECT_EQ(role->CreatedAt, At("2024-05-01T09:00:00Z"));
  auto employee = repo_.GetEmployee(ctx_, kEmployee);
  ASSERT_TRUE(employee.has_value()) << employee.error().message();
  EXPECT_EQ(employee->RoleID, kRole);
  EXPECT_EQ(employee->PINHash, "");
  EXPECT_TRUE(employee->Active);

  Error missing_role = testkit::RefusalOf(repo_.GetRole(ctx_, "nope"));
  EXPECT_TRUE(Is(missing_role, domainerror::kErrNotFound));
  EXPECT_EQ(missing_role.message(), "not found");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetEmployee(ctx_, "nope")), domainerror::kErrNotFound));
}

TEST_F(StaffStoreTest, ArchiveEmployeeMustTouchARow) {
  // The half second checks that fractions survive the trip through the stored text.
  ASSERT_TRUE(repo_.ArchiveEmployee(ctx_, kEmployee, "2024-05-02T10:00:00.5Z"));
  auto archived = repo_.GetEmployee(ctx_, kEmployee);
  ASSERT_TRUE(archived.has_value());
  EXPECT_FALSE(archived->Active);
  EXPECT_EQ(archived->UpdatedAt, At("2024-05-02T10:00:00.5Z"));
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_.ArchiveEmployee(ctx_, "nope", "2024-05-02T10:00:00Z")), domainerror::kErrNotFound));
}

// Only a stored 1 is active; 0, 2 and -1 are not.
TEST_F(StaffStoreTest, ActiveOnlyWhenExactlyOne) {
  // There is no WHERE, so the seeded role changes too; 2 is non-zero yet must read as inactive.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE roles SET active = 2"));
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
                    "('emp-0', 'rest-1', 'role-1', 'Zero', '', 0, '2024-05-01T08:00:00Z', 'x'),"
                    "('emp-neg', 'rest-1', 'role-1', 'Neg', '', -1, '2024-05-01T10:00:00Z', 'x')"));
  EXPECT_FALSE(repo_.GetRole(ctx_, kRole)->Active);
  EXPECT_FALSE(repo_.GetEmployee(ctx_, "emp-0")->Active);
  EXPECT_FALSE(repo_.GetEmployee(ctx_, "emp-neg")->Active);
  // An unparsable stored time reads as the zero time.
  EXPECT_EQ(repo_.GetEmployee(ctx_, "emp-0")->UpdatedAt, Time{});
}

TEST_F(StaffStoreTest, CreateAndList) {
  // Created at 08:00, an hour before the seeded role, so that listing by creation time puts it
  // first although it is inserted later.
  Role manager{.ID = "role-2",
               .Name = "Manager",
               .PermissionsJSON = R"({"pos.order.void":true})",
               .Active = false,
               .CreatedAt = At("2024-05-01T08:00:00Z"),
               .UpdatedAt = At("2024-05-01T08:00:00Z")};
  ASSERT_TRUE(repo_.CreateRole(ctx_, manager));
  // Only the id differs from the stored role, so the duplicate refusal cannot come from the id.
  Role same_name = manager;
  same_name.ID = "role-3";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.CreateRole(ctx_, same_name)), domainerror::kErrDuplicateResource));

  // The second restaurant must exist before emp-3 is stored with its id.
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')"));
  Employee inactive{.ID = "emp-2",
                    .RestaurantID = kRestaurant,
                    .RoleID = "role-2",
                    .Name = "Boris",
                    .PINHash = "pbkdf2:1:1000:salt:key",
                    .Active = false,
                    .CreatedAt = At("2024-05-01T08:30:00Z"),
                    .UpdatedAt = At("2024-05-01T08:30:00Z")};
  Employee elsewhere = inactive;
  elsewhere.ID = "emp-3";
  elsewhere.RestaurantID = "rest-2";
  elsewhere.Active = true;
  ASSERT_TRUE(repo_.CreateEmployee(ctx_, inactive));
  ASSERT_TRUE(repo_.CreateEmployee(ctx_, elsewhere));
  // All but the id and the role match a record that was just accepted, so the refusal comes from
  // the role that does not exist.
  Employee unknown_role = inactive;
  unknown_role.ID = "emp-4";
  unknown_role.RoleID = "nope";
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_.CreateEmployee(ctx_, unknown_role)), domainerror::kErrInvalidDomainOperation));

  // Two roles remain, the seeded one and role-2, because the refused role-3 left no row.
  auto roles = repo_.ListRoles(ctx_).value();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].ID, "role-2");  // created first
  EXPECT_FALSE(roles[0].Active);

  // The three are the seeded employee, emp-2 and emp-3; the refused emp-4 is not stored. Both new
  // ones share the 08:30 creation time, so emp-2 in first place also pins how a tie is ordered.
  auto all = repo_.ListEmployees(ctx_).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "emp-2");
  EXPECT_EQ(all[0].PINHash, "pbkdf2:1:1000:salt:key");

  // Here emp-3 drops out because it belongs to rest-2.
  auto here = repo_.ListEmployeesByRestaurant(ctx_, kRestaurant).value();
  ASSERT_EQ(here.size(), 2u);  // the inactive one included
  EXPECT_EQ(here[0].ID, "emp-2");
  EXPECT_EQ(here[1].ID, kEmployee);
  // An unknown restaurant is an empty list, not an error.
  EXPECT_TRUE(repo_.ListEmployeesByRestaurant(ctx_, "rest-9").value().empty());
}

}  // namespace norva::staff::store::repository_test
