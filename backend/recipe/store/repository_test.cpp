/*
 * Tests the recipe store on freshly migrated databases seeded with a small catalog. Versions and
 * lines are built with default values, written through the store's upserts with a chosen cloud
 * version, and checked through its reads or, where those hide a row, through plain SQL. The cases
 * cover the choice of the active recipe, archiving by snapshot, revival of an archived version,
 * line order, the refusals of the schema, and the state digest.
 */
#include "backend/recipe/store/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::recipe::store::repository_test {

using namespace domainerror;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// The argument is the cloud version of the sync, not a recipe's version number. CloudDeletedAt
// stays unset, so a row upserted with this is a live one.
MasterRecordSyncMeta Meta(std::int64_t version) {
  return MasterRecordSyncMeta{
      .CloudVersion = version, .CloudUpdatedAt = "2024-05-01T09:00:00Z", .LastSyncedAt = "2024-05-01T09:00:01Z"};
}

// The number is the recipe's own version number; the cloud version comes separately, from Meta.
// The defaults make a version that qualifies as the recipe of i-soup.
RecipeVersion Version(std::string id, std::int64_t number, std::string status = kRecipeActive, bool active = true,
                      std::string dish = "i-soup") {
  return RecipeVersion{.ID = std::move(id),
                       .DishCatalogItemID = std::move(dish),
                       .Version = number,
                       .Name = "Soup",
                       .Status = std::move(status),
                       .YieldQuantity = 1,
                       .YieldUnit = "portion",
                       .Active = active,
                       .CreatedAt = At("2024-05-01T08:00:00Z"),
                       .UpdatedAt = At("2024-05-01T08:00:00Z")};
}

// The one time given serves as both creation and update time. The item must differ between the
// lines of one version, or the table refuses the second.
RecipeLine Line(std::string id, std::string version, std::string item, std::string created = "2024-05-01T08:00:00Z") {
  return RecipeLine{.ID = std::move(id),
                    .RecipeVersionID = std::move(version),
                    .CatalogItemID = std::move(item),
                    .Quantity = 200,
                    .Unit = "g",
                    .LossPercent = 5,
                    .CreatedAt = At(created),
                    .UpdatedAt = At(created)};
}

// A dish, a semi-finished base, two goods and a service.
constexpr char kCatalogSQL[] =
    "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) VALUES "
    "('i-soup', 'dish', 'Soup', 'S-1', 'portion', 1, 't', 't'),"
    "('i-base', 'semi_finished', 'Base', 'S-2', 'kg', 1, 't', 't'),"
    "('i-beet', 'good', 'Beet', 'S-3', 'kg', 1, 't', 't'),"
    "('i-salt', 'good', 'Salt', 'S-4', 'kg', 1, 't', 't'),"
    "('i-delivery', 'service', 'Delivery', 'S-5', 'pcs', 1, 't', 't');";

// Gives each test its own database, with the catalog items in place before a recipe refers to
// them.
class RecipeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.Exec(kCatalogSQL); }

  // A failed ASSERT leaves only this helper, not the calling test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop there too.
  void Upsert(const RecipeVersion& v, std::int64_t cloud_version = 1) {
    auto s = repo_.UpsertMasterRecipeVersion(ctx_, v, Meta(cloud_version));
    ASSERT_TRUE(s) << s.error().message();
  }
  void Upsert(const RecipeLine& l, std::int64_t cloud_version = 1) {
    auto s = repo_.UpsertMasterRecipeLine(ctx_, l, Meta(cloud_version));
    ASSERT_TRUE(s) << s.error().message();
  }
  // Folds the outcome into one string, the id, "none" or the message of an unexpected error, so
  // that a failed comparison prints the reason.
  std::string ActiveID(std::string_view dish = "i-soup") {
    auto v = repo_.GetActiveRecipeVersionByCatalogItem(ctx_, dish);
    if (!v) return Is(v.error(), kErrNotFound) ? "none" : v.error().message();
    return v->ID;
  }

  // Must be declared before repo_, which is initialised from its database.
  testkit::MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(RecipeStoreTest, TheRecipeIsTheHighestActiveVersionInStatusActive) {
  struct Case {
    std::string name;
    std::vector<RecipeVersion> versions;
    std::string want;
  };
  const Case cases[] = {
      {"two active versions", {Version("v1", 1), Version("v2", 2)}, "v2"},
      {"a higher draft never counts", {Version("v1", 1), Version("v3", 3, kRecipeDraft)}, "v1"},
      {"a higher inactive active-status version never counts",
       {Version("v1", 1), Version("v4", 4, kRecipeActive, false)},
       "v1"},
      {"archived status", {Version("v5", 5, kRecipeArchived)}, "none"},
      {"only a draft", {Version("v6", 6, kRecipeDraft)}, "none"},
  };
  for (const Case& c : cases) {
    // A database per case keeps earlier versions out: with v2 of the first case still stored, the
    // draft case would find v2 and not v1.
    testkit::MigratedDb db;
    db.Exec(kCatalogSQL);
    Repository repo(db.db());
    for (const RecipeVersion& v : c.versions) ASSERT_TRUE(repo.UpsertMasterRecipeVersion(ctx_, v, Meta(1))) << c.name;
    auto got = repo.GetActiveRecipeVersionByCatalogItem(ctx_, "i-soup");
    if (c.want == "none") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), kErrNotFound)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ID, c.want) << c.name;
  }
}

