// The staff stream applied through the store's master operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/staff/store/repository.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::staff::store::master_test {

using namespace testkit;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// Hashes a hand-written projection with the same function the repository uses, so the tests
// compare which rows and fields enter the state and pin no digest. A failure is recorded here and
// yields an empty text, letting the test run on.
std::string HashOf(std::string_view projection) {
  auto hash = syncjson::StateHash(projection);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  return hash.value_or("");
}

constexpr char kCashierPermissions[] = R"({"pos.floor.view":true,"pos.catalog.view":true})";
constexpr char kManagerPermissions[] = R"({"pos.kitchen.view":true})";
// Only stored, hashed and compared as text in these tests; no PIN is checked against it.
constexpr char kPIN[] = "pbkdf2-sha256:1:1000:c2FsdA:a2V5";

// The two times differ by a day, so swapped columns would show. RoleRow repeats both as literals,
// so a change here must be made there too.
Role MakeRole(std::string id, std::string name, std::string permissions) {
  return Role{.ID = std::move(id),
              .Name = std::move(name),
              .PermissionsJSON = std::move(permissions),
              .Active = true,
              .CreatedAt = At("2024-05-01T08:00:00Z"),
              .UpdatedAt = At("2024-05-02T08:00:00Z")};
}

// An empty pin stands for an employee without one. The times are repeated in EmployeeRow and must
// stay equal to the ones there.
Employee MakeEmployee(std::string id, std::string role, std::string name, std::string pin, bool active) {
  return Employee{.ID = std::move(id),
                  .RestaurantID = kRestaurant,
                  .RoleID = std::move(role),
                  .Name = std::move(name),
                  .PINHash = std::move(pin),
                  .Active = active,
                  .CreatedAt = At("2024-05-01T08:00:00Z"),
                  .UpdatedAt = At("2024-05-02T08:00:00Z")};
}

// ApplyStaff upserts in the order of these vectors, which lets a test send the same content in a
// different sequence.
struct StaffPackage {
  std::vector<Role> roles;
  std::vector<Employee> employees;
};

class StaffMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site comes first because the added employee refers to its role-1. That shared role lets
    // a test archive a role which another restaurant's employee still holds.
    fixture_.SeedSite();
    // A second restaurant whose employee no staff package of rest-1 may touch.
    ASSERT_NO_FATAL_FAILURE(fixture_.Exec(
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
        "VALUES ('emp-other', 'rest-2', 'role-1', 'Olga', '', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"));
  }

  // One staff stream in one immediate transaction, in the cloud sync's order: deactivate the
  // employees the package does not list, upsert its roles, then its employees, then archive what a
  // replacing snapshot of this version no longer carries.
  Status ApplyStaff(const StaffPackage& package, std::int64_t version, const std::string& at) {
    // The first failing step returns from the callback with its error, so a package is applied
    // whole or not at all.
    return tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
      std::vector<std::string> keep;
      for (const Employee& e : package.employees) keep.push_back(e.ID);
      NORVA_TRY_VOID(repo_.DeactivateMissingMasterEmployees(c, kRestaurant, keep, at));
      // The cloud update and deletion times stay unset. The upserts therefore write NULL for them,
      // which also clears the deletion stamp of a record that was archived earlier and is listed
      // again.
      const MasterRecordSyncMeta meta{.CloudVersion = version, .LastSyncedAt = at};
      // Roles go before employees, because an employee whose role is not stored yet is refused.
      for (const Role& r : package.roles) NORVA_TRY_VOID(repo_.UpsertMasterRole(c, r, meta));
      for (const Employee& e : package.employees) NORVA_TRY_VOID(repo_.UpsertMasterEmployee(c, e, meta));
      // Must come last: the upserts have just given the listed rows this version, so only rows
      // with another version are archived. Run earlier, it would also stamp the listed rows that
      // still carry an older version. The spaces around the id check that it is trimmed.
      return repo_.ArchiveMissingMasterStaff(c, std::string(" ") + kRestaurant + " ", version, at);
    });
  }

  // The table name is joined into the SQL because a placeholder can only stand for a value; the id
  // is bound. A NULL column gives nullopt, and a failed read is reported as a test failure.
  std::optional<std::string> DeletedAt(std::string_view table, std::string_view id) {
    std::optional<std::string> at;
    Status s = fixture_.db()
                   ->QueryRowContext(ctx_, "SELECT cloud_deleted_at FROM " + std::string(table) + " WHERE id = ?", {id})
                   .Scan(at);
    EXPECT_TRUE(s) << s.error().message();
    return at;
  }

  // Declared first because repo_ and tx_ are both built from its database handle.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  sqlite::TxManager tx_{fixture_.db()};
  Context ctx_ = Context::Background();
};

