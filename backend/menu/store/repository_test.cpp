/*
 * Checks the menu repository against a migrated SQLite database, from reads and upserts to
 * snapshot archiving and the state digest. Most tests write through the master upserts of the menu
 * and modifier repositories, then look at the result through the repository's own reads or with
 * plain SQL on the fixture. The order of setup counts: catalog items and modifier groups are
 * stored before the menu items and links that name them. Tests that count statements or compare
 * digests open a fresh database for each measurement, so that rows of one run cannot enter
 * another.
 */
#include "backend/menu/store/repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/modifier/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"

namespace norva::menu::store::repository_test {

using namespace domainerror;
using namespace std::chrono_literals;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// Version 7 comes back as an item's Revision, and it is the version the snapshot test keeps. Rows
// meant to be stale there are written with a copy of this meta lowered to 6.
const MasterRecordSyncMeta kMeta{
    .CloudVersion = 7, .CloudUpdatedAt = "2024-05-01T09:00:00Z", .LastSyncedAt = "2024-05-01T09:00:01Z"};

// A valid item that differs from call to call only in its ID, catalog item and creation time, so a
// test changes just the field it is about. UpdatedAt equals CreatedAt, and the category, tag and
// tax profile stay empty.
MenuItem Item(std::string id, std::string catalog_item, std::string created = "2024-05-01T08:00:00Z") {
  return MenuItem{.ID = std::move(id),
                  .CatalogItemID = std::move(catalog_item),
                  .Name = "Borscht",
                  .Price = 45000,
                  .Currency = "RUB",
                  .RuntimeStatus = "available",
                  .Active = true,
                  .CreatedAt = At(created),
                  .UpdatedAt = At(created)};
}

class MenuStoreTest : public ::testing::Test {
 protected:
  // The two catalog rows are opposites: ci-soup has a folder and both flags set, ci-tea has no
  // folder and both flags 0, so a read that mixes up the items' catalog facts shows. The tax
  // profile is there for the items that name tax-vat.
  void SetUp() override {
    fixture_.Exec(
        "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, active, created_at, updated_at, "
        "single_unit_per_line, quarantined) VALUES "
        "('ci-soup', 'dish', 'f-hot', 'Soup', 'S-1', 'portion', 1, 't', 't', 1, 1),"
        "('ci-tea', 'good', NULL, 'Tea', 'S-2', 'pcs', 1, 't', 't', 0, 0);"
        "INSERT INTO tax_profiles (id, name, created_at, updated_at) VALUES ('tax-vat', 'VAT', 't', 't');");
  }

  // A failed ASSERT in a void helper returns from the helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Upsert(const MenuItem& item) {
    auto s = repo_.UpsertMasterMenuItem(ctx_, item, kMeta);
    ASSERT_TRUE(s) << s.error().message();
  }
  // Needs the group to be stored already: the upsert fails on a link to an unknown group. The link
  // gets version 7 from kMeta.
  void Link(std::string item, std::string group, std::int64_t sort) {
    auto s = repo_.UpsertMasterMenuItemModifierGroup(ctx_, {std::move(item), std::move(group), sort}, kMeta);
    ASSERT_TRUE(s) << s.error().message();
  }
  // MaxCount is left unset, which is why the JSON expected further down carries "max_count":0
  // beside "min_count":1.
  void Group(std::string id, bool active = true) {
    ASSERT_TRUE(modifiers_->UpsertMasterModifierGroup(ctx_,
                                                      {.ID = std::move(id),
                                                       .RestaurantID = "rest-1",
                                                       .Name = "Group",
                                                       .Required = true,
                                                       .MinCount = 1,
                                                       .Active = active},
                                                      kMeta));
  }
  // Options made here link to ci-tea, which lets the JSON check show that this link does not
  // appear in an item's text.
  void Option(std::string id, std::string group, std::string name, bool active = true) {
    ASSERT_TRUE(modifiers_->UpsertMasterModifierOption(ctx_,
                                                       {.ID = std::move(id),
                                                        .RestaurantID = "rest-1",
                                                        .ModifierGroupID = std::move(group),
                                                        .LinkedCatalogItemID = "ci-tea",
                                                        .Name = std::move(name),
                                                        .PriceMinor = 500,
                                                        .Active = active},
                                                       kMeta));
  }