TEST_F(RecipeStoreTest, ASnapshotWithoutTheHigherVersionLeavesTheLowerOneAsTheRecipe) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v2", 2)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-1", "v1", "i-beet")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-2", "v2", "i-beet")));
  EXPECT_EQ(ActiveID(), "v2");

  // The next snapshot (version 2) carries v1 and its line only.
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1), 2));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-1", "v1", "i-beet"), 2));
  ASSERT_TRUE(repo_.ArchiveMissingMasterRecipes(ctx_, 2, "2024-05-02T10:00:00Z"));
  EXPECT_EQ(ActiveID(), "v1");
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetRecipeVersion(ctx_, "v2")), kErrNotFound));
  // The store's reads hide an archived version, so the row is read with SQL. The archive time
  // fills both the deletion and the sync column.
  EXPECT_EQ(fixture_.Text("SELECT status || '/' || active || '/' || cloud_deleted_at || '/' || last_synced_at "
                          "FROM recipe_versions WHERE id = 'v2'"),
            "archived/0/2024-05-02T10:00:00Z/2024-05-02T10:00:00Z");
  // The line of v2 is deleted outright, unlike its version, which leaves l-1 alone.
  EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM recipe_lines"), 1);
}

TEST_F(RecipeStoreTest, ASnapshotThatCarriesNothingArchivesAllAndTheDigestIsOfTheEmptyObject) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-1", "v1", "i-beet")));
  // The rows bear cloud version 1, so no row matches 9 and all of them count as missing.
  ASSERT_TRUE(repo_.ArchiveMissingMasterRecipes(ctx_, 9, "2024-05-02T10:00:00Z"));
  EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM recipe_lines"), 0);
  EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM recipe_versions WHERE status = 'archived' AND active = 0"), 1);
  auto digest = repo_.MasterRecipeStateSHA256(ctx_);
  ASSERT_TRUE(digest) << digest.error().message();
  // The archived row still exists but is filtered out, and empty tables add no key to the hashed
  // object.
  EXPECT_EQ(*digest, syncjson::StateHash("{}").value());
}

TEST_F(RecipeStoreTest, AnArchivedVersionSentAgainIsLiveWithThePackagesStatusAndItsFirstCreationTime) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  // v1 bears cloud version 1, so archiving for 5 marks it deleted, inactive and archived.
  ASSERT_TRUE(repo_.ArchiveMissingMasterRecipes(ctx_, 5, "2024-05-02T10:00:00Z"));
  RecipeVersion again = Version("v1", 1, kRecipeDraft, false);
  // A later creation time is sent on purpose: the upsert must ignore it and still take the new
  // update time.
  again.CreatedAt = At("2024-06-01T00:00:00Z");
  again.UpdatedAt = At("2024-06-01T00:00:00Z");
  ASSERT_NO_FATAL_FAILURE(Upsert(again, 5));
  auto read = repo_.GetRecipeVersion(ctx_, "v1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Status, kRecipeDraft);
  EXPECT_FALSE(read->Active);
  // Meta carries no deletion time, so the upsert clears the mark the archive had set.
  EXPECT_FALSE(read->CloudDeletedAt.has_value());
  EXPECT_EQ(read->CreatedAt, At("2024-05-01T08:00:00Z"));
  EXPECT_EQ(read->UpdatedAt, At("2024-06-01T00:00:00Z"));
  EXPECT_EQ(read->CloudVersion, 5);
  // This is the time from Meta, which replaced the archive's 2024-05-02T10:00:00Z.
  EXPECT_EQ(read->LastSyncedAt, "2024-05-01T09:00:01Z");
}