// Spells a role row as the state projection holds it: columns in table order, active as the number
// 1 and the permissions as a JSON string, since the column is text. A document {} therefore
// appears as "{}" in quotes.
std::string RoleRow(const std::string& id, const std::string& name, const std::string& permissions,
                    std::int64_t version, const std::string& at) {
  auto quoted = json::Dump(json::Json(permissions));
  return R"({"id":")" + id + R"(","name":")" + name + R"(","permissions_json":)" + quoted +
         R"(,"active":1,"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-02T08:00:00Z","cloud_version":)" +
         std::to_string(version) + R"(,"cloud_updated_at":null,"cloud_deleted_at":null,"last_synced_at":")" + at +
         R"("})";
}

// The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
// Unlike the JSON written for an Employee, this row includes pin_hash, because the state covers
// it.
std::string EmployeeRow(const std::string& id, const std::string& role, const std::string& name, const std::string& pin,
                        int active, std::int64_t version, const std::string& at) {
  return R"({"id":")" + id + R"(","restaurant_id":"rest-1","role_id":")" + role + R"(","name":")" + name +
         R"(","pin_hash":")" + pin + R"(","active":)" + std::to_string(active) +
         R"(,"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-02T08:00:00Z","cloud_version":)" +
         std::to_string(version) + R"(,"cloud_updated_at":null,"cloud_deleted_at":null,"last_synced_at":")" + at +
         R"("})";
}