  // Members are built in this order and destroyed in reverse: modifiers_ takes the fixture's
  // handle and repo_ takes both, so fixture_ has to stay first and repo_ after modifiers_.
  testkit::MigratedDb fixture_;
  std::shared_ptr<modifier::store::Repository> modifiers_ = modifier::store::NewRepository(fixture_.db());
  Repository repo_{fixture_.db(), ModifierReaderOf(modifiers_)};
  Context ctx_ = Context::Background();
};

// Every read on the one-connection handle under a short deadline: a statement issued beside an open
// result set would wait for the connection until the deadline and fail instead of hanging.
TEST_F(MenuStoreTest, ItemsReadTheirStopListEntryGroupsAndOptions) {
  struct Case {
    // Holds the values for available_quantity, source, active and cloud_deleted_at, in that order,
    // spliced into the INSERT below. An empty string means no row is inserted.
    std::string name;
    std::string entry_sql;  // the entry of ci-soup, if any
    bool active;
    bool blocked;
    std::optional<double> quantity;
  };
  // A live entry blocks the item when it has no quantity or the quantity is 0; 0.5 already leaves
  // it sellable, so the quantity must not be rounded down to a whole number. Inactive and archived
  // entries must read exactly like no entry, without a quantity.
  const Case cases[] = {
      {"no entry", "", false, false, std::nullopt},
      {"no quantity", "NULL, 'cloud', 1, NULL", true, true, std::nullopt},
      {"quantity 0", "0, 'cloud', 1, NULL", true, true, 0.0},
      {"quantity 0.5", "0.5, 'cloud', 1, NULL", true, false, 0.5},
      {"quantity 2.5", "2.5, 'edge_overlay_requires_manager_review', 1, NULL", true, false, 2.5},
      {"inactive entry", "NULL, 'cloud', 0, NULL", false, false, std::nullopt},
      {"archived entry", "NULL, 'cloud', 1, '2024-05-02T00:00:00Z'", false, false, std::nullopt},
  };
  // The half second tests the sort. As text, "08:00:00.5Z" comes before "08:00:00Z", because '.'
  // sorts below 'Z', so ordering by the text would put the soup first; ordering by instant puts
  // the tea first.
  MenuItem soup = Item("mi-soup", "ci-soup", "2024-05-01T08:00:00.5Z");
  soup.CategoryID = "cat-1";
  soup.TaxProfileID = "tax-vat";
  ASSERT_NO_FATAL_FAILURE(Upsert(soup));
  ASSERT_NO_FATAL_FAILURE(Upsert(Item("mi-tea", "ci-tea", "2024-05-01T08:00:00Z")));
  // Groups, options and links are stored out of the order expected from the reads, so insertion
  // order cannot pass for sorting. Among them, g-off and o-3 are inactive and g-c has no options.
  ASSERT_NO_FATAL_FAILURE(Group("g-b"));
  ASSERT_NO_FATAL_FAILURE(Group("g-a"));
  ASSERT_NO_FATAL_FAILURE(Group("g-c"));
  ASSERT_NO_FATAL_FAILURE(Group("g-off", false));
  ASSERT_NO_FATAL_FAILURE(Option("o-2", "g-a", "Sour cream"));
  ASSERT_NO_FATAL_FAILURE(Option("o-1", "g-a", "Garlic"));
  ASSERT_NO_FATAL_FAILURE(Option("o-3", "g-a", "Dill", false));
  ASSERT_NO_FATAL_FAILURE(Option("o-4", "g-b", "Bread"));
  ASSERT_NO_FATAL_FAILURE(Option("o-5", "g-off", "Gone"));
  // The sort numbers are g-off 0, g-a 1, g-c 1 and g-b 2. The inactive g-off would come first if
  // it were not dropped, and the tie at 1 is settled by ID, which gives g-a, g-c, g-b.
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-b", 2));
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-c", 1));
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-a", 1));
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-off", 0));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry of the previous case, which used the same ID sl-1 and the same catalog
    // item.
    fixture_.Exec("DELETE FROM stop_lists");
    if (!c.entry_sql.empty()) {
      fixture_.Exec(
          "INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, available_quantity, source, active, "
          "cloud_deleted_at, updated_at) VALUES ('sl-1', 'rest-1', 'ci-soup', " +
          c.entry_sql + ", '2024-05-01T10:00:00Z')");
    }
    // A new deadline for each case, shared by the listing and the single read. A context made once
    // before the loop would run out over the cases or stay cancelled after the first.
    auto [short_ctx, cancel] = ctx_.WithTimeout(2s);
    auto listed = repo_.ListMenuItems(short_ctx);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].ID, "mi-tea");  // by creation instant: the whole second comes first
    auto single = repo_.GetMenuItem(short_ctx, "mi-soup");
    ASSERT_TRUE(single) << single.error().message();
    // Both results are already in memory, so the checks below do not need the context. The tea is
    // read with ctx_ because short_ctx is cancelled from here on.
    cancel();
    // The listing gives each item what its own read gives.
    EXPECT_EQ(json::EncodeText((*listed)[1]), json::EncodeText(*single));
    EXPECT_EQ(json::EncodeText((*listed)[0]), json::EncodeText(repo_.GetMenuItem(ctx_, "mi-tea").value()));

    const MenuItem& item = *single;
    EXPECT_EQ(item.StopListActive, c.active);
    EXPECT_EQ(item.StopListBlocked, c.blocked);
    EXPECT_EQ(item.StopListAvailableQuantity, c.quantity);
    EXPECT_EQ(item.ItemType, "dish");
    EXPECT_EQ(item.FolderID, "f-hot");
    EXPECT_TRUE(item.SingleUnitPerLine);
    EXPECT_TRUE(item.Quarantined);
    EXPECT_EQ(item.TaxProfileID, "tax-vat");
    // The CloudVersion of kMeta, written by the upsert.
    EXPECT_EQ(item.Revision, 7);
    EXPECT_EQ(item.CreatedAt, At("2024-05-01T08:00:00.5Z"));
    // Four links are stored but three groups come back, as g-off is inactive.
    ASSERT_EQ(item.ModifierGroups.size(), 3u);
    EXPECT_EQ(item.ModifierGroups[0].ID, "g-a");
    EXPECT_EQ(item.ModifierGroups[1].ID, "g-c");
    EXPECT_EQ(item.ModifierGroups[2].ID, "g-b");
    // Of the three options of g-a, the inactive o-3 is left out, and o-1 precedes o-2 although it
    // was stored second.
    ASSERT_EQ(item.ModifierGroups[0].Options.size(), 2u);
    EXPECT_EQ(item.ModifierGroups[0].Options[0].ID, "o-1");
    EXPECT_EQ(item.ModifierGroups[0].Options[1].ID, "o-2");
    EXPECT_TRUE(item.ModifierGroups[0].Required);
  }

  // The soup's group without active options has no "options" key; the tea, without links, no
  // "modifier_groups" key, and with no entry and no catalog folder none of their keys either.
  const std::string soup_json = json::EncodeText(repo_.GetMenuItem(ctx_, "mi-soup").value());
  // The closing brace right after "active":true proves that the key is absent and not an empty
  // list. The comma behind it shows that another group follows, as g-c is the middle one.
  EXPECT_NE(soup_json.find(R"({"id":"g-c","restaurant_id":"rest-1","name":"Group","required":true,)"
                           R"("min_count":1,"max_count":0,"active":true},)"),
            std::string::npos)
      << soup_json;
  EXPECT_EQ(soup_json.find("linked_catalog_item_id"), std::string::npos) << soup_json;
  const std::string tea_json = json::EncodeText(repo_.GetMenuItem(ctx_, "mi-tea").value());
  // Compares the whole text, so the order of the keys and any added key count too. "quarantined"
  // is written even when false.
  EXPECT_EQ(tea_json,
            R"({"id":"mi-tea","catalog_item_id":"ci-tea","quarantined":false,"item_type":"good","name":"Borscht",)"
            R"("price":45000,"currency":"RUB","runtime_status":"available","active":true,)"
            R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z","revision":7})");
}

