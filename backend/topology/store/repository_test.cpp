/*
 * Drives the repository against a migrated database and compares what it stores with rows written
 * out by hand as JSON. The fixture's Apply methods act as the master streams: in one transaction
 * they upsert the carried rows and then archive the rest under the same cloud version. Streams
 * depend on each other, so the tests apply floor plans, then the sections that name them, then
 * tables, then sales points. The remaining tests cover version conflicts, layout checks and the
 * refusals that come from database triggers and constraints.
 */
#include "backend/topology/store/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::topology::store::repository_test {

using namespace testkit;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }
// The row builders repeat this time and the next as literal text, so a change here has to be made
// in PlanRow, TableRow, SectionRow and PointRow as well.
const Time kCreated = At("2024-05-01T08:00:00Z");
const Time kUpdated = At("2024-05-02T08:00:00.25Z");

// JSON members of an expected row: each value is already JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;
// Quotes without escaping, so fixture texts must not hold quotes, backslashes or control
// characters.
std::string Str(std::string_view s) { return "\"" + std::string(s) + "\""; }
// Flags go through here too: a bool widens to 0 or 1, the form the expected rows use for them.
std::string Num(std::int64_t n) { return std::to_string(n); }
const std::string kNull = "null";
// Keeps the members in the order given. The opening brace alone has length 1, so the first member
// gets no comma: a=1 and b=2 become {"a":1,"b":2}, and no members give {}.
std::string Obj(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + Str(key) + ":" + value;
  return out + "}";
}
// Uses the same length test for commas as Obj, which works because no item is an empty string; an
// empty list gives [].
std::string Arr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}
// Uses EXPECT because ASSERT needs a function that returns void. On failure it returns an empty
// string, so the test goes on to its comparison after the error has been reported.
std::string HashOf(std::string_view projection) {
  auto hash = syncjson::StateHash(projection);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  return hash.value_or("");
}

// Leaves the cloud version unset, since that arrives through the sync meta given to the upsert and
// not through the record.
FloorPlan Plan(std::string id, std::string name) {
  return FloorPlan{.ID = std::move(id),
                   .RestaurantID = kRestaurant,
                   .Name = std::move(name),
                   .Active = true,
                   .CreatedAt = kCreated,
                   .UpdatedAt = kUpdated};
}
// The version here is the record's own, which the upsert compares with the stored one; it is
// separate from the package's cloud version. An empty floor_plan means the section lies on no
// plan.
RestaurantSection Section(std::string id, std::string name, std::string mode, std::string floor_plan = "",
                          bool is_default = false, std::int64_t version = 1) {
  return RestaurantSection{.ID = std::move(id),
                           .RestaurantID = kRestaurant,
                           .Name = std::move(name),
                           .Mode = std::move(mode),
                           .FloorPlanID = std::move(floor_plan),
                           .IsDefault = is_default,
                           .IsActive = true,
                           .Version = version,
                           .CreatedAt = kCreated,
                           .UpdatedAt = kUpdated};
}
// FloorPlanID stays unset on purpose: the store finds a table's plan through its section, and the
// tests check the value it reads back. TableRow repeats the four seats, so keep the two in step.
Table MakeTable(std::string id, std::string section, std::string name, std::optional<TableLayout> layout = {},
                bool is_default = false) {
  return Table{.ID = std::move(id),
               .RestaurantID = kRestaurant,
               .SectionID = std::move(section),
               .Name = std::move(name),
               .Seats = 4,
               .IsDefault = is_default,
               .Active = true,
               .CreatedAt = kCreated,
               .UpdatedAt = kUpdated,
               .Layout = std::move(layout)};
}
// The name is copied, not moved, because the analytics tag on the next line still reads it: "Bar"
// gives "tag-Bar". Moving it would leave the tag to be built from a moved-from string.
SalesPoint Point(std::string id, std::string name, std::string table, std::string node = "") {
  return SalesPoint{.ID = std::move(id),
                    .RestaurantID = kRestaurant,
                    .Name = name,
                    .AnalyticsTag = "tag-" + name,
                    .DefaultTableID = std::move(table),
                    .EdgeNodeDeviceID = std::move(node),
                    .IsActive = true,
                    .Version = 2,
                    .CreatedAt = kCreated,
                    .UpdatedAt = kUpdated};
}
// Left, top, width and height are percentages of the canvas held as text, so "10.5" can be
// compared exactly after a round trip. This table spans 10 to 30 across and 10.5 to 20.5 down.
const TableLayout kRect{"10", "10.5", "20", "10", "rectangle", 0};
// Touches the canvas edge exactly, 80 + 20 = 100, and must be accepted. A square box turned by 45
// degrees about its centre at 90 would reach about 104.1, so this also shows that a circle's
// rotation does not enlarge the space it needs.
const TableLayout kCircle{"80", "80", "20", "20", "circle", 45};

