// The topology service's operator listings on a migrated database: what each answers for the
// operator's restaurant, and how it refuses everything else.

#include "backend/topology/app/service.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/log_capture.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::topology::app::service_test {

using namespace testkit;
using namespace domainerror;

// Two floor plans of rest-1 with their hall sections, the default hall section, an inactive one, a
// kitchen workshop and an entrance; and a second restaurant with a plan of its own.
constexpr char kFloorSQL[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO floor_plans (id, restaurant_id, name, active, created_at, updated_at) VALUES "
    "('fp-t', 'rest-1', 'Terrace', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-m', 'rest-1', 'Main hall', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('fp-x', 'rest-2', 'Elsewhere', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, floor_plan_id, is_default, is_active, "
    "created_at, updated_at) VALUES "
    "('sec-def', 'rest-1', 'Default', 'hall_section', NULL, 1, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-win', 'rest-1', 'Window', 'hall_section', 'fp-m', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-bar', 'rest-1', 'Bar', 'hall_section', 'fp-m', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-ter', 'rest-1', 'Deck', 'hall_section', 'fp-t', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-off', 'rest-1', 'Closed', 'hall_section', 'fp-m', 0, 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-kit', 'rest-1', 'Grill', 'kitchen_workshop', NULL, 0, 1, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z'),"
    "('sec-ent', 'rest-1', 'Gate', 'entrance', NULL, 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('sec-x', 'rest-2', 'Hall', 'hall_section', 'fp-x', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) VALUES "
    "('t-w2', 'rest-1', 'sec-win', 'W2', 2, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('t-b1', 'rest-1', 'sec-bar', 'B1', 2, 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('t-d1', 'rest-1', 'sec-ter', 'D1', 4, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('t-z', 'rest-1', 'sec-def', 'Z', 0, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
    "('t-x', 'rest-2', 'sec-x', 'X', 2, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

// Reduces rows to their ids in the order received, so one comparison checks both which rows came
// back and how they are sorted.
template <class T>
std::vector<std::string> IDs(const std::vector<T>& rows) {
  std::vector<std::string> ids;
  for (const T& row : rows) ids.push_back(row.ID);
  return ids;
}

// GoogleTest builds a new fixture object for each test, so rows deleted or rights changed in one
// test do not reach another through these members.
class TopologyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedPairedSite();
    // Runs after SeedPairedSite because its rows refer to rest-1, which kFloorSQL does not insert.
    // The wrapper ends SetUp when a statement fails fatally; a bare call would carry on with half
    // the data.
    ASSERT_NO_FATAL_FAILURE(db_.Exec(kFloorSQL));
    // The listings need this right. The refusal test later grants a different one and relies on
    // this one being gone.
    ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.floor.view"}));
  }

  // Returns a new value on each call, so a test can alter its command without affecting the next
  // one.
  static shared::CommandMeta Operator() { return testkit::SiteTestOperator(); }

  // Declaration order matters: the repository is built from db_ and the service from repo_, and
  // members are initialised in the order they are declared.
  MigratedDb db_;
  // The topology store works on the same database as the fixture's seeds, so sorting and plan
  // filtering are tested through its queries and not through a stub.
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())));
  Service service_{{.Repo = repo_}, testkit::SiteTestSessions(std::make_shared<clock::SystemClock>())};
  Context ctx_ = Context::Background();
};