// The second repository works on the same database, where the item and its link are stored. Its
// empty group lists therefore come from the null reader and not from missing rows.
TEST_F(MenuStoreTest, AMissingItemIsNotFoundAndAStoreWithoutReaderReadsNoGroups) {
  auto missing = repo_.GetMenuItem(ctx_, "mi-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound)) << missing.error().message();

  ASSERT_NO_FATAL_FAILURE(Upsert(Item("mi-soup", "ci-soup")));
  ASSERT_NO_FATAL_FAILURE(Group("g-a"));
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-a", 0));
  Repository bare(fixture_.db(), nullptr);
  auto listed = bare.ListMenuItems(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].ModifierGroups.empty());
  EXPECT_TRUE(bare.GetMenuItem(ctx_, "mi-soup").value().ModifierGroups.empty());
}

TEST_F(MenuStoreTest, AListingRunsTheSameStatementsForTenItemsAsForAThousand) {
  // Runs one listing on a new database holding the given number of items and returns how many
  // statements it took. Being a lambda that returns a value, it cannot use ASSERT, so it reports
  // with EXPECT and carries on.
  auto statements_for = [&](int items) -> int {
    testkit::MigratedDb db;
    // Item i takes groups i, i+1 and i+2 modulo 60. Ten items thus reach 12 groups, g-0 to g-11,
    // while a thousand reach all 60, so the number of groups looked up grows along with the number
    // of items.
    EXPECT_TRUE(seed::SeedMenu(ctx_, db.db(),
                               {.items = items, .groups_per_item = 3, .group_pool = 60, .options_per_group = 5}));
    Repository repo(db.db(), ModifierReaderOf(modifier::store::NewRepository(db.db())));
    // Created after the seeding, whose statements would otherwise be counted. It is declared after
    // db and so destroyed before it, which takes the trace off while the connection is still open.
    seed::StatementCounter counter(*db.db());
    EXPECT_TRUE(counter.ok());
    auto listed = repo.ListMenuItems(ctx_);
    EXPECT_TRUE(listed) << listed.error().message();
    // The listing cannot be read after a failure. No count equals -1, so the comparison with 4
    // fails as well.
    if (!listed) return -1;
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(items));
    for (const MenuItem& item : *listed) {
      EXPECT_EQ(item.ModifierGroups.size(), 3u) << item.ID;
      for (const ModifierGroupView& g : item.ModifierGroups) EXPECT_EQ(g.Options.size(), 5u) << item.ID;
    }
    return counter.count();
  };
  const int ten = statements_for(10);
  EXPECT_EQ(ten, 4);  // items, live links, active groups, their options
  EXPECT_EQ(statements_for(1000), ten);
}