// The rows as the hashes read them, every column.
std::string PlanRow(const std::string& id, const std::string& name, std::int64_t v, const std::string& at) {
  // The two cloud times are null because Meta sets only the cloud version and the sync time.
  return Obj({{"id", Str(id)},
              {"restaurant_id", Str(kRestaurant)},
              {"name", Str(name)},
              {"active", Num(1)},
              {"created_at", Str("2024-05-01T08:00:00Z")},
              {"updated_at", Str("2024-05-02T08:00:00.25Z")},
              {"cloud_version", Num(v)},
              {"cloud_updated_at", kNull},
              {"cloud_deleted_at", kNull},
              {"last_synced_at", Str(at)}});
}
// The floor_plan argument is the plan of the table's section, passed in by the test because the
// Table fixture does not carry it.
std::string TableRow(const std::string& id, const std::string& section, const std::string& name, int is_default,
                     const std::optional<TableLayout>& layout, const std::string& floor_plan, std::int64_t v,
                     const std::string& at) {
  Members m{{"id", Str(id)},
            {"restaurant_id", Str(kRestaurant)},
            {"section_id", Str(section)},
            {"name", Str(name)},
            {"seats", Num(4)},
            {"is_default", Num(is_default)},
            {"active", Num(1)},
            {"created_at", Str("2024-05-01T08:00:00Z")},
            {"updated_at", Str("2024-05-02T08:00:00.25Z")},
            {"cloud_version", Num(v)},
            {"cloud_updated_at", kNull},
            {"cloud_deleted_at", kNull},
            {"last_synced_at", Str(at)}};
  // A table with a layout shows one nested object, with the percentages as strings and the
  // rotation as a number. Without a layout the six columns appear flat on the row, each null.
  if (layout) {
    m.emplace_back("layout", Obj({{"x_percent", Str(layout->XPercent)},
                                  {"y_percent", Str(layout->YPercent)},
                                  {"width_percent", Str(layout->WidthPercent)},
                                  {"height_percent", Str(layout->HeightPercent)},
                                  {"shape", Str(layout->Shape)},
                                  {"rotation_degrees", Num(layout->RotationDegrees)}}));
  } else {
    for (const char* column :
         {"x_percent", "y_percent", "width_percent", "height_percent", "shape", "rotation_degrees"}) {
      m.emplace_back(column, kNull);
    }
  }
  m.emplace_back("floor_plan_id", floor_plan.empty() ? kNull : Str(floor_plan));
  return Obj(m);
}
// Takes the active flag and cloud version as arguments because archiving and syncing change them
// in the database while the fixture object stays as built.
std::string SectionRow(const RestaurantSection& s, int active, std::int64_t v, const std::string& at) {
  // Optional references are empty strings in the struct but null in the row.
  auto opt = [](const std::string& t) { return t.empty() ? kNull : Str(t); };
  return Obj({{"id", Str(s.ID)},
              {"restaurant_id", Str(s.RestaurantID)},
              {"name", Str(s.Name)},
              {"mode", Str(s.Mode)},
              {"floor_plan_id", opt(s.FloorPlanID)},
              {"warehouse_id", opt(s.WarehouseID)},
              {"access_tag_id", opt(s.AccessTagID)},
              {"is_default", Num(s.IsDefault)},
              {"is_active", Num(active)},
              {"cloud_version", Num(v)},
              {"synced_at", Str(at)},
              {"created_at", Str("2024-05-01T08:00:00Z")},
              {"updated_at", Str("2024-05-02T08:00:00.25Z")},
              {"version", Num(s.Version)}});
}
// The default table is written without a null case, so each point passed here must name one. Only
// the edge node may be empty, and it then shows as null.
std::string PointRow(const SalesPoint& p, int active, std::int64_t v, const std::string& at) {
  return Obj({{"id", Str(p.ID)},
              {"restaurant_id", Str(p.RestaurantID)},
              {"name", Str(p.Name)},
              {"analytics_tag", Str(p.AnalyticsTag)},
              {"default_table_id", Str(p.DefaultTableID)},
              {"edge_node_device_id", p.EdgeNodeDeviceID.empty() ? kNull : Str(p.EdgeNodeDeviceID)},
              {"is_active", Num(active)},
              {"cloud_version", Num(v)},
              {"synced_at", Str(at)},
              {"created_at", Str("2024-05-01T08:00:00Z")},
              {"updated_at", Str("2024-05-02T08:00:00.25Z")},
              {"version", Num(p.Version)}});
}

