/*
 * Checks that the employee codec is deliberately uneven. Reading takes in the PIN hash and writing
 * leaves it out, both for a single employee and for one nested in a package. Unknown members are
 * dropped inside an employee, while the document around it still rejects them. Members that are
 * known must have the right type, though null is accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/staff/domain/staff.h"
#include "common/platform/json/codec.h"

namespace norva::staff::employee_json_test {

constexpr char kHash[] = "pin.pbkdf2.sha256:v1:120000:c2FsdA:a2V5";

// A strictly read document around employees, as a staff package is.
struct StaffPackage {
  std::vector<Role> Roles;
  std::vector<Employee> Employees;
};
NORVA_JSON_RECORD(StaffPackage, (Roles, "roles"), (Employees, "employees"));

TEST(EmployeeJSON, ReadsThePINHashAndNeverWritesIt) {
  std::string text = std::string(R"({"id":"e1","restaurant_id":"r1","role_id":"ro1","name":"Анна","pin_hash":")") +
                     kHash + R"(","active":true,"created_at":"2024-05-01T10:00:00Z",)" +
                     R"("updated_at":"2024-05-02T10:00:00Z"})";
  auto employee = json::DecodeText<Employee>(text);
  ASSERT_TRUE(employee.has_value()) << employee.error().message();
  EXPECT_EQ(employee->ID, "e1");
  EXPECT_EQ(employee->RestaurantID, "r1");
  EXPECT_EQ(employee->RoleID, "ro1");
  EXPECT_EQ(employee->Name, "Анна");
  EXPECT_EQ(employee->PINHash, kHash);
  EXPECT_TRUE(employee->Active);
  EXPECT_EQ(FormatRFC3339(employee->CreatedAt), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(employee->UpdatedAt), "2024-05-02T10:00:00Z");

  // Compares the whole text, so an added key or a changed order fails here as well.
  EXPECT_EQ(json::EncodeText(*employee, false),
            R"({"id":"e1","restaurant_id":"r1","role_id":"ro1","name":"Анна","active":true,)"
            R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00Z"})");
  // Also when nested in another record.
  StaffPackage package{{}, {*employee}};
  std::string written = json::EncodeText(package);
  // Searches for the key and, below, for a piece of the value, so a hash written under another
  // name would also be found.
  EXPECT_EQ(written.find("pin_hash"), std::string::npos) << written;
  EXPECT_EQ(written.find("pbkdf2"), std::string::npos) << written;
}

TEST(EmployeeJSON, IgnoresUnknownMembersInsideAStrictDocument) {
  auto package = json::DecodeText<StaffPackage>(
      R"({"roles":[{"id":"ro1","name":"Cashier","permissions_json":"{}","active":true}],)"
      R"("employees":[{"id":"e1","pin_hash":"h","cloud_version":7,"extra":{"a":[1]}},{"id":"e2"}]})");
  ASSERT_TRUE(package.has_value()) << package.error().message();
  ASSERT_EQ(package->Employees.size(), 2u);
  // The hash arrives although unknown members, one of them a nested object, stand beside it.
  EXPECT_EQ(package->Employees[0].PINHash, "h");
  EXPECT_EQ(package->Employees[1].ID, "e2");
  EXPECT_EQ(package->Employees[1].PINHash, "");

  // The surrounding document and the other records stay strict.
  EXPECT_FALSE(json::DecodeText<StaffPackage>(R"({"employees":[],"extra":1})").has_value());
  EXPECT_FALSE(json::DecodeText<StaffPackage>(R"({"roles":[{"id":"ro1","extra":1}]})").has_value());
}

TEST(EmployeeJSON, KnownMembersMustHaveTheirTypes) {
  // Three objects with a member of the wrong type, then an array and a string in place of the
  // object.
  for (std::string bad : {R"({"id":"e1","pin_hash":42})", R"({"id":"e1","active":"yes"})",
                          R"({"id":"e1","created_at":"yesterday"})", R"(["e1"])", R"("e1")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::DecodeText<Employee>(bad).has_value());
  }
  // Null is not a type error: the hash stays empty, where 42 above was refused.
  auto nulls = json::DecodeText<Employee>(R"({"id":"e1","pin_hash":null,"active":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_EQ(nulls->PINHash, "");
}

}  // namespace norva::staff::employee_json_test