TEST_F(RecipeStoreTest, LinesComeInCreationOrderOfTheirInstants) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v2", 2)));
  // As text ".1Z" sorts before "Z": the whole second is the earlier line all the same.
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-a", "v1", "i-salt", "2024-05-01T08:00:00.1Z")));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-b", "v1", "i-beet", "2024-05-01T08:00:00Z")));
  auto lines = repo_.ListRecipeLines(ctx_, "v1");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  // l-a was written first and also has the lower id, so neither insertion order nor id order could
  // put l-b in front.
  EXPECT_EQ((*lines)[0].ID, "l-b");
  EXPECT_EQ((*lines)[1].ID, "l-a");
  EXPECT_EQ((*lines)[1].LossPercent, 5);

  // A stored version without lines is a success with an empty list, not kErrNotFound.
  auto none = repo_.ListRecipeLines(ctx_, "v2");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// The cases share one database and run in order, so what one stores is there for the next. The
// refused moves must leave v1 owned by i-soup and l-1 holding i-beet, because the duplicate cases
// further down clash with exactly these rows.
TEST_F(RecipeStoreTest, WritesTheTablesAndTriggersRefuse) {
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  ASSERT_NO_FATAL_FAILURE(Upsert(Line("l-1", "v1", "i-beet")));
  constexpr char kOwnerText[] = "recipe version must reference dish or semi_finished catalog item";
  constexpr char kLineText[] = "recipe line must reference good or semi_finished catalog item";
  struct Case {
    std::string name;
    std::function<Status()> write;
    const ErrorKind* kind;  // the kind the refusal wraps; null: none
    std::string text;       // a text the refusal holds; empty with no kind: stored
  };
  // 100 is the highest loss the table takes and 101 the first it refuses. The cases capture both
  // lines by reference, so they must live until the loop has run.
  RecipeLine full_loss = Line("l-100", "v1", "i-salt");
  full_loss.LossPercent = 100;
  // i-base is an allowed component and not yet in v1, so only the loss can be the cause of the
  // refusal.
  RecipeLine over_loss = Line("l-101", "v1", "i-base");
  over_loss.LossPercent = 101;
  // The "moved" cases reuse a stored id and so take the update branch of the upsert, which shows
  // that the triggers guard updates as well as inserts. The semi-finished owner is stored although
  // v1 also has number 1, since numbers are unique per owner only.
  const Case cases[] = {
      {"semi-finished owner",
       [&] { return repo_.UpsertMasterRecipeVersion(ctx_, Version("v-b", 1, kRecipeActive, true, "i-base"), Meta(1)); },
       nullptr, ""},
      {"good owner",
       [&] { return repo_.UpsertMasterRecipeVersion(ctx_, Version("v-g", 1, kRecipeActive, true, "i-beet"), Meta(1)); },
       nullptr, kOwnerText},
      {"service owner",
       [&] {
         return repo_.UpsertMasterRecipeVersion(ctx_, Version("v-s", 1, kRecipeActive, true, "i-delivery"), Meta(1));
       },
       nullptr, kOwnerText},
      {"owner moved to a good",
       [&] { return repo_.UpsertMasterRecipeVersion(ctx_, Version("v1", 1, kRecipeActive, true, "i-salt"), Meta(1)); },
       nullptr, kOwnerText},
      {"dish component", [&] { return repo_.UpsertMasterRecipeLine(ctx_, Line("l-d", "v1", "i-soup"), Meta(1)); },
       nullptr, kLineText},
      {"service component",
       [&] { return repo_.UpsertMasterRecipeLine(ctx_, Line("l-s", "v1", "i-delivery"), Meta(1)); }, nullptr,
       kLineText},
      {"component moved to a dish",
       [&] { return repo_.UpsertMasterRecipeLine(ctx_, Line("l-1", "v1", "i-soup"), Meta(1)); }, nullptr, kLineText},
      {"loss of 100", [&] { return repo_.UpsertMasterRecipeLine(ctx_, full_loss, Meta(1)); }, nullptr, ""},
      {"loss of 101", [&] { return repo_.UpsertMasterRecipeLine(ctx_, over_loss, Meta(1)); },
       &kErrInvalidDomainOperation, "check constraint"},
      {"second version with the same number",
       [&] { return repo_.UpsertMasterRecipeVersion(ctx_, Version("v1-bis", 1), Meta(1)); }, &kErrDuplicateResource,
       "unique constraint"},
      {"item twice in a version",
       [&] { return repo_.UpsertMasterRecipeLine(ctx_, Line("l-1-bis", "v1", "i-beet"), Meta(1)); },
       &kErrDuplicateResource, "unique constraint"},
      {"line of no stored version",
       [&] { return repo_.UpsertMasterRecipeLine(ctx_, Line("l-x", "v-missing", "i-salt"), Meta(1)); },
       &kErrInvalidDomainOperation, "foreign key constraint"},
  };
  for (const Case& c : cases) {
    Status s = c.write();
    // Neither a kind nor a text means the write must be accepted.
    if (c.kind == nullptr && c.text.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    // Both sides are lowered because SQLite writes its constraint names in capitals, as in "UNIQUE
    // constraint failed".
    const std::string message = ToLowerASCII(s.error().message());
    EXPECT_NE(message.find(ToLowerASCII(c.text)), std::string::npos) << c.name << ": " << s.error().message();
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(s.error(), *c.kind)) << c.name << ": " << s.error().message();
    } else {
      // A trigger's abort is no shared kind: it reaches the caller unchanged.
      EXPECT_FALSE(Is(s.error(), kErrInvalidDomainOperation)) << c.name;
      EXPECT_FALSE(Is(s.error(), kErrDuplicateResource)) << c.name;
    }
  }
}

