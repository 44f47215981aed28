/*
 * Exercises the modifier store against a migrated SQLite database, so the statements and the table
 * constraints are tested together. Rows are mostly written through the store's own upserts and
 * read back through its list operations; direct SQL is used for bulk data and for stored values
 * that the reads do not show. The tests cover filtering, order and repeated ids, id lists longer
 * than one statement takes, option links, and the error kind of each refused write. Groups are
 * stored before the options and bindings that name them, because the tables refuse a child without
 * its group.
 */
#include "backend/modifier/store/repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/migrated_db.h"

namespace norva::modifier::store::repository_test {

using namespace domainerror;
using namespace std::chrono_literals;

// CloudDeletedAt is left unset and ends up as NULL in the row, which the overwrite test checks.
const MasterRecordSyncMeta kMeta{
    .CloudVersion = 3, .CloudUpdatedAt = "2024-05-01T09:00:00Z", .LastSyncedAt = "2024-05-01T09:00:05Z"};

// Required and both counts keep their defaults of false and 0, so a test sets just the field it is
// about.
ModifierGroup Group(std::string id, bool active = true) {
  return ModifierGroup{.ID = std::move(id), .RestaurantID = "rest-1", .Name = "Sauce", .Active = active};
}
// The link stays empty here and the price is a fixed 50, which the read test expects back.
ModifierOption Option(std::string id, std::string group, std::string name, bool active = true) {
  return ModifierOption{.ID = std::move(id),
                        .RestaurantID = "rest-1",
                        .ModifierGroupID = std::move(group),
                        .Name = std::move(name),
                        .PriceMinor = 50,
                        .Active = active};
}

// Keeps order and repeats, so one comparison checks the sorting and the doubled lists together.
std::vector<std::string> IDs(const std::vector<ModifierOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.ID);
  return out;
}

// Gives each test its own migrated database and a store on that handle. The store member takes its
// handle from the database member, so it must stay declared after it.
class ModifierStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. Tests therefore wrap the
  // calls in ASSERT_NO_FATAL_FAILURE to stop at a failed setup.
  void Upsert(const ModifierGroup& g) { ASSERT_TRUE(repo_.UpsertMasterModifierGroup(ctx_, g, kMeta)); }
  void Upsert(const ModifierOption& o) {
    auto s = repo_.UpsertMasterModifierOption(ctx_, o, kMeta);
    ASSERT_TRUE(s) << s.error().message();
  }

  testkit::MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(ModifierStoreTest, GroupsByIDsGiveOnlyStoredActiveGroupsAndAnEmptyListRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-live")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-off", false)));
  // Four ids lead to one group: g-off is inactive, g-missing is not stored, and the repeated
  // g-live is asked for once.
  auto groups = repo_.ListModifierGroupsByIDs(ctx_, {"g-off", "g-missing", "g-live", "g-live"});
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].ID, "g-live");
  EXPECT_TRUE((*groups)[0].Active);

  // A store over a closed handle fails any statement it runs: the empty lists run none.
  auto closed = testkit::MigratedDb();
  ASSERT_TRUE(closed.db()->Close());
  Repository on_closed(closed.db());
  auto no_groups = on_closed.ListModifierGroupsByIDs(ctx_, {});
  ASSERT_TRUE(no_groups) << no_groups.error().message();
  EXPECT_TRUE(no_groups->empty());
  auto no_options = on_closed.ListModifierOptionsByGroupIDs(ctx_, {});
  ASSERT_TRUE(no_options) << no_options.error().message();
  EXPECT_TRUE(no_options->empty());
  // The counterpart of the two empty calls: with a single id the same store does reach the closed
  // handle and fails, so their success shows that no statement ran.
  EXPECT_FALSE(on_closed.ListModifierGroupsByIDs(ctx_, {"g-live"}));
}