TEST_F(StaffMasterTest, SnapshotLeavesTheExpectedRowsAndHashesStably) {
  // The name is "Cashier 2" because role names are unique and the seeded role, which is archived
  // but not deleted, still holds "Cashier".
  const StaffPackage package{.roles = {MakeRole("role-cashier", "Cashier 2", kCashierPermissions),
                                       MakeRole("role-manager", "Manager", kManagerPermissions)},
                             .employees = {MakeEmployee("emp-anna", "role-cashier", "Anna", kPIN, true),
                                           MakeEmployee("emp-boris", "role-manager", "Boris", "", false)}};
  ASSERT_TRUE(ApplyStaff(package, 5, "2024-05-03T10:00:00Z"));

  // The seeded role and employee were not in the snapshot: inactive and stamped as cloud-deleted,
  // the role although the other restaurant's employee still uses it; that employee is untouched.
  auto seeded_role = repo_.GetRole(ctx_, kRole);
  ASSERT_TRUE(seeded_role.has_value());
  EXPECT_FALSE(seeded_role->Active);
  EXPECT_EQ(DeletedAt("roles", kRole), "2024-05-03T10:00:00Z");
  EXPECT_EQ(DeletedAt("employees", kEmployee), "2024-05-03T10:00:00Z");
  EXPECT_FALSE(repo_.GetEmployee(ctx_, kEmployee)->Active);
  // Employees are archived per restaurant while roles are not, which is why this employee stays
  // active although its role has just been switched off.
  EXPECT_TRUE(repo_.GetEmployee(ctx_, "emp-other")->Active);
  EXPECT_EQ(DeletedAt("employees", "emp-other"), std::nullopt);
  EXPECT_TRUE(repo_.GetEmployee(ctx_, "emp-anna")->Active);
  EXPECT_FALSE(repo_.GetEmployee(ctx_, "emp-boris")->Active);

  const std::string at = "2024-05-03T10:00:00Z";
  // Boris is inactive yet part of the expected state: rows are left out for a cloud deletion
  // stamp, not for being inactive. The seeded role and employee are missing because they carry
  // that stamp, and emp-other because it belongs to rest-2.
  const std::string expected =
      HashOf("{\"roles\":[" + RoleRow("role-cashier", "Cashier 2", kCashierPermissions, 5, at) + "," +
             RoleRow("role-manager", "Manager", kManagerPermissions, 5, at) + "],\"employees\":[" +
             EmployeeRow("emp-anna", "role-cashier", "Anna", kPIN, 1, 5, at) + "," +
             EmployeeRow("emp-boris", "role-manager", "Boris", "", 0, 5, at) + "]}");
  auto hash = repo_.MasterStaffStateSHA256(ctx_, " rest-1 ");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, expected);

  // The same package again, in another order, with another version and time: same state.
  const StaffPackage reordered{.roles = {package.roles[1], package.roles[0]},
                               .employees = {package.employees[1], package.employees[0]}};
  // The upserts move the listed rows from version 5 to 6, so the archive step finds none of them
  // outdated. The projection is sorted by id, which makes the order of the package irrelevant.
  ASSERT_TRUE(ApplyStaff(reordered, 6, "2024-05-04T10:00:00Z"));
  EXPECT_EQ(repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value(), expected);

  // A changed PIN hash changes it.
  StaffPackage new_pin = package;
  // Only the last part of the PIN hash differs from the first package, so the new version and
  // time, shown above to have no effect, cannot explain a different state.
  new_pin.employees[0].PINHash = "pbkdf2-sha256:1:1000:c2FsdA:b3RoZXI";
  ASSERT_TRUE(ApplyStaff(new_pin, 7, "2024-05-05T10:00:00Z"));
  EXPECT_NE(repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value(), expected);
}

TEST_F(StaffMasterTest, EmptyKeepListDeactivatesEveryEmployeeOfTheRestaurant) {
  const std::string before = repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value();
  // An empty list leaves out the id condition, so the update covers the whole restaurant. Only the
  // seeded employee is there, and emp-other must stay active.
  ASSERT_TRUE(repo_.DeactivateMissingMasterEmployees(ctx_, kRestaurant, {}, "2024-05-06T00:00:00Z"));
  auto employees = repo_.ListEmployeesByRestaurant(ctx_, kRestaurant);
  ASSERT_TRUE(employees.has_value());
  ASSERT_EQ(employees->size(), 1u);
  EXPECT_FALSE((*employees)[0].Active);
  EXPECT_EQ((*employees)[0].UpdatedAt, At("2024-05-06T00:00:00Z"));
  EXPECT_TRUE(repo_.GetEmployee(ctx_, "emp-other")->Active);
  // Deactivating changes the hash; touching only updated_at again does not.
  const std::string after = repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value();
  EXPECT_NE(after, before);
  // The update does not skip employees that are already inactive, so this call rewrites updated_at
  // with the later time.
  ASSERT_TRUE(repo_.DeactivateMissingMasterEmployees(ctx_, kRestaurant, {}, "2024-05-07T00:00:00Z"));
  EXPECT_EQ(repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value(), after);

  // A kept id stays as it was.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE employees SET active = 1 WHERE id = 'emp-1'"));
  // The only employee of the restaurant is on the list, so no row is updated and the text "x" is
  // never stored as a time. An id that matches nobody does no harm.
  ASSERT_TRUE(repo_.DeactivateMissingMasterEmployees(ctx_, kRestaurant, {"emp-1", "emp-unknown"}, "x"));
  EXPECT_TRUE(repo_.GetEmployee(ctx_, kEmployee)->Active);
}

