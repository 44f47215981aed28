// The ticket store on a migrated database: units written and read back by each key, the per-check
// order, the two status transitions that start only from "active", the cash-session sequence and the
// normalised refusals of the table.

#include "backend/ticket/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/migrated_db.h"

namespace norva::ticket::store::repository_test {

using namespace testsite;

// Gives each test its own migrated database with a seeded site, and a store on top of it. Tests
// write through the store and check with plain SQL, or the other way round, so a mistake shared by
// a write and its read does not hide.
class TicketStoreTest : public ::testing::Test {
 protected:
  // An ASSERT inside a helper returns only from that helper; the wrapper ends SetUp as well, so no
  // test body runs on a half-seeded database.
  void SetUp() override {
    db_.SeedPairedSite();
    ASSERT_NO_FATAL_FAILURE(db_.Exec(SiteSQL()));
    // A line takes at most one unit, so a test with three units needs three lines.
    for (const char* line : {"l-1", "l-2", "l-3"}) {
      ASSERT_NO_FATAL_FAILURE(db_.Exec(PassLineSQL(line, "2024-05-01T09:31:00Z")));
    }
  }

  // A unit the table accepts as it stands, so a test can spoil one field and know what was
  // refused. Status is left empty on purpose of the read-back test, which expects "active" from
  // the store.
  static TicketUnit Unit(const std::string& id, const std::string& line, std::int64_t sequence) {
    TicketUnit u;
    u.ID = id;
    u.TicketNumber = id;
    u.RestaurantID = "rest-1";
    u.DeviceID = "node-1";
    u.CashSessionID = "cs-1";
    u.ShiftID = "sh-1";
    u.CheckID = "chk-1";
    u.OrderID = "o-1";
    u.OrderLineID = line;
    u.CatalogItemID = "ci-pass";
    u.MenuItemID = "mi-pass";
    u.Name = "Pass";
    u.SaleDateLocal = "2024-05-01";
    u.Timezone = "Europe/Moscow";
    u.ValidityMode = "cash_session";
    u.CashShiftSequence = sequence;
    u.QRPayload = "NVT1:" + id;
    u.PrintStatus = "pending";
    u.Snapshot.Text = R"({"document_type":"ticket","ticket_id":")" + id + R"("})";
    u.CreatedAt = *ParseRFC3339("2024-05-01T10:00:00.5Z");
    u.UpdatedAt = u.CreatedAt;
    return u;
  }