TEST_F(ModifierStoreTest, OptionsComeByNameActiveOnlyAndOncePerGivenID) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-1")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-2")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-empty")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-c", "g-1", "Chili")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-a", "g-1", "Aioli")));
  // By name this would come between Aioli and Chili, so a missing active filter would show up in
  // the middle of the expected list.
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-b", "g-1", "BBQ", false)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-m", "g-2", "Mustard")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-off", "g-empty", "Gone", false)));

  // g-1 is given twice and so receives its two options twice, all under one key. g-empty has only
  // an inactive option and gets no key, which leaves two keys for three distinct ids.
  auto options = repo_.ListModifierOptionsByGroupIDs(ctx_, {"g-1", "g-empty", "g-2", "g-1"});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->size(), 2u);
  EXPECT_FALSE(options->contains("g-empty"));
  EXPECT_EQ(IDs(options->at("g-1")), (std::vector<std::string>{"o-a", "o-c", "o-a", "o-c"}));
  EXPECT_EQ(IDs(options->at("g-2")), (std::vector<std::string>{"o-m"}));
  const ModifierOption& aioli = options->at("g-1")[0];
  EXPECT_EQ(aioli.ModifierGroupID, "g-1");
  EXPECT_EQ(aioli.PriceMinor, 50);
  EXPECT_TRUE(aioli.Active);
}

// More ids than one statement binds, on the one-connection handle under a short deadline: a read
// that left a result set open while issuing the next statement would wait for the connection until
// the deadline instead of answering.
TEST_F(ModifierStoreTest, LongIDListsAreReadWholeOnOneConnection) {
  std::string sql;
  std::vector<std::string> ids;
  // 1203 ids make slices of 500, 500 and 203. They run from g-10000 to g-11202, so the last one,
  // checked by name below, is read by the third statement.
  for (int i = 0; i < 1203; ++i) {
    const std::string id = "g-" + std::to_string(10000 + i);
    ids.push_back(id);
    sql += "INSERT INTO modifier_groups (id, restaurant_id, name, active) VALUES ('" + id + "', 'rest-1', 'G', 1);";
    // Names no active column, so the options are found only because the column default makes them
    // active.
    sql += "INSERT INTO modifier_options (id, restaurant_id, modifier_group_id, name) VALUES ('o" + id +
           "', 'rest-1', '" + id + "', 'Opt');";
  }
  // Writes all rows in one script before the deadline starts, so the two seconds below cover the
  // reads alone.
  fixture_.Exec(sql);
  auto [short_ctx, cancel] = ctx_.WithTimeout(2s);
  auto groups = repo_.ListModifierGroupsByIDs(short_ctx, ids);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(groups->size(), ids.size());
  auto options = repo_.ListModifierOptionsByGroupIDs(short_ctx, ids);
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->size(), ids.size());
  EXPECT_EQ(IDs(options->at("g-11202")), (std::vector<std::string>{"og-11202"}));
  cancel();
}

TEST_F(ModifierStoreTest, OptionLinksResolveTrimmedIDsOfAnyOptionThatHasALink) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-1")));
  // Stored as inactive on purpose: the link must resolve even though the option lists leave this
  // option out.
  ModifierOption linked = Option("o-linked", "g-1", "Cheese", false);
  linked.LinkedCatalogItemID = "  item-cheese ";
  ASSERT_NO_FATAL_FAILURE(Upsert(linked));
  ModifierOption blank = Option("o-blank", "g-1", "Nothing");
  blank.LinkedCatalogItemID = "   ";
  ASSERT_NO_FATAL_FAILURE(Upsert(blank));
  // Asks the table directly, because the store reads NULL and an empty text alike and could not
  // tell them apart.
  EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM modifier_options WHERE id = 'o-blank' AND "
                           "linked_catalog_item_id IS NULL"),
            1);

  // The padded id comes back under its trimmed form with a trimmed link. The blank link, the
  // unknown option and the blank id each leave no entry and cause no error.
  auto links = repo_.ListModifierOptionLinks(ctx_, {" o-linked ", "o-blank", "o-missing", "  "});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, (OptionLinks{{"o-linked", "item-cheese"}}));

  auto options = repo_.ListModifierOptionsByGroupIDs(ctx_, {"g-1"});
  ASSERT_TRUE(options);
  // o-linked is inactive, so index 0 is o-blank, whose NULL link reads as an empty string.
  EXPECT_EQ(options->at("g-1")[0].LinkedCatalogItemID, "");
}

