/*
 * Pins down the catalogue's contents and the canonical form of permission documents. The catalogue
 * test checks size, uniqueness and exact matching; the JSON test runs a table of documents through
 * CanonicalJSON; the last test covers the map itself and the inputs that must fail.
 */
#include "common/edgepermissions/edgepermissions.h"

#include <set>

#include <gtest/gtest.h>

namespace norva::edgepermissions::edgepermissions_test {

TEST(Catalog, SixtyEightDistinctIds) {
  auto ids = Catalog();
  EXPECT_EQ(ids.size(), 68u);
  // A repeated id would collapse in the set and bring the count below 68.
  EXPECT_EQ(std::set<std::string_view>(ids.begin(), ids.end()).size(), 68u);
  EXPECT_EQ(ids.front(), "organization.manage");
  EXPECT_EQ(ids.back(), "sync.gap.resolve");
  for (auto id : ids) EXPECT_TRUE(IsKnown(id)) << id;
  EXPECT_FALSE(IsKnown("POS.ORDER.VIEW"));
  // IsKnown does not trim; CanonicalValue does so before asking, which is why padded names pass in
  // the table below.
  EXPECT_FALSE(IsKnown("pos.order.view "));
  EXPECT_FALSE(IsKnown(""));
}

TEST(CanonicalJSON, KeepsKnownGrantedIdsOnly) {
  // The padded cases include white space beyond ASCII. Where one member name appears twice, the
  // later value decides, so true followed by false grants nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"pos.sync.view":true,"pos.order.view":true})", R"({"pos.order.view":true,"pos.sync.view":true})"},
      {R"({"pos.order.view":true,"pos.sync.view":false,"permissions":["pos.menu.view","pos.order.view"]})",
       R"({"pos.menu.view":true,"pos.order.view":true})"},
      {R"({" pos.order.view\t":true,"permissions":["pos.menu.view "]})",
       R"({"pos.menu.view":true,"pos.order.view":true})"},
      {"{\"\xC2\xA0pos.order.view\xE2\x80\x83\":true}", R"({"pos.order.view":true})"},
      {R"({"pos.order.view":1,"pos.menu.view":"true","permissions":[1,null,true,"POS.SYNC.VIEW"]})", "{}"},
      {R"({"no.such.right":true,"permissions":["also.unknown"]})", "{}"},
      {R"({"permissions":"pos.order.view"})", "{}"},
      {R"({"pos.order.view":true,"pos.order.view":false})", "{}"},
      {"{}", "{}"},
      {"null", "{}"},
  };
  for (const auto& [document, want] : cases) {
    auto got = CanonicalJSON(document);
    ASSERT_TRUE(got) << document << ": " << got.error().message();
    EXPECT_EQ(*got, want) << document;
  }
}

TEST(CanonicalValue, RefusesWhatIsNotAnObject) {
  auto set = CanonicalValue(R"({"pos.order.view":true,"permissions":["sync.gap.view"]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::map<PermissionID, bool>{{"pos.order.view", true}, {"sync.gap.view", true}}));

  auto array = CanonicalValue(R"(["pos.order.view"])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "json: cannot unmarshal array into value of type map");
  // An object followed by a second value is refused too: the text must hold exactly one JSON
  // value.
  for (std::string_view bad : {"", "{", "true", R"({"a":true} {})", "\"x\""}) {
    EXPECT_FALSE(CanonicalValue(bad)) << bad;
    EXPECT_FALSE(CanonicalJSON(bad)) << bad;
  }
}

}  // namespace norva::edgepermissions::edgepermissions_test