  // Must stay declared before store_, whose initialiser calls db_.db(); members are built in the
  // order of declaration.
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> store_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(TicketStoreTest, AUnitReadsBackByEachKeyWithItsDefaults) {
  TicketUnit u = Unit("t-1", "l-1", 1);
  // A blank date counts as none: three spaces are stored as NULL and read back as the empty
  // string.
  u.ValidityDateLocal = "   ";
  ASSERT_TRUE(store_->CreateTicketUnit(ctx_, u));
  EXPECT_EQ(db_.NullableText("SELECT validity_date_local FROM ticket_units WHERE id = 't-1'"), "<null>");
  // The half second survives as ".5", neither cut off nor padded with zeros.
  EXPECT_EQ(db_.Text("SELECT created_at FROM ticket_units WHERE id = 't-1'"), "2024-05-01T10:00:00.5Z");

  for (auto read : {store_->GetTicketUnit(ctx_, "t-1"), store_->GetTicketUnitByOrderLine(ctx_, "l-1"),
                    store_->GetTicketUnitByTicketNumber(ctx_, "t-1")}) {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->Status, "active");
    EXPECT_EQ(read->ValidityDateLocal, "");
    EXPECT_EQ(read->ValidityMode, "cash_session");
    EXPECT_EQ(read->Snapshot.Text, u.Snapshot.Text);
    EXPECT_EQ(read->CreatedAt, u.CreatedAt);
    EXPECT_EQ(read->QRPayload, "NVT1:t-1");
  }
  // Exact matches only: no trimming, no case folding, no prefix.
  for (auto missing : {store_->GetTicketUnit(ctx_, "t-9"), store_->GetTicketUnitByOrderLine(ctx_, "l-2"),
                       store_->GetTicketUnitByTicketNumber(ctx_, " t-1"),
                       store_->GetTicketUnitByTicketNumber(ctx_, "NVT1:t-1")}) {
    // A single unit that is not there is an error of its own kind, not an empty unit.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), domainerror::kErrNotFound)) << missing.error().message();
  }
}

TEST_F(TicketStoreTest, TheTableRefusesAsTheSharedKinds) {
  // This unit takes line l-1 and sequence 1; the first two cases below each collide with just one
  // of them.
  ASSERT_TRUE(store_->CreateTicketUnit(ctx_, Unit("t-1", "l-1", 1)));
  struct Case {
    const char* name;
    TicketUnit unit;
    const ErrorKind* kind;
  };
  // Line l-3 and sequence 4 are free, which leaves the empty zone as the only reason to refuse.
  TicketUnit no_zone = Unit("t-4", "l-3", 4);
  no_zone.Timezone = "";
  Case cases[] = {
      {"second unit of a line", Unit("t-2", "l-1", 2), &domainerror::kErrDuplicateResource},
      {"sequence taken", Unit("t-3", "l-2", 1), &domainerror::kErrDuplicateResource},
      {"empty zone", no_zone, &domainerror::kErrInvalidDomainOperation},
      {"unknown check", [] {
         TicketUnit u = Unit("t-5", "l-3", 5);
         u.CheckID = "chk-9";
         return u;
       }(), &domainerror::kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    Status s = store_->CreateTicketUnit(ctx_, c.unit);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << c.name << ": " << s.error().message();
  }
  // Only t-1 remains: a refused unit leaves no row, which is also why two cases can share line
  // l-3.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ticket_units"), 1);
}

TEST_F(TicketStoreTest, ACheckListsBySequenceThenIDAndNoneIsEmpty) {
  // Sequences 2, 3 and 1 put t-c first, although it is inserted last and its ID sorts last.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(UnitSQL("t-b", "l-1", 2) + UnitSQL("t-a", "l-2", 3) + UnitSQL("t-c", "l-3", 1)));
  auto units = store_->ListTicketUnitsByCheck(ctx_, "chk-1");
  ASSERT_TRUE(units) << units.error().message();
  std::vector<std::string> ids;
  for (const TicketUnit& u : *units) ids.push_back(u.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t-c", "t-b", "t-a"}));
  // An unknown check gives a successful empty list, unlike the single reads, which report not
  // found.
  auto none = store_->ListTicketUnitsByCheck(ctx_, "chk-9");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(TicketStoreTest, MarkingUsedAndVoidingStartOnlyFromActive) {
  ASSERT_NO_FATAL_FAILURE(db_.Exec(UnitSQL("t-1", "l-1", 1) + UnitSQL("t-2", "l-2", 2) + UnitSQL("t-3", "l-3", 3)));
  const Time at = *ParseRFC3339("2024-05-01T11:00:00Z");
  ASSERT_TRUE(store_->MarkTicketUnitUsed(ctx_, "t-1", at));
  EXPECT_EQ(db_.Text("SELECT status || ' ' || updated_at FROM ticket_units WHERE id = 't-1'"),
            "used 2024-05-01T11:00:00Z");

  // The later minute shows which rows this call wrote: t-2 and t-3 move to 11:01, while the used
  // t-1 keeps both its status and 11:00.
  ASSERT_TRUE(store_->VoidTicketUnitsByCheck(ctx_, "chk-1", at + std::chrono::minutes(1)));
  EXPECT_EQ(db_.Text("SELECT group_concat(id || ':' || status || ':' || updated_at, ',') FROM "
                     "(SELECT * FROM ticket_units ORDER BY id)"),
            "t-1:used:2024-05-01T11:00:00Z,t-2:voided:2024-05-01T11:01:00Z,t-3:voided:2024-05-01T11:01:00Z");
  // Voiding again touches nothing and is no error.
  ASSERT_TRUE(store_->VoidTicketUnitsByCheck(ctx_, "chk-1", at + std::chrono::minutes(2)));
  // Any row written by the second voiding would carry 11:02.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM ticket_units WHERE updated_at = '2024-05-01T11:02:00Z'"), 0);

  // A used unit, a voided one and one that does not exist are refused with the same kind and
  // message, so the error alone does not tell a caller which it was.
  for (const char* id : {"t-1", "t-2", "t-9"}) {
    Status s = store_->MarkTicketUnitUsed(ctx_, id, at);
    ASSERT_FALSE(s) << id;
    EXPECT_TRUE(Is(s.error(), domainerror::kErrDomainInvariantViolation)) << id;
    EXPECT_EQ(s.error().message(), "domain invariant violation") << id;
  }
}

TEST_F(TicketStoreTest, TheNextSequenceFollowsTheSessionsLargest) {
  auto first = store_->NextTicketCashShiftSequence(ctx_, "cs-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1);
  // The larger sequence goes in first: the largest, 4, gives 5, whereas counting the rows or
  // following the last one inserted would give 3.
  ASSERT_NO_FATAL_FAILURE(db_.Exec(UnitSQL("t-1", "l-1", 4) + UnitSQL("t-2", "l-2", 2)));
  auto next = store_->NextTicketCashShiftSequence(ctx_, "cs-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);
  // Sequences are counted per cash session: cs-9 has no units and starts at 1 although cs-1 has
  // reached 4.
  auto other = store_->NextTicketCashShiftSequence(ctx_, "cs-9");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 1);
}

}  // namespace norva::ticket::store::repository_test
