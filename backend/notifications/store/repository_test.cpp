// The notification store's statements on a migrated database: the bump-or-insert of an occurrence,
// the id-based marks and what they do to deleted and foreign records, the list order and limit, the
// retention order and the store revision.

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/notifications/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::notifications::store::repository_test {

using namespace std::chrono_literals;
using domainerror::kErrNotFound;
using notifications::Filter;
using notifications::Record;

// For literals known to be valid: the parse result is unwrapped without a check.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// member and repository. The helpers report a failed call as a test failure and hand back an empty
// value, which lets the test run on to its other checks.
class NotificationStoreTest : public ::testing::Test {
 protected:
  // A new open record of the key on the node, seen at the time.
  static Record New(std::string id, std::string key, Time at, std::string node = "node-1") {
    // One instant fills all four times, so a test can tell later which of them a statement moved.
    // The read, acknowledged, recovered and deleted marks stay unset, which makes the record open.
    return Record{.ID = std::move(id),
                  .RestaurantID = "rest-1",
                  .NodeDeviceID = std::move(node),
                  .Key = std::move(key),
                  .Kind = "incident",
                  .Level = "warning",
                  .Scope = "print",
                  .Source = "pos",
                  .Title = "Printer",
                  .Message = "Offline",
                  .OccurrenceCount = 1,
                  .CreatedByEmployeeID = "emp-1",
                  .FirstSeenAt = at,
                  .LastSeenAt = at,
                  .CreatedAt = at,
                  .UpdatedAt = at};
  }
  Record MustUpsert(const Record& r) {
    auto stored = repo_->UpsertNotificationOccurrence(ctx_, r);
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : Record{};
  }
  std::vector<Record> MustList(Filter filter) {
    auto list = repo_->ListNotifications(ctx_, filter);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<Record>{};
  }
  std::string Revision(std::string_view node = "node-1") {
    auto rev = repo_->NotificationStoreRevision(ctx_, node);
    EXPECT_TRUE(rev) << rev.error().message();
    return rev ? *rev : "";
  }
  testkit::MigratedDb db_;
  // Must be declared after db_: members are initialised in order of declaration, and this one
  // takes its handle from db_.
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
  // A fixed start time lets the tests compare stored times as exact text.
  const Time t0_ = At("2024-05-01T10:00:00Z");
};

// Follows one key through insert, bump, recovery and reopening. The acknowledgement in between
// shows that a bump leaves the marks in place.
TEST_F(NotificationStoreTest, BumpKeepsTheOpenRecordAndRefreshesItsDescription) {
  Record first = New("n1", "printer.offline", t0_);
  first.CreatedByClientDeviceID = "pos-1";
  const Record inserted = MustUpsert(first);
  EXPECT_EQ(inserted.ID, "n1");
  EXPECT_EQ(inserted.OccurrenceCount, 1);
  EXPECT_EQ(inserted.CreatedByClientDeviceID, std::optional<std::string>("pos-1"));
  EXPECT_FALSE(inserted.AcknowledgedByEmployee.has_value());
  EXPECT_FALSE(inserted.ReadAt.has_value());
  // This also sets the read time, as nothing has read the record yet; both marks are expected at
  // one second past the start below.
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-1", "n1", "emp-1", t0_ + 1s));

  // The id n2 and the creator emp-9 must both be dropped, since the open record n1 takes the
  // occurrence and keeps its own.
  Record again = New("n2", "printer.offline", t0_ + 2s);
  again.Level = "danger";
  again.Title = "Printer still offline";
  again.CreatedByEmployeeID = "emp-9";
  const Record bumped = MustUpsert(again);
  EXPECT_EQ(bumped.ID, "n1");
  EXPECT_EQ(bumped.OccurrenceCount, 2);
  EXPECT_EQ(bumped.Level, "danger");
  EXPECT_EQ(bumped.Title, "Printer still offline");
  // The first-seen and created times stay at the insert, while the last-seen and updated times
  // follow the bump.
  EXPECT_EQ(bumped.FirstSeenAt, t0_);
  EXPECT_EQ(bumped.CreatedAt, t0_);
  EXPECT_EQ(bumped.LastSeenAt, t0_ + 2s);
  EXPECT_EQ(bumped.UpdatedAt, t0_ + 2s);
  EXPECT_EQ(bumped.CreatedByEmployeeID, std::optional<std::string>("emp-1"));
  EXPECT_EQ(bumped.AcknowledgedAt, std::optional<Time>(t0_ + 1s));
  EXPECT_EQ(bumped.ReadAt, std::optional<Time>(t0_ + 1s));

  // Another node opens its own record of the key; a recovered key opens a new one.
  EXPECT_EQ(MustUpsert(New("n3", "printer.offline", t0_ + 3s, "node-2")).ID, "n3");
  ASSERT_TRUE(repo_->RecoverNotificationOccurrence(ctx_, "node-1", "printer.offline", t0_ + 4s));
  // Must succeed and change nothing; the stored recovery time is checked below to be second 04,
  // not 05.
  ASSERT_TRUE(repo_->RecoverNotificationOccurrence(ctx_, "node-1", "printer.offline", t0_ + 5s));  // nothing open
  const Record reopened = MustUpsert(New("n4", "printer.offline", t0_ + 6s));
  EXPECT_EQ(reopened.ID, "n4");
  EXPECT_EQ(reopened.OccurrenceCount, 1);
  // The acknowledgement made before the recovery keeps its own time, second 01, and is not
  // replaced by the recovery time.
  EXPECT_EQ(db_.Text("SELECT recovered_at || '|' || acknowledged_at FROM ui_notifications WHERE id = 'n1'"),
            "2024-05-01T10:00:04Z|2024-05-01T10:00:01Z");
}

TEST_F(NotificationStoreTest, MarksNeedARecordOfTheNodeAndLeaveDeletedOnesAlone) {
  MustUpsert(New("n1", "k1", t0_));
  MustUpsert(New("n2", "k2", t0_, "node-2"));

  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three closures have different types and the braced list has no common element type.
  for (auto* mark : {+[](Repository& r, const Context& c, std::string_view id) {
                       return r.MarkNotificationRead(c, "node-1", id, At("2024-05-01T11:00:00Z"));
                     },
                     +[](Repository& r, const Context& c, std::string_view id) {
                       return r.AcknowledgeNotification(c, "node-1", id, "emp-1", At("2024-05-01T11:00:00Z"));
                     },
                     +[](Repository& r, const Context& c, std::string_view id) {
                       return r.SoftDeleteNotification(c, "node-1", id, "emp-1", At("2024-05-01T11:00:00Z"));
                     }}) {
    auto missing = mark(*repo_, ctx_, "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), kErrNotFound));
    // A record of another node gives the same error as an unknown id, so the caller cannot tell
    // that it exists.
    auto foreign = mark(*repo_, ctx_, "n2");  // held by node-2
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(Is(foreign.error(), kErrNotFound));
  }
  // Still the insert time, which proves that none of the three refused marks wrote to the other
  // node's row.
  EXPECT_EQ(db_.Text("SELECT updated_at FROM ui_notifications WHERE id = 'n2'"), "2024-05-01T10:00:00Z");

  // The first read and acknowledgement stay.
  ASSERT_TRUE(repo_->MarkNotificationRead(ctx_, "node-1", "n1", t0_ + 1s));
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-1", "n1", "emp-1", t0_ + 2s));
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-1", "n1", "emp-2", t0_ + 3s));
  // The read time of second 01 outlives both acknowledgements, and the first acknowledgement
  // outlives the second. Only updated_at moves on to second 03.
  EXPECT_EQ(db_.Text("SELECT read_at || '|' || acknowledged_at || '|' || acknowledged_by_employee_id || '|' || "
                     "updated_at FROM ui_notifications WHERE id = 'n1'"),
            "2024-05-01T10:00:01Z|2024-05-01T10:00:02Z|emp-1|2024-05-01T10:00:03Z");

  // A deleted record: every mark succeeds and changes nothing.
  ASSERT_TRUE(repo_->SoftDeleteNotification(ctx_, "node-1", "n1", "emp-2", t0_ + 4s));
  // The later time and the new employee emp-3 would show up in the row if one of these calls wrote
  // anything.
  ASSERT_TRUE(repo_->MarkNotificationRead(ctx_, "node-1", "n1", t0_ + 5s));
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-1", "n1", "emp-3", t0_ + 5s));
  ASSERT_TRUE(repo_->SoftDeleteNotification(ctx_, "node-1", "n1", "emp-3", t0_ + 5s));
  EXPECT_EQ(db_.Text("SELECT deleted_at || '|' || deleted_by_employee_id || '|' || updated_at FROM ui_notifications "
                     "WHERE id = 'n1'"),
            "2024-05-01T10:00:04Z|emp-2|2024-05-01T10:00:04Z");
  EXPECT_TRUE(MustList({.NodeDeviceID = "node-1"}).empty());
  const auto with_deleted = MustList({.NodeDeviceID = "node-1", .IncludeDeleted = true});
  ASSERT_EQ(with_deleted.size(), 1u);
  EXPECT_EQ(with_deleted[0].DeletedAt, std::optional<Time>(t0_ + 4s));
  EXPECT_EQ(with_deleted[0].DeletedByEmployeeID, std::optional<std::string>("emp-2"));
}

// The three records cover the cases: n1 is acknowledged on the node, n2 is not acknowledged, and
// n3 is acknowledged but on the other node. Only n1 may go.
TEST_F(NotificationStoreTest, ClearAcknowledgedDeletesOnlyTheNodesAcknowledgedRecords) {
  MustUpsert(New("n1", "k1", t0_));
  MustUpsert(New("n2", "k2", t0_));
  MustUpsert(New("n3", "k3", t0_, "node-2"));
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-1", "n1", "emp-1", t0_ + 1s));
  ASSERT_TRUE(repo_->AcknowledgeNotification(ctx_, "node-2", "n3", "emp-1", t0_ + 1s));
  auto cleared = repo_->SoftDeleteAcknowledgedNotifications(ctx_, "node-1", "emp-2", t0_ + 2s);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(*cleared, 1);
  const auto left = MustList({.NodeDeviceID = "node-1"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "n2");
  EXPECT_EQ(MustList({.NodeDeviceID = "node-2"}).size(), 1u);
  // The cleared record no longer matches, so a repeat finds nothing.
  auto again = repo_->SoftDeleteAcknowledgedNotifications(ctx_, "node-1", "emp-2", t0_ + 3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(NotificationStoreTest, ListIsNewestFirstAndAtMost200) {
  // Ids start at 1000 so that all have four digits and sort as text in the same order as their
  // numbers.
  for (int i = 0; i < 205; ++i) {
    // Pairs of rows share a last-seen time, so the id decides between them.
    MustUpsert(New("n" + std::to_string(1000 + i), "k" + std::to_string(i), t0_ + std::chrono::seconds(i / 2)));
  }
  // Values outside 1 to 200 fall back to 200, although 205 rows are stored.
  for (std::int64_t limit : {0, -1, 201, 500}) {
    EXPECT_EQ(MustList({.NodeDeviceID = "node-1", .Limit = limit}).size(), 200u) << limit;
  }
  const auto three = MustList({.NodeDeviceID = "node-1", .Limit = 3});
  ASSERT_EQ(three.size(), 3u);
  // Row 204 is alone at second 102. Rows 203 and 202 share second 101, so the higher id comes
  // first.
  EXPECT_EQ(three[0].ID, "n1204");
  EXPECT_EQ(three[1].ID, "n1203");
  EXPECT_EQ(three[2].ID, "n1202");
  EXPECT_TRUE(MustList({.NodeDeviceID = "node-2"}).empty());
}

// The node holds 203 rows: two old ones, the tied pair and 199 newer ones. Keep 0 stands for 200,
// so both the age rule and the rank rule have something to remove.
TEST_F(NotificationStoreTest, RetentionKeepsTheNewestAndDropsTheOld) {
  MustUpsert(New("n-old", "old", t0_ - 31 * 24h));
  MustUpsert(New("n-old-deleted", "old-deleted", t0_ - 40 * 24h));
  // The deletion is recent but last_seen_at stays 40 days back, and retention goes by
  // last_seen_at.
  ASSERT_TRUE(repo_->SoftDeleteNotification(ctx_, "node-1", "n-old-deleted", "emp-1", t0_));
  MustUpsert(New("b", "tie-b", t0_));
  MustUpsert(New("a", "tie-a", t0_));  // same last_seen_at, lower id: goes first
  for (int i = 0; i < 199; ++i) MustUpsert(New("n" + std::to_string(100 + i), "k" + std::to_string(i), t0_ + 1s));
  // Older than the cutoff and yet expected to survive, because it belongs to the other node.
  MustUpsert(New("other", "k", t0_ - 60 * 24h, "node-2"));

  // 30 days before t0 + 1h: both old rows go, then "a" as the 201st by (last_seen_at, id).
  auto removed = repo_->ApplyNotificationRetention(ctx_, "node-1", 0, t0_ + 1h - 720h);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  const auto kept = MustList({.NodeDeviceID = "node-1", .IncludeDeleted = true});
  EXPECT_EQ(kept.size(), 200u);
  // The 199 newer rows come first, so "b" takes the 200th and last place.
  EXPECT_EQ(kept.back().ID, "b");
  EXPECT_EQ(MustList({.NodeDeviceID = "node-2"}).size(), 1u);  // other nodes are not touched

  // This cutoff lies before every remaining row, so only the rank rule acts: 200 rows less the 2
  // kept gives 198.
  auto keep_two = repo_->ApplyNotificationRetention(ctx_, "node-1", 2, t0_ - 720h);
  ASSERT_TRUE(keep_two);
  EXPECT_EQ(*keep_two, 198);
}

TEST_F(NotificationStoreTest, RevisionCountsEveryRowAndTheLatestUpdate) {
  EXPECT_EQ(Revision(), "0|");
  MustUpsert(New("n1", "k1", t0_));
  MustUpsert(New("n2", "k2", t0_ + 1s));
  EXPECT_EQ(Revision(), "2|2024-05-01T10:00:01Z");
  // A soft deletion leaves the count at 2 and shows only in the latest update time, here with a
  // fraction of a second.
  ASSERT_TRUE(repo_->SoftDeleteNotification(ctx_, "node-1", "n1", "emp-1", t0_ + 2500ms));
  EXPECT_EQ(Revision(), "2|2024-05-01T10:00:02.5Z");
  EXPECT_EQ(Revision("node-2"), "0|");
}

TEST_F(NotificationStoreTest, TimesThatDoNotParseReadAsTheZeroTime) {
  MustUpsert(New("n1", "k1", t0_));
  // Written past the repository, which formats times itself and so would not store such text.
  // Without a WHERE clause it reaches the only row there is.
  ASSERT_TRUE(db_.db()->ExecContext(ctx_, "UPDATE ui_notifications SET first_seen_at = 'garbage', read_at = 'x'"));
  const auto list = MustList({.NodeDeviceID = "node-1"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].FirstSeenAt, Time{});
  // A present but zero time, unlike the acknowledged time below, which is NULL in the row and
  // stays empty.
  EXPECT_EQ(list[0].ReadAt, std::optional<Time>(Time{}));
  EXPECT_FALSE(list[0].AcknowledgedAt.has_value());
}

}  // namespace norva::notifications::store::repository_test
