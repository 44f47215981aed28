/*
 * Checks reading, listing and narrowing on a fixture tree of three files, one under web and two
 * under sqlite.
 */
#include "common/platform/embed/embed.h"

#include <gtest/gtest.h>

namespace norva::embed::testdata {
const FileTree& TestFixtureTree();
}

namespace norva::embed {
namespace embed_test {

TEST(EmbeddedTree, ReadsListsAndNarrowsToFolders) {
  const FileTree& tree = testdata::TestFixtureTree();
  EXPECT_EQ(tree.size(), 3u);
  ASSERT_TRUE(tree.Read("web/app.js").has_value());
  EXPECT_EQ(*tree.Read("web/app.js"), "console.log(\"<ok>\");\n");
  EXPECT_FALSE(tree.Read("web/missing.js").has_value());
  EXPECT_EQ(tree.List("sqlite"), (std::vector<std::string>{"00001_a.sql", "00002_b.sql"}));
  EXPECT_TRUE(tree.List("").empty());  // only folders at the root
  EXPECT_TRUE(tree.HasFolder("sqlite"));
  // A folder is matched by its whole name: "sql" begins "sqlite" but is no folder.
  EXPECT_FALSE(tree.HasFolder("sql"));

  FileTree sqlite = tree.Sub("sqlite");
  EXPECT_EQ(sqlite.size(), 2u);
  // Paths in the narrowed tree have lost "sqlite/", so its files now lie at the root.
  EXPECT_EQ(sqlite.List(""), (std::vector<std::string>{"00001_a.sql", "00002_b.sql"}));
  EXPECT_EQ(*sqlite.Read("00002_b.sql"), "-- +goose Up\nCREATE TABLE b (id INTEGER);\n");
}

}  // namespace embed_test
}  // namespace norva::embed