// GoogleTest builds a new fixture object for each test, so no test sees rows left by another.
class TopologyStoreTest : public ::testing::Test {
 protected:
  // The kitchen section and the refused hall section both name this tag, so it has to exist before
  // them. A failed insert ends the test here instead of surfacing later as a misleading refusal.
  void SetUp() override {
    fixture_.SeedSite();
    ASSERT_NO_FATAL_FAILURE(fixture_.Exec("INSERT INTO catalog_tags (id, name, code) VALUES ('tag-hot', 'Hot', 'HOT')"));
  }

  // Goes around the repository so that a refusal can come only from the database itself, and turns
  // the result into a Status that fits the case table.
  Status RawExec(std::string_view sql) {
    auto r = fixture_.db()->ExecContext(ctx_, sql);
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Fields not named here keep their defaults, which is why the expected rows show null cloud
  // times.
  MasterRecordSyncMeta Meta(std::int64_t v, const std::string& at) { return {.CloudVersion = v, .LastSyncedAt = at}; }

  // All calls use the transaction's context c; passing ctx_ instead would run them outside the
  // transaction. A refused row returns before the archive, which must come last because it retires
  // whatever the upserts did not stamp with v.
  Status ApplyFloor(const std::vector<FloorPlan>& plans, const std::vector<Table>& tables, std::int64_t v,
                    const std::string& at) {
    return tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
      for (const FloorPlan& p : plans) NORVA_TRY_VOID(repo_.UpsertMasterFloorPlan(c, p, Meta(v, at)));
      for (const Table& t : tables) NORVA_TRY_VOID(repo_.UpsertMasterTable(c, t, Meta(v, at)));
      return repo_.ArchiveMissingMasterFloor(c, kRestaurant, v, at);
    });
  }
  // Any plan a section names should be applied before this, and the sections themselves before the
  // tables placed in them.
  Status ApplySections(const std::vector<RestaurantSection>& sections, std::int64_t v, const std::string& at) {
    return tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
      for (const RestaurantSection& s : sections)
        NORVA_TRY_VOID(repo_.UpsertMasterRestaurantSection(c, s, Meta(v, at)));
      return repo_.ArchiveMissingMasterRestaurantSections(c, kRestaurant, v, at);
    });
  }
  // Tables go first: a sales point is refused unless its default table is active and belongs to
  // the same restaurant.
  Status ApplySalesPoints(const std::vector<SalesPoint>& points, std::int64_t v, const std::string& at) {
    return tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
      for (const SalesPoint& p : points) NORVA_TRY_VOID(repo_.UpsertMasterSalesPoint(c, p, Meta(v, at)));
      return repo_.ArchiveMissingMasterSalesPoints(c, kRestaurant, v, at);
    });
  }

  // Must stay declared before repo_ and tx_: members are initialised in declaration order, and
  // both take their handle from it.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  sqlite::TxManager tx_{fixture_.db()};
  Context ctx_ = Context::Background();
};