TEST_F(MenuStoreTest, UpsertsStoreWhatTheTablesHoldAndPassConstraintErrorsRaw) {
  // The underscore keeps this name apart from the type Status, which Case::write returns further
  // down in the same scope.
  struct Status_ {
    std::string given;
    std::string stored;
  };
  // Only the exact words are kept: " hidden " is not trimmed and "Hidden" is not lowered, so both
  // become "available", as do the empty and the unknown status. All six go to the same item, so
  // each upsert must also replace what the one before stored.
  const Status_ statuses[] = {{"hidden", "hidden"},      {"unavailable", "unavailable"},
                              {" hidden ", "available"}, {"Hidden", "available"},
                              {"", "available"},         {"sold_out", "available"}};
  for (const Status_& s : statuses) {
    MenuItem item = Item("mi-soup", "ci-soup");
    item.RuntimeStatus = s.given;
    ASSERT_NO_FATAL_FAILURE(Upsert(item));
    EXPECT_EQ(fixture_.Text("SELECT runtime_status FROM menu_items WHERE id = 'mi-soup'"), s.stored) << s.given;
  }

  // Sends a stored ID again with another catalog item and a later creation time. The catalog item
  // and updated_at follow the new values, while created_at keeps the time of the first insert.
  MenuItem sent_again = Item("mi-soup", "ci-tea", "2024-06-01T00:00:00Z");
  sent_again.CategoryID = "   ";
  sent_again.TagID = " tag-1 ";
  sent_again.SourceConnectionID = " ";
  sent_again.TaxProfileID = "tax-vat";
  ASSERT_NO_FATAL_FAILURE(Upsert(sent_again));
  // IS NULL gives 1 in the joined text. A category and a source connection of nothing but spaces
  // are stored as NULL, and " tag-1 " is stored trimmed.
  EXPECT_EQ(fixture_.Text("SELECT catalog_item_id || '/' || (category_id IS NULL) || '/' || tag_id || '/' || "
                          "(source_connection_id IS NULL) || '/' || created_at || '/' || updated_at "
                          "FROM menu_items WHERE id = 'mi-soup'"),
            "ci-tea/1/tag-1/1/2024-05-01T08:00:00Z/2024-06-01T00:00:00Z");
  // The NULL category reads back as an empty string.
  EXPECT_EQ(repo_.GetMenuItem(ctx_, "mi-soup").value().CategoryID, "");

  struct Case {
    std::string name;
    std::function<Status()> write;
  };
  // Each failing write differs from an accepted one in a single value, so the constraint it breaks
  // is the one its name tells.
  MenuItem negative = Item("mi-neg", "ci-soup");
  negative.Price = -1;
  MenuItem untaxed = Item("mi-tax", "ci-soup");
  untaxed.TaxProfileID = " tax-vat";  // written untrimmed: names no stored profile
  // The item mi-soup is stored by now, so the missing group alone makes this link fail.
  MenuItemModifierGroup orphan{"mi-soup", "g-missing", 0};
  MasterRecordSyncMeta below_zero = kMeta;
  below_zero.CloudVersion = -1;
  const Case cases[] = {
      {"negative price", [&] { return repo_.UpsertMasterMenuItem(ctx_, negative, kMeta); }},
      {"no such catalog item", [&] { return repo_.UpsertMasterMenuItem(ctx_, Item("mi-x", "ci-missing"), kMeta); }},
      {"no such tax profile", [&] { return repo_.UpsertMasterMenuItem(ctx_, untaxed, kMeta); }},
      {"negative version", [&] { return repo_.UpsertMasterMenuItem(ctx_, Item("mi-v", "ci-soup"), below_zero); }},
      {"link to no stored group", [&] { return repo_.UpsertMasterMenuItemModifierGroup(ctx_, orphan, kMeta); }},
  };
  for (const Case& c : cases) {
    Status s = c.write();
    ASSERT_FALSE(s) << c.name;
    // SQLite's own wording. Finding it in the message, and neither domain error below, shows that
    // the store does not translate constraint failures; callers have to do so themselves.
    EXPECT_NE(s.error().message().find("constraint failed"), std::string::npos)
        << c.name << ": " << s.error().message();
    EXPECT_FALSE(Is(s.error(), kErrInvalidDomainOperation)) << c.name << ": " << s.error().message();
    EXPECT_FALSE(Is(s.error(), kErrDuplicateResource)) << c.name;
  }
}

