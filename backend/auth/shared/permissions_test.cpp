/*
 * Pins down how a permissions document becomes ids, which ids the catalogue check refuses, and
 * what the built-in role profiles hold. The reader and the check run on literal documents and are
 * compared with exact lists and messages. The profile test walks the shared table and looks up its
 * ids in the catalogue, so adding or dropping a right means changing the sizes listed here as
 * well.
 */
#include "backend/auth/shared/permissions.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "backend/auth/shared/role_profiles.h"
#include "common/edgepermissions/edgepermissions.h"

namespace norva::auth::permissions_test {

using Ids = std::vector<std::string>;

TEST(PermissionsFromJSON, CollectsBothFormsSortedWithoutDuplicates) {
  struct Case {
    const char* name;
    std::string_view document;
    Ids want;
  };
  // In the first case pos.order.view is granted by its member and again by the list, yet comes out
  // once, while the false pos.sync.view is absent.
  const Case cases[] = {
      {"mixed forms", R"({"pos.order.view":true,"pos.sync.view":false,"permissions":["pos.menu.view","pos.order.view"]})",
       {"pos.menu.view", "pos.order.view"}},
      {"blanks are kept", R"({"pos.order.view ":true,"permissions":[" pos.menu.view"]})",
       {" pos.menu.view", "pos.order.view "}},
      {"unknown ids are kept", R"({"no.such.right":true})", {"no.such.right"}},
      {"non-boolean values and non-string elements grant nothing",
       R"({"a":1,"b":"true","c":null,"permissions":[1,true,null,{"x":true},"","d"]})", {"d"}},
      {"empty name is dropped", R"({"":true})", {}},
      {"permissions not an array", R"({"permissions":"pos.menu.view"})", {}},
      {"permissions true is a name like any other", R"({"permissions":true})", {"permissions"}},
      {"later duplicate member wins", R"({"pos.menu.view":true,"pos.menu.view":false})", {}},
      {"array document", R"(["pos.menu.view"])", {}},
      {"null document", "null", {}},
      {"malformed", R"({"pos.menu.view":true)", {}},
      {"trailing content", R"({"pos.menu.view":true} x)", {}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PermissionsFromJSON(c.document), c.want) << c.name;
  }
}

TEST(ValidatePermissionsJSON, ReportsFirstUnknownIdInSortedOrder) {
  EXPECT_TRUE(ValidatePermissionsJSON(R"({"pos.order.view":true,"permissions":["sync.gap.resolve"]})"));
  // A false member yields no id, so its unknown name never reaches the catalogue.
  EXPECT_TRUE(ValidatePermissionsJSON(R"({"no.such.right":false})"));
  // Not an object: no ids, so nothing to refuse.
  EXPECT_TRUE(ValidatePermissionsJSON("[1,2]"));
  EXPECT_TRUE(ValidatePermissionsJSON("not json"));

  // zz.unknown stands first in the document, but b.unknown sorts before it and is the one
  // reported.
  auto unknown = ValidatePermissionsJSON(R"({"zz.unknown":true,"permissions":["pos.order.view","b.unknown"]})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown permission id \"b.unknown\"");

  // Ids are not trimmed, so a trailing blank makes a different, unknown id; the quotes in the
  // message make it visible.
  auto padded = ValidatePermissionsJSON(R"({"pos.order.view ":true})");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "unknown permission id \"pos.order.view \"");

  auto upper = ValidatePermissionsJSON(R"({"permissions":["POS.ORDER.VIEW"]})");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "unknown permission id \"POS.ORDER.VIEW\"");

  // JSON decoding turns the escape into a real line break, and quoting writes it back as a
  // backslash and n, keeping the message on one line.
  auto control = ValidatePermissionsJSON(R"({"permissions":["bad\nid"]})");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), "unknown permission id \"bad\\nid\"");
}

TEST(RoleProfiles, SevenProfilesWithTheirSizesAndKnownIds) {
  const auto& profiles = RoleProfiles();
  const std::pair<const char*, std::size_t> sizes[] = {
      {"waiter", 22}, {"cashier", 31}, {"senior_cashier", 35}, {"manager", 54},
      {"kitchen", 15}, {"checker", 5}, {"support_admin", 68},
  };
  // The loop looks up only the names listed above, so this count is what catches an extra profile.
  EXPECT_EQ(profiles.size(), std::size(sizes));
  for (const auto& [name, size] : sizes) {
    auto it = profiles.find(name);
    ASSERT_NE(it, profiles.end()) << name;
    EXPECT_EQ(it->second.Name, name);
    const auto& ids = it->second.Permissions;
    EXPECT_EQ(ids.size(), size) << name;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << name << " has duplicates";
    for (const auto& id : ids) EXPECT_TRUE(edgepermissions::IsKnown(id)) << name << ": " << id;
  }
  // Each step of the cashier line holds everything of the step below.
  const char* line[] = {"waiter", "cashier", "senior_cashier", "manager"};
  // Comparing from the start asks for more than a subset: the lower list must be a prefix of the
  // upper one, in the same order. std::equal reads as many upper elements as the lower list has,
  // so the upper one must not be shorter.
  for (std::size_t i = 1; i < std::size(line); ++i) {
    const auto& lower = profiles.at(line[i - 1]).Permissions;
    const auto& upper = profiles.at(line[i]).Permissions;
    EXPECT_TRUE(std::equal(lower.begin(), lower.end(), upper.begin())) << line[i];
  }
  const auto& admin = profiles.at("support_admin").Permissions;
  EXPECT_TRUE(std::is_sorted(admin.begin(), admin.end()));
}

}  // namespace norva::auth::permissions_test