TEST_F(StaffMasterTest, PINHashIsReadFromPackagesButNeverWrittenOut) {
  // The document has one member the reader does not know, "extra", and must decode all the same.
  auto decoded = json::DecodeText<Employee>(
      R"({"id":"emp-pin","restaurant_id":"rest-1","role_id":"role-1","name":"Pia","pin_hash":")" + std::string(kPIN) +
      R"(","active":true,"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z","extra":1})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_TRUE(repo_.UpsertMasterEmployee(ctx_, *decoded, {.CloudVersion = 1, .LastSyncedAt = "2024-05-01T08:00:00Z"}));
  auto stored = repo_.GetEmployee(ctx_, "emp-pin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->PINHash, kPIN);
  // Searches for the field name and for the value, so a hash written under some other key would be
  // found too.
  const std::string written = json::EncodeText(*stored);
  EXPECT_EQ(written.find("pin_hash"), std::string::npos) << written;
  EXPECT_EQ(written.find(kPIN), std::string::npos) << written;
}

TEST_F(StaffMasterTest, UpsertKeepsCreatedAtWithoutVersionGuardAndNormalisesErrors) {
  Role role = MakeRole("role-x", "Runner", "{}");
  // Version 9 is followed by version 2, and the second call still wins: the upsert does not
  // compare versions, so the order of calls decides.
  ASSERT_TRUE(repo_.UpsertMasterRole(ctx_, role, {.CloudVersion = 9, .LastSyncedAt = "a"}));
  role.Name = "Runner 2";
  // The changed creation time is sent to show that it is ignored: an update of an existing role
  // keeps the 2024 value from the first insert.
  role.CreatedAt = At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(repo_.UpsertMasterRole(ctx_, role, {.CloudVersion = 2, .LastSyncedAt = "b"}));
  auto got = repo_.GetRole(ctx_, "role-x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "Runner 2");
  EXPECT_EQ(got->CreatedAt, At("2024-05-01T08:00:00Z"));

  struct Case {
    const char* name;
    Status status;
    const ErrorKind& kind;
  };
  // The upserts run while this array is filled, one after the other, and the loop only looks at
  // their results. The first case fails because the upsert resolves conflicts on the id alone, so
  // a name taken by the seeded role remains an error.
  const Case cases[] = {
      {"name held by another role", repo_.UpsertMasterRole(ctx_, MakeRole("role-y", "Cashier", "{}"), {}),
       domainerror::kErrDuplicateResource},
      {"negative version", repo_.UpsertMasterRole(ctx_, MakeRole("role-z", "Z", "{}"), {.CloudVersion = -1}),
       domainerror::kErrInvalidDomainOperation},
      {"unknown role", repo_.UpsertMasterEmployee(ctx_, MakeEmployee("emp-z", "role-none", "Z", "", true), {}),
       domainerror::kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_TRUE(Is(c.status.error(), c.kind)) << c.name << ": " << c.status.error().message();
  }
}

TEST_F(StaffMasterTest, StateHashOfNoRowsAndABadPermissionsDocument) {
  // Employees are deleted before the roles they refer to. The employee of rest-2 goes as well,
  // since it holds role-1.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("DELETE FROM auth_sessions; DELETE FROM employees; DELETE FROM roles;"));
  // Without rows both keys are left out, so the state is an empty object and not one with two
  // empty arrays.
  EXPECT_EQ(repo_.MasterStaffStateSHA256(ctx_, kRestaurant).value(), HashOf("{}"));
  // The text is valid JSON but an array, not an object of permissions. No employees are left, so
  // the failure can only come from this role.
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
                    "VALUES ('role-bad', 'Bad', '[1]', 1, 'x', 'x')"));
  auto hash = repo_.MasterStaffStateSHA256(ctx_, kRestaurant);
  ASSERT_FALSE(hash.has_value());
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the repository's prefix.
  EXPECT_EQ(hash.error().message().rfind("staff master data state hash: ", 0), 0u) << hash.error().message();
}

}  // namespace norva::staff::store::master_test