// Rows written with version 7 belong to the snapshot and rows with version 6 do not. The Upsert
// and Link helpers write version 7, so the stale rows call the repository directly.
TEST_F(MenuStoreTest, ASnapshotOfVersion7ArchivesEveryOtherItemAndDeletesEveryOtherLink) {
  MasterRecordSyncMeta six = kMeta;
  six.CloudVersion = 6;
  ASSERT_NO_FATAL_FAILURE(Upsert(Item("mi-soup", "ci-soup")));
  ASSERT_TRUE(repo_.UpsertMasterMenuItem(ctx_, Item("mi-tea", "ci-tea"), six));
  ASSERT_TRUE(repo_.UpsertMasterMenuItem(ctx_, Item("mi-old", "ci-tea"), six));
  // Makes mi-old an item that was archived earlier, at another time. The run is expected to stamp
  // it again, so its old deletion time is replaced by that of the snapshot.
  fixture_.Exec("UPDATE menu_items SET active = 0, cloud_deleted_at = '2024-01-01T00:00:00Z' WHERE id = 'mi-old'");
  ASSERT_NO_FATAL_FAILURE(Group("g-a"));
  ASSERT_NO_FATAL_FAILURE(Group("g-b"));
  ASSERT_NO_FATAL_FAILURE(Link("mi-soup", "g-a", 0));
  ASSERT_TRUE(repo_.UpsertMasterMenuItemModifierGroup(ctx_, {"mi-soup", "g-b", 1}, six));

  ASSERT_TRUE(repo_.ArchiveMissingMasterMenu(ctx_, 7, "2024-05-03T00:00:00Z"));
  // Links are deleted outright, unlike items, which keep their row.
  EXPECT_EQ(fixture_.Text("SELECT group_concat(modifier_group_id) FROM menu_item_modifier_groups"), "g-a");
  // COALESCE is needed because joining a NULL makes the whole text NULL, and group_concat would
  // then skip the row: mi-soup, which has no deletion time, would vanish from the result. The
  // subquery puts the rows in ID order first.
  EXPECT_EQ(fixture_.Text("SELECT group_concat(id || ':' || active || ':' || COALESCE(cloud_deleted_at, '-') || ':' || "
                          "COALESCE(last_synced_at, '-'), ' ') FROM (SELECT * FROM menu_items ORDER BY id)"),
            "mi-old:0:2024-05-03T00:00:00Z:2024-05-03T00:00:00Z mi-soup:1:-:2024-05-01T09:00:01Z "
            "mi-tea:0:2024-05-03T00:00:00Z:2024-05-03T00:00:00Z");
  // Archived items are still read.
  EXPECT_EQ(repo_.ListMenuItems(ctx_).value().size(), 3u);
}