// Each stream first applies an early package holding a row that a later one drops, so live and
// archived rows exist side by side when the hashes are taken. Cloud versions are counted per
// stream: 2, 3, 5, 8 for floors, 1, 4, 7 for sections and 1, 6, 9 for sales points.
TEST_F(TopologyStoreTest, FloorSectionAndSalesPointStreamsLeaveTheExpectedRowsAndHashes) {
  const std::string t1 = "2024-05-03T10:00:00Z", t2 = "2024-05-04T10:00:00Z", t3 = "2024-05-05T10:00:00Z";
  // An earlier floor package with a plan the current one no longer has.
  ASSERT_TRUE(ApplyFloor({Plan("fp-old", "Old hall"), Plan("fp-main", "Main hall")}, {}, 2, t1));

  // The only section with a warehouse and an access tag, so the expected rows cover both filled
  // and null optional columns.
  RestaurantSection kitchen = Section("sec-kitchen", "Hot shop", "kitchen_workshop");
  kitchen.WarehouseID = "wh-1";
  kitchen.AccessTagID = "tag-hot";
  const std::vector<RestaurantSection> sections{Section("sec-default", "Default", "hall_section", "", true),
                                                Section("sec-main", "Main", "hall_section", "fp-main"),
                                                Section("sec-terrace", "Terrace", "hall_section", "fp-terrace"),
                                                kitchen, Section("sec-door", "Door", "entrance")};
  // Brings in fp-terrace before sec-terrace refers to it, and archives fp-old, which version 2 had
  // stored.
  ASSERT_TRUE(ApplyFloor({Plan("fp-main", "Main hall"), Plan("fp-terrace", "Terrace")}, {}, 3, t1));
  ASSERT_TRUE(ApplySections({Section("sec-gone", "Gone", "hall_section")}, 1, t1));
  ASSERT_TRUE(ApplySections(sections, 4, t2));

  // A table created locally before the package: not carried, so archived.
  ASSERT_TRUE(repo_.CreateTable(ctx_, MakeTable("t-old", "sec-main", "Old")));
  const std::vector<Table> tables{MakeTable("t-default", "sec-default", "Default", {}, true),
                                  MakeTable("t-1", "sec-main", "1", kRect),
                                  MakeTable("t-2", "sec-terrace", "2", kCircle)};
  const std::vector<FloorPlan> plans{Plan("fp-main", "Main hall"), Plan("fp-terrace", "Terrace")};
  // Stamps both plans and the three tables with version 5; t-old has no such stamp and is archived
  // by the last step.
  ASSERT_TRUE(ApplyFloor(plans, tables, 5, t2));

  const std::vector<SalesPoint> points{Point("sp-1", "Bar", "t-1", kNode), Point("sp-2", "Hall", "t-default")};
  // Placed on t-2, which the floor package above has just stored as active. The next package
  // leaves this point out and so archives it.
  ASSERT_TRUE(ApplySalesPoints({Point("sp-old", "Old", "t-2")}, 1, t1));
  ASSERT_TRUE(ApplySalesPoints(points, 6, t2));

  // Active and archived rows.
  EXPECT_FALSE(repo_.GetFloorPlan(ctx_, "fp-old")->Active);
  EXPECT_TRUE(repo_.GetFloorPlan(ctx_, "fp-terrace")->Active);
  EXPECT_FALSE(repo_.GetTable(ctx_, "t-old")->Active);
  EXPECT_TRUE(repo_.GetTable(ctx_, "t-1")->Active);
  EXPECT_FALSE(repo_.GetRestaurantSection(ctx_, "sec-gone")->IsActive);
  EXPECT_TRUE(repo_.GetRestaurantSection(ctx_, "sec-kitchen")->IsActive);
  EXPECT_FALSE(repo_.GetSalesPoint(ctx_, "sp-old")->IsActive);
  auto sp1 = repo_.GetSalesPoint(ctx_, "sp-1");
  ASSERT_TRUE(sp1.has_value()) << sp1.error().message();
  EXPECT_TRUE(sp1->IsActive);
  EXPECT_EQ(sp1->EdgeNodeDeviceID, kNode);
  EXPECT_EQ(sp1->Version, 0);  // not selected
  EXPECT_EQ(sp1->CloudVersion, 6);
  // A missing edge node is null in the row and reads back as an empty string.
  EXPECT_EQ(repo_.GetSalesPoint(ctx_, "sp-2")->EdgeNodeDeviceID, "");

  // Tables read back with their plan and layout.
  auto t = repo_.GetTable(ctx_, "t-1");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // MakeTable never set this plan; it comes from sec-main, which lies on fp-main.
  EXPECT_EQ(t->FloorPlanID, "fp-main");
  ASSERT_TRUE(t->Layout.has_value());
  EXPECT_EQ(t->Layout->YPercent, "10.5");
  EXPECT_FALSE(repo_.GetTable(ctx_, "t-default")->Layout.has_value());
  // Archived tables are not filtered out: t-old still belongs to sec-main and follows t-1.
  auto on_main = repo_.ListTables(ctx_, kRestaurant, "fp-main");
  ASSERT_TRUE(on_main.has_value());
  ASSERT_EQ(on_main->size(), 2u);
  EXPECT_EQ((*on_main)[0].ID, "t-1");
  EXPECT_EQ((*on_main)[1].ID, "t-old");
  auto all = repo_.ListTables(ctx_, kRestaurant, "");
  ASSERT_TRUE(all.has_value());
  // The three tables of the package plus the archived t-old, since an empty plan id applies no
  // filter.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ID, "t-default");  // its section lies on no plan

  // The three state hashes against the documents built from the fixture.
  std::vector<std::string> hall_rows;
  // Only sections in hall_section mode belong to the floor document, so the kitchen and the
  // entrance are left for the section hash below.
  for (const RestaurantSection& s : {sections[0], sections[1], sections[2]})
    hall_rows.push_back(SectionRow(s, 1, 4, t2));
  // An archived section stays in the document with is_active 0, whereas the archived plan fp-old
  // and table t-old are absent from the lists below.
  hall_rows.push_back(SectionRow(Section("sec-gone", "Gone", "hall_section"), 0, 1, t2));
  const std::string floor = HashOf(
      Obj({{"floor_plans", Arr({PlanRow("fp-main", "Main hall", 5, t2), PlanRow("fp-terrace", "Terrace", 5, t2)})},
           {"tables", Arr({TableRow("t-1", "sec-main", "1", 0, kRect, "fp-main", 5, t2),
                           TableRow("t-2", "sec-terrace", "2", 0, kCircle, "fp-terrace", 5, t2),
                           TableRow("t-default", "sec-default", "Default", 1, {}, "", 5, t2)})},
           {"restaurant_sections", Arr(hall_rows)}}));
  // The spaces around the id are deliberate: the hash must match the one for the plain id, so the
  // store has to trim it.
  EXPECT_EQ(repo_.MasterFloorStateSHA256(ctx_, " rest-1 ").value(), floor);

  std::vector<std::string> section_rows = hall_rows;
  // The section hash covers every mode, so it extends the hall rows with the kitchen and the
  // entrance.
  section_rows.push_back(SectionRow(sections[3], 1, 4, t2));
  section_rows.push_back(SectionRow(sections[4], 1, 4, t2));
  const std::string section_hash = HashOf(Obj({{"restaurant_sections", Arr(section_rows)}}));
  EXPECT_EQ(repo_.MasterRestaurantSectionStateSHA256(ctx_, kRestaurant).value(), section_hash);

  // Deactivated sales points stay in the hash.
  const std::string point_hash =
      HashOf(Obj({{"sales_points", Arr({PointRow(points[0], 1, 6, t2), PointRow(points[1], 1, 6, t2),
                                        PointRow(Point("sp-old", "Old", "t-2"), 0, 1, t2)})}}));
  EXPECT_EQ(repo_.MasterSalesPointStateSHA256(ctx_, kRestaurant).value(), point_hash);

  // The same packages again, in another order, with other versions and times: the same hashes.
  ASSERT_TRUE(ApplySections({sections[4], sections[3], sections[2], sections[1], sections[0]}, 7, t3));
  ASSERT_TRUE(ApplyFloor({plans[1], plans[0]}, {tables[2], tables[1], tables[0]}, 8, t3));
  ASSERT_TRUE(ApplySalesPoints({points[1], points[0]}, 9, t3));
  // The expected hash was built from rows with version 5 and time t2, while the database now holds
  // version 8 and t3. Equality therefore shows that neither the sync stamps nor the order of
  // arrival count.
  EXPECT_EQ(repo_.MasterFloorStateSHA256(ctx_, kRestaurant).value(), floor);
  EXPECT_EQ(repo_.MasterRestaurantSectionStateSHA256(ctx_, kRestaurant).value(), section_hash);
  EXPECT_EQ(repo_.MasterSalesPointStateSHA256(ctx_, kRestaurant).value(), point_hash);

  // A restaurant without rows hashes the empty projection.
  EXPECT_EQ(repo_.MasterFloorStateSHA256(ctx_, "rest-none").value(), HashOf("{}"));
}