TEST_F(ModifierStoreTest, UpsertsOverwriteEveryColumnAndRefuseWhatTheTablesForbid) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-1")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Group("g-2")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Option("o-1", "g-1", "Aioli")));
  // Same id with another group and restaurant, so the second upsert must update the row instead of
  // adding one.
  ModifierOption moved = Option("o-1", "g-2", "Aioli");
  moved.RestaurantID = "rest-2";
  ASSERT_NO_FATAL_FAILURE(Upsert(moved));
  // In SQL, joining text with a NULL gives NULL, so the deletion time goes in as an IS NULL test,
  // which yields 1 here.
  EXPECT_EQ(fixture_.Text("SELECT restaurant_id || '/' || modifier_group_id || '/' || cloud_version || '/' || "
                          "cloud_updated_at || '/' || last_synced_at || '/' || (cloud_deleted_at IS NULL) "
                          "FROM modifier_options WHERE id = 'o-1'"),
            "rest-2/g-2/3/2024-05-01T09:00:00Z/2024-05-01T09:00:05Z/1");

  const ModifierGroupBinding binding{.ID = "b-1",
                                     .RestaurantID = "rest-1",
                                     .ModifierGroupID = "g-1",
                                     .TargetType = kTargetMenuItem,
                                     .TargetID = "menu-1",
                                     .Active = true};
  ASSERT_TRUE(repo_.UpsertMasterModifierGroupBinding(ctx_, binding, kMeta));

  struct Case {
    std::string name;
    std::function<Status()> write;
    const ErrorKind* kind;  // null: stored
  };
  // Min 3 with max 0 is accepted, since 0 means no upper bound, while min 3 with max 2 below is
  // refused. A plain check that max is at least min would reject both.
  ModifierGroup open_ended = Group("g-open");
  open_ended.MinCount = 3;
  ModifierGroup capped_below = Group("g-capped");
  capped_below.MinCount = 3;
  capped_below.MaxCount = 2;
  ModifierGroup negative = Group("g-neg");
  negative.MinCount = -1;
  ModifierOption costly = Option("o-neg", "g-1", "Refund");
  costly.PriceMinor = -1;
  // Has the same group and target as the stored b-1 but a new id, so the update on a clashing id
  // does not apply and the uniqueness rule answers instead.
  ModifierGroupBinding twice = binding;
  twice.ID = "b-2";
  ModifierGroupBinding odd_target = binding;
  odd_target.ID = "b-3";
  // Not one of the four target kinds. The changed type also keeps this row from clashing with b-1,
  // so the refusal is about the kind; the orphan below differs from b-1 by its group in the same
  // way.
  odd_target.TargetType = "menu";
  ModifierGroupBinding orphan = binding;
  orphan.ID = "b-4";
  orphan.ModifierGroupID = "g-missing";
  const Case cases[] = {
      {"min 3 without an upper bound", [&] { return repo_.UpsertMasterModifierGroup(ctx_, open_ended, kMeta); },
       nullptr},
      {"max below min", [&] { return repo_.UpsertMasterModifierGroup(ctx_, capped_below, kMeta); },
       &kErrInvalidDomainOperation},
      {"negative count", [&] { return repo_.UpsertMasterModifierGroup(ctx_, negative, kMeta); },
       &kErrInvalidDomainOperation},
      {"negative price", [&] { return repo_.UpsertMasterModifierOption(ctx_, costly, kMeta); },
       &kErrInvalidDomainOperation},
      {"option of no stored group",
       [&] { return repo_.UpsertMasterModifierOption(ctx_, Option("o-x", "g-missing", "X"), kMeta); },
       &kErrInvalidDomainOperation},
      {"second binding of a group and target",
       [&] { return repo_.UpsertMasterModifierGroupBinding(ctx_, twice, kMeta); }, &kErrDuplicateResource},
      {"unknown target type", [&] { return repo_.UpsertMasterModifierGroupBinding(ctx_, odd_target, kMeta); },
       &kErrInvalidDomainOperation},
      {"binding of no stored group", [&] { return repo_.UpsertMasterModifierGroupBinding(ctx_, orphan, kMeta); },
       &kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    Status s = c.write();
    if (c.kind == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    // Must stop the test if the write succeeded, because the next line reads the error of the
    // status.
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << c.name << ": " << s.error().message();
  }
}

}  // namespace norva::modifier::store::repository_test