TEST_F(MenuStoreTest, TheDigestCountsLiveRowsInAnyOrderAndInactiveOnesButNotArchivedOnes) {
  // Builds the same small menu in a new database, varied by the three flags, and returns its
  // digest. Items share one meta and fixed times, so two digests can differ only through the
  // flags.
  auto digest_of = [&](bool reversed, bool with_inactive, bool archive_tea) -> std::string {
    testkit::MigratedDb db;
    db.Exec(
        "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
        "('ci-soup', 'dish', 'Soup', 'S-1', 'portion', 1, 't', 't'), ('ci-tea', 'good', 'Tea', 'S-2', 'pcs', 1, "
        "'t', 't');");
    auto modifiers = modifier::store::NewRepository(db.db());
    Repository repo(db.db(), ModifierReaderOf(modifiers));
    EXPECT_TRUE(
        modifiers->UpsertMasterModifierGroup(ctx_, {.ID = "g-a", .RestaurantID = "rest-1", .Name = "A"}, kMeta));
    std::vector<MenuItem> items = {Item("mi-soup", "ci-soup"), Item("mi-tea", "ci-tea")};
    if (with_inactive) {
      MenuItem off = Item("mi-off", "ci-tea");
      off.Active = false;
      items.push_back(off);
    }
    // Changes the order of insertion and nothing else.
    if (reversed) std::reverse(items.begin(), items.end());
    for (const MenuItem& item : items) EXPECT_TRUE(repo.UpsertMasterMenuItem(ctx_, item, kMeta));
    EXPECT_TRUE(repo.UpsertMasterMenuItemModifierGroup(ctx_, {"mi-soup", "g-a", 1}, kMeta));
    // Any text that is not NULL marks the row as archived. The item's active flag stays 1, so the
    // deletion time alone has to change the digest.
    if (archive_tea) db.Exec("UPDATE menu_items SET cloud_deleted_at = 'x' WHERE id = 'mi-tea'");
    auto digest = repo.MasterMenuStateSHA256(ctx_);
    EXPECT_TRUE(digest) << digest.error().message();
    // A failed digest becomes an empty string, which the length check below would catch for the
    // plain menu.
    return digest.value_or("");
  };
  const std::string plain = digest_of(false, false, false);
  // SHA-256 gives 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_EQ(digest_of(true, false, false), plain);
  // The order must not matter with the inactive item present either; the next check shows that
  // this item does change the digest.
  EXPECT_EQ(digest_of(true, true, false), digest_of(false, true, false));
  EXPECT_NE(digest_of(false, true, false), plain);
  EXPECT_NE(digest_of(false, false, true), plain);
}

}  // namespace norva::menu::store::repository_test