// Two versions are at work: the section's own decides whether its content is replaced, and the
// package's cloud version decides whether the archive keeps it.
TEST_F(TopologyStoreTest, OlderSectionVersionKeepsContentButSurvivesTheArchive) {
  ASSERT_TRUE(ApplySections({Section("sec-a", "New name", "hall_section", "", false, 3)}, 1, "t1"));
  // Section version 2 is below the stored 3, so the name must not change. The cloud version still
  // has to move from 1 to 2, or the archive for package 2 would retire a section that the package
  // carries.
  ASSERT_TRUE(ApplySections({Section("sec-a", "Stale name", "hall_section", "", false, 2)}, 2, "t2"));
  auto s = repo_.GetRestaurantSection(ctx_, "sec-a");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "New name");
  EXPECT_EQ(s->Version, 3);
  EXPECT_EQ(s->CloudVersion, 2);
  EXPECT_TRUE(s->IsActive);
  // An equal version overwrites.
  ASSERT_TRUE(ApplySections({Section("sec-a", "Equal", "hall_section", "", false, 3)}, 3, "t3"));
  EXPECT_EQ(repo_.GetRestaurantSection(ctx_, "sec-a")->Name, "Equal");
}

// Covers the three outcomes for a stored layout: written, left alone when the new one is refused,
// and removed when the new record has none.
TEST_F(TopologyStoreTest, LayoutIsCheckedBeforeWritingAndClearedWhenAbsent) {
  ASSERT_TRUE(ApplySections({Section("sec-main", "Main", "hall_section")}, 1, "t1"));
  ASSERT_TRUE(ApplyFloor({}, {MakeTable("t-1", "sec-main", "1", kRect)}, 1, "t1"));
  // A 40 × 10 table at (0, 0) turned by 90 degrees leaves the canvas: nothing of the row changes.
  Table turned = MakeTable("t-1", "sec-main", "Renamed", TableLayout{"0", "0", "40", "10", "rectangle", 90});
  Status s = ApplyFloor({}, {turned}, 2, "t2");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation));
  EXPECT_EQ(s.error().message(), "invalid domain operation: rotated layout exceeds canvas");
  EXPECT_EQ(repo_.GetTable(ctx_, "t-1")->Name, "1");
  EXPECT_TRUE(repo_.GetTable(ctx_, "t-1")->Layout.has_value());
  // The record is valid without a layout; the upsert must then clear the stored columns instead of
  // keeping the old rectangle.
  ASSERT_TRUE(ApplyFloor({}, {MakeTable("t-1", "sec-main", "1")}, 3, "t3"));
  EXPECT_FALSE(repo_.GetTable(ctx_, "t-1")->Layout.has_value());
}