TEST_F(TopologyServiceTest, FloorPlansAndTablesOfTheOperatorsRestaurant) {
  testkit::LogCapture log;
  // The blanks around the id show that the restaurant check and the listing both trim it.
  auto plans = service_.ListFloorPlansAsOperator(ctx_, " rest-1 ", Operator());
  ASSERT_TRUE(plans) << plans.error().message();
  // Terrace is inserted before Main hall, so this order cannot come from insertion. fp-x belongs
  // to rest-2 and must not appear.
  EXPECT_EQ(IDs(*plans), (std::vector<std::string>{"fp-m", "fp-t"}));  // by name
  auto requested = log.One("floor_plans list requested");
  EXPECT_EQ(requested["operation"], "edge.floor");
  EXPECT_EQ(requested["action"], "floor_plan.list");
  // The log masks the id as it was sent, so the expected value is made from the padded text.
  EXPECT_EQ(requested["restaurant_id"], logging::MaskID(" rest-1 "));
  EXPECT_EQ(log.One("floor_plans list completed")["floor_plan_count"], 2);

  // All tables of the restaurant, active or not: those of sections without a plan first, then by
  // plan and name; with a plan only that plan's tables.
  auto all = service_.ListTablesAsOperator(ctx_, "rest-1", "", Operator());
  ASSERT_TRUE(all) << all.error().message();
  // Traced through the seed: t-z sits in the default section, which has no plan; B1 and W2 follow
  // from fp-m, then D1 from fp-t. t-b1 is the inactive table.
  EXPECT_EQ(IDs(*all), (std::vector<std::string>{"t-z", "t-b1", "t-w2", "t-d1"}));
  // The section's NULL plan comes back as an empty string.
  EXPECT_EQ((*all)[0].FloorPlanID, "");
  EXPECT_EQ((*all)[1].FloorPlanID, "fp-m");
  // The plan id is padded as well, and ListTables trims it before the query.
  auto main_hall = service_.ListTablesAsOperator(ctx_, "rest-1", " fp-m ", Operator());
  ASSERT_TRUE(main_hall) << main_hall.error().message();
  EXPECT_EQ(IDs(*main_hall), (std::vector<std::string>{"t-b1", "t-w2"}));
  // Two table listings have completed by now with 4 and 2 rows, so the last entry is the one for
  // the main hall.
  EXPECT_EQ(log.WithMessage("tables list completed").back()["table_count"], 2);

  // A restaurant without plans lists nothing; the list is empty, not an error.
  ASSERT_NO_FATAL_FAILURE(db_.Exec("DELETE FROM tables; DELETE FROM restaurant_sections; DELETE FROM floor_plans"));
  // Only floor data was deleted; the restaurant, employee and session remain, so the operator
  // check still passes and the empty list comes from the query.
  auto none = service_.ListFloorPlansAsOperator(ctx_, "rest-1", Operator());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(TopologyServiceTest, ListingsRefuseOtherRestaurantsAndMissingRights) {
  // One refusal: the restaurant asked for, an optional change to the valid operator command, and
  // the error kind with its full message.
  struct Case {
    std::string name;
    std::string restaurant;
    std::function<void(shared::CommandMeta&)> change;
    const ErrorKind* kind;
    std::string text;
  };
  // The first three cases vary the restaurant under a valid command; the last three keep rest-1
  // and spoil the command. rest-2 exists and rest-9 does not, yet both expect the same answer.
  const Case cases[] = {
      {"other restaurant", "rest-2", nullptr, &kErrForbidden, "forbidden"},
      {"unknown restaurant", "rest-9", nullptr, &kErrForbidden, "forbidden"},
      {"blank restaurant", "  ", nullptr, &kErrInvalidDomainOperation,
       "invalid domain operation: restaurant_id is required"},
      {"no session id", "rest-1", [](shared::CommandMeta& m) { m.SessionID.clear(); }, &kErrInvalidDomainOperation,
       "invalid domain operation: client_device_id, actor_employee_id and session_id are required for operator flow"},
      {"system origin", "rest-1", [](shared::CommandMeta& m) { m.Origin = "cloud_sync"; },
       &kErrInvalidDomainOperation, "invalid domain operation: operator session is required"},
      {"other client device", "rest-1", [](shared::CommandMeta& m) { m.ClientDeviceID = "pos-2"; }, &kErrForbidden,
       "forbidden: session context does not match command actor/device"},
  };
  for (const Case& c : cases) {
    shared::CommandMeta meta = Operator();
    // A nullptr entry makes an empty std::function, and calling that would throw, so cases without
    // a change skip it.
    if (c.change) c.change(meta);
    // Created anew for each case, so the counts of exactly one entry below are not raised by
    // earlier cases.
    testkit::LogCapture log;
    auto plans = service_.ListFloorPlansAsOperator(ctx_, c.restaurant, meta);
    ASSERT_FALSE(plans) << c.name;
    // Kind and message are checked apart, as callers may branch on the kind while the text is what
    // gets shown.
    EXPECT_TRUE(Is(plans.error(), *c.kind)) << c.name;
    EXPECT_EQ(plans.error().message(), c.text) << c.name;
    // fp-x is a plan of rest-2. The text must match the floor plan refusal, which shows that the
    // plan id plays no part in it.
    auto tables = service_.ListTablesAsOperator(ctx_, c.restaurant, "fp-x", meta);
    ASSERT_FALSE(tables) << c.name;
    EXPECT_EQ(tables.error().message(), c.text) << c.name;
    // The blank case is kept apart for two reasons: the audited listings log it as completed and
    // not as denied, and the section listing would answer it with forbidden instead of the text
    // expected here.
    if (c.name != "blank restaurant") {
      EXPECT_EQ(log.WithMessage("floor_plans list denied").size(), 1u) << c.name;
      EXPECT_EQ(log.WithMessage("tables list denied").size(), 1u) << c.name;
      // This listing writes no audit entries, so only its error is compared.
      auto sections = service_.ListFloorSectionsAsOperator(ctx_, c.restaurant, meta);
      ASSERT_FALSE(sections) << c.name;
      EXPECT_EQ(sections.error().message(), c.text) << c.name;
    } else {
      // A blank id passes the operator check and is refused by the listing, logged as its outcome.
      EXPECT_EQ(log.WithMessage("floor_plans list completed").size(), 1u);
    }
  }

  // Without the permission (the role keeps its other rights) every listing is refused.
  ASSERT_NO_FATAL_FAILURE(db_.Grant({"pos.catalog.view"}));
  testkit::LogCapture log;
  // The listings return different result types; RefusalOf brings their errors to one type, which
  // the braced list needs. The restaurant is the operator's own, so the missing permission is the
  // only ground for refusal.
  for (auto r : {testkit::RefusalOf(service_.ListFloorPlansAsOperator(ctx_, "rest-1", Operator())),
                 testkit::RefusalOf(service_.ListTablesAsOperator(ctx_, "rest-1", "", Operator())),
                 testkit::RefusalOf(service_.ListFloorSectionsAsOperator(ctx_, "rest-1", Operator()))}) {
    EXPECT_EQ(r.message(), "forbidden: permission pos.floor.view is required");
  }
  EXPECT_EQ(log.One("floor_plans list denied")["error_code"], "PERMISSION_DENIED");
}

TEST_F(TopologyServiceTest, FloorSectionsAreTheActiveHallSectionsBesidesTheDefault) {
  auto sections = service_.ListFloorSectionsAsOperator(ctx_, " rest-1", Operator());
  ASSERT_TRUE(sections) << sections.error().message();
  // Bar, Deck, Window. Left out are sec-def as the default, sec-off as inactive, sec-kit and
  // sec-ent for their mode, and sec-x for its restaurant.
  EXPECT_EQ(IDs(*sections), (std::vector<std::string>{"sec-bar", "sec-ter", "sec-win"}));  // by name

  // The default section stays active on purpose of the check below: an empty result then proves
  // that it is excluded for being the default, not for being inactive.
  ASSERT_NO_FATAL_FAILURE(
      db_.Exec("UPDATE restaurant_sections SET is_active = 0 WHERE restaurant_id = 'rest-1' AND is_default = 0"));
  auto none = service_.ListFloorSectionsAsOperator(ctx_, "rest-1", Operator());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

}  // namespace norva::topology::app::service_test