TEST_F(RecipeStoreTest, TheDigestIsTheSameForTheSameRowsInAnyOrderAndIgnoresTimes) {
  // Stores the same recipes in a new database, in the given or the reversed order, and returns the
  // digest. Versions go in before lines either way, since a line needs its stored version.
  auto digest_of = [&](bool reversed, const std::string& at) -> std::string {
    testkit::MigratedDb db;
    db.Exec(kCatalogSQL);
    Repository repo(db.db());
    std::vector<RecipeVersion> versions = {Version("v1", 1), Version("v2", 2, kRecipeDraft)};
    std::vector<RecipeLine> lines = {Line("l-1", "v1", "i-beet"), Line("l-2", "v1", "i-salt"),
                                     Line("l-3", "v2", "i-beet")};
    if (reversed) {
      std::reverse(versions.begin(), versions.end());
      std::reverse(lines.begin(), lines.end());
    }
    // The cloud version differs between the two runs as well, so equal digests show that it
    // doesn't count either.
    MasterRecordSyncMeta meta = Meta(reversed ? 4 : 3);
    meta.LastSyncedAt = at;
    for (auto v : versions) {
      v.CreatedAt = v.UpdatedAt = At(at);
      // The lambda returns a string, and ASSERT macros work only in functions that return void,
      // hence EXPECT here.
      EXPECT_TRUE(repo.UpsertMasterRecipeVersion(ctx_, v, meta));
    }
    for (const auto& l : lines) EXPECT_TRUE(repo.UpsertMasterRecipeLine(ctx_, l, meta));
    auto digest = repo.MasterRecipeStateSHA256(ctx_);
    EXPECT_TRUE(digest) << digest.error().message();
    return digest.value_or("");
  };
  const std::string first = digest_of(false, "2024-05-01T09:00:00Z");
  // A SHA-256 in hex has 64 characters. The check also rules out an empty match: if both digests
  // failed, both would be "" and the comparison below would pass.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(digest_of(true, "2024-06-01T00:00:00Z"), first);

  // The fixture's own database holds v1 alone, so its digest must differ; a constant digest would
  // pass the checks above but not this one.
  ASSERT_NO_FATAL_FAILURE(Upsert(Version("v1", 1)));
  auto one = repo_.MasterRecipeStateSHA256(ctx_);
  ASSERT_TRUE(one);
  EXPECT_NE(*one, first);
}

}  // namespace norva::recipe::store::repository_test