// Prepares one usable table, one archived table, an entrance section and a second restaurant, so
// that each refusal below has a single cause.
TEST_F(TopologyStoreTest, FloorTriggersAndConstraintsRefuseBadRows) {
  ASSERT_TRUE(
      ApplySections({Section("sec-main", "Main", "hall_section"), Section("sec-door", "Door", "entrance")}, 1, "t1"));
  ASSERT_TRUE(ApplyFloor({}, {MakeTable("t-1", "sec-main", "1"), MakeTable("t-off", "sec-main", "Off")}, 1, "t1"));
  // Gives the sales point cases a table that exists in the right restaurant but is no longer
  // active.
  ASSERT_TRUE(repo_.ArchiveTable(ctx_, "t-off", "2024-05-09T00:00:00Z"));
  // The second restaurant must be a real row; otherwise its absence could be what gets the two
  // cross-restaurant records refused.
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 'x', 'x')"));
  const MasterRecordSyncMeta meta{.CloudVersion = 1, .LastSyncedAt = "t"};
  Table other_restaurant = MakeTable("t-x", "sec-main", "X");
  other_restaurant.RestaurantID = "rest-2";
  SalesPoint foreign = Point("sp-x", "X", "t-1");
  foreign.RestaurantID = "rest-2";

  const std::string kTableText = "table must reference hall_section restaurant section";
  const std::string kPointText = "sales point must reference active table from same restaurant";
  // Holds a finished result, not a call to make later: the refusals have already happened when the
  // loop reads them.
  struct Case {
    const char* name;
    Status status;
    std::string message;  // the exact text, or empty when only the kind is checked
    // Null when the message alone is checked.
    const ErrorKind* kind;
  };
  // A braced list is evaluated from first to last, so these calls run in this order on the same
  // database and later cases see rows stored by earlier ones. No shared transaction surrounds
  // them.
  const Case cases[] = {
      {"table in an entrance", repo_.UpsertMasterTable(ctx_, MakeTable("t-e", "sec-door", "E"), meta), kTableText,
       nullptr},
      {"table in another restaurant's section", repo_.UpsertMasterTable(ctx_, other_restaurant, meta), kTableText,
       nullptr},
      {"table moved to an entrance", RawExec("UPDATE tables SET section_id = 'sec-door' WHERE id = 't-1'"), kTableText,
       nullptr},
      {"sales point on an archived table", repo_.UpsertMasterSalesPoint(ctx_, Point("sp-off", "Off", "t-off"), meta),
       kPointText, nullptr},
      {"sales point on another restaurant's table", repo_.UpsertMasterSalesPoint(ctx_, foreign, meta), kPointText,
       nullptr},
      {"second default table",
       [&] {
         // The first default table has to be accepted, or the refusal of t-d3 would say nothing
         // about there being two. EXPECT is used because the lambda returns a value.
         EXPECT_TRUE(repo_.UpsertMasterTable(ctx_, MakeTable("t-d2", "sec-main", "D2", {}, true), meta));
         return repo_.UpsertMasterTable(ctx_, MakeTable("t-d3", "sec-main", "D3", {}, true), meta);
       }(),
       "", &domainerror::kErrDuplicateResource},
      {"duplicate table name in a section", repo_.UpsertMasterTable(ctx_, MakeTable("t-dup", "sec-main", "1"), meta),
       "", &domainerror::kErrDuplicateResource},
      {"hall section with an access tag",
       [&] {
         // The kitchen in the first test carries the same tag and is accepted, so it is the
         // hall_section mode that makes this one invalid.
         RestaurantSection s = Section("sec-tag", "Tag", "hall_section");
         s.AccessTagID = "tag-hot";
         return repo_.UpsertMasterRestaurantSection(ctx_, s, meta);
       }(),
       "", &domainerror::kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    // Ends the test at the first case that was accepted, because the checks below read an error
    // that exists only on failure.
    ASSERT_FALSE(c.status) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(c.status.error().message(), c.message) << c.name;
    }
    if (c.kind) {
      EXPECT_TRUE(Is(c.status.error(), *c.kind)) << c.name << ": " << c.status.error().message();
    }
  }
  // A sales point on an active table of its restaurant, then moved to the archived one.
  ASSERT_TRUE(repo_.UpsertMasterSalesPoint(ctx_, Point("sp-1", "Bar", "t-1"), meta));
  // Written as plain SQL to reach the rule on updates as well as the one on inserts.
  auto moved = fixture_.db()->ExecContext(ctx_, "UPDATE sales_points SET default_table_id = 't-off' WHERE id = 'sp-1'");
  ASSERT_FALSE(moved.has_value());
  // Only searches for the text, because the error taken straight from the database handle may
  // carry more around it.
  EXPECT_NE(moved.error().message().find(kPointText), std::string::npos) << moved.error().message();

  // Archiving an id without a row must report that it was not found, not succeed after changing
  // nothing.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.ArchiveFloorPlan(ctx_, "fp-none", "x")), domainerror::kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.ArchiveTable(ctx_, "t-none", "x")), domainerror::kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetSalesPoint(ctx_, "sp-none")), domainerror::kErrNotFound));
}

}  // namespace norva::topology::store::repository_test
