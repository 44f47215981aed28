// The operator reads of delivery sync diagnostics: the delivery service's scope check over the
// reader, and the reader's latest entry, pages and cursors on a migrated database.

#include "backend/delivery/store/sync_diagnostic_repository.h"

#include <gtest/gtest.h>

#include "backend/delivery/app/service.h"
#include "backend/delivery/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::delivery::store::sync_diagnostic_reader_test {

using namespace domainerror;

// The fixed clock stands at this time, one hour after the received_at that Row stores by default.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// Turns a result into a short text that a table of cases can compare: ok, the text of the first
// matching kind, or the message of an unexpected error, which then shows in the failed comparison.
std::string Outcome(const auto& r) {
  if (r.has_value()) return "ok";
  for (const ErrorKind* k : {&kErrForbidden, &kErrNotFound, &kErrInvalidDomainOperation}) {
    if (Is(r.error(), *k)) return std::string(k->text());
  }
  return "other: " + r.error().message();
}

// Joins the delivery service to real stores on a migrated database, with a fixed clock and a test
// operator's session. The reader is attached in SetUp and not on construction, so a test can build
// a second service that has none.
class SyncDiagnosticReadTest : public ::testing::Test {
 protected:
  // Every test starts with the operator allowed to manage; a test that takes the permission away
  // has to grant it again before its next reads.
  void SetUp() override {
    db_.SeedPairedSite();
    db_.Grant({app::kPermissionManage});
    service_->WithSyncDiagnosticReader(reader_);
  }
  // One stored diagnostic of the order of rest-1.
  void Row(const std::string& order, std::int64_t version, std::int64_t fact, std::int64_t event,
           std::int64_t generation = 1, const std::string& node = "node-1", const char* reason = nullptr,
           const std::string& received = "2024-05-01T09:00:00Z", const std::string& restaurant = "rest-1") {
    // The values follow the columns, generation before version, while the helper's own parameters
    // take the version first and the generation after the sequences. Tenant, server and
    // integration are fixed as t, s and i, which the handmade cursors below must repeat. A null
    // reason is stored as NULL.
    db_.Exec(
        "INSERT INTO delivery_sync_diagnostics (tenant_id, server_id, integration_id, restaurant_id, "
        "delivery_order_id, target_node_id, assignment_generation, source_order_version, latest_fact_sequence, "
        "latest_event_sequence, sync_state, sync_fact_id, stage, reason_code, diagnostic_hash, diagnostic_json, "
        "received_at) VALUES ('t', 's', 'i', ?, ?, ?, ?, ?, ?, ?, 'synced', 'f', 'confirmed', ?, ?, '{}', ?)",
        {restaurant, order, node, generation, version, fact, event,
         reason ? sqldb::Arg(std::string(reason)) : sqldb::Arg(nullptr), std::string(64, 'a'), received});
  }
  // Takes no restaurant: the service works it out from the operator, which here gives rest-1.
  Result<SyncDiagnosticPage> List(const std::string& order, int limit, const std::string& cursor = "") {
    return service_->ListSyncDiagnosticsAsOperator(ctx_, order, limit, cursor, testkit::SiteTestOperator());
  }
  // Encodes handmade cursor contents as base64 with - and _ in place of + and /, and without
  // padding. Tests can so pass contents that no page would issue, such as a version of zero.
  static std::string Cursor(const std::string& json) {
    std::string text = cryptotext::Base64Encode(json);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  }

  // The order of these members matters. The stores, the transaction manager and the reader take
  // the handle of db_, repo_ takes store_, and service_ takes repo_ and clock_.
  testkit::MigratedDb db_;
  std::shared_ptr<store::Repository> store_ = store::NewRepository(db_.db());
  std::shared_ptr<posstore::Repository> repo_ =
      testkit::NewSiteTestRepository(db_.db(), posstore::WithDeliveryRepository(store_));
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<app::Service> service_ = app::NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::UUIDGenerator>(), clock_},
      app::ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_)});
  std::shared_ptr<SyncDiagnosticRepository> reader_ = std::make_shared<SyncDiagnosticRepository>(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(SyncDiagnosticReadTest, TheScopeIsAnEdgeOperatorsRestaurant) {
  Row("do-1", 1, 1, 1);
  shared::CommandMeta cloud = testkit::SiteTestOperator();
  // The permission granted in SetUp still stands here, so the refusal is not for want of it.
  cloud.Origin = shared::kOriginCloudSync;
  cloud.SessionID.clear();  // refused before the session is looked at
  auto refused = service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", cloud);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "forbidden");
  shared::CommandMeta no_permission = testkit::SiteTestOperator();
  // Granting an empty set replaces the earlier grant, so an operator who is otherwise in order is
  // refused. The permission is restored right after for the checks that follow.
  db_.Grant({});
  EXPECT_EQ(Outcome(service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", no_permission)), "forbidden");
  db_.Grant({app::kPermissionManage});
  // An id of spaces only is an invalid request and not a missing order, whereas spaces around a
  // real id are trimmed, so the next read finds do-1.
  auto blank = service_->GetSyncDiagnosticAsOperator(ctx_, "  ", testkit::SiteTestOperator());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation");
  auto got = service_->GetSyncDiagnosticAsOperator(ctx_, " do-1 ", testkit::SiteTestOperator());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DeliveryOrderID, "do-1");
  // Another restaurant's diagnostics of the same order id stay out of sight.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // The row does exist, but under rest-2. The operator of rest-1 gets the same answer as for an
  // unknown order, and so learns nothing of it.
  Row("do-2", 1, 1, 1, 1, "node-1", nullptr, "2024-05-01T09:00:00Z", "rest-2");
  EXPECT_EQ(Outcome(service_->GetSyncDiagnosticAsOperator(ctx_, "do-2", testkit::SiteTestOperator())), "not found");

  // Built like service_ but without the call to WithSyncDiagnosticReader; the read must then end
  // in a plain error.
  auto bare = app::NewService({repo_, std::make_shared<sqlite::TxManager>(db_.db()),
                               std::make_shared<idgen::UUIDGenerator>(), clock_},
                              app::ServiceSettings{.Sessions = testkit::SiteTestSessions(clock_)});
  auto unattached = bare->ListSyncDiagnosticsAsOperator(ctx_, "do-1", 10, "", testkit::SiteTestOperator());
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error().message(), "delivery sync diagnostic reader is not configured");
}

TEST_F(SyncDiagnosticReadTest, TheLatestDiagnosticAndItsJSON) {
  EXPECT_EQ(Outcome(service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", testkit::SiteTestOperator())), "not found");
  // Version 1 with sequences of 9 has to lose to version 2 with sequences of 1, as the version is
  // compared first. The two rows of version 2 tie on their sequences, so generation 2 wins before
  // the half second between their times is considered.
  Row("do-1", 1, 9, 9);
  Row("do-1", 2, 1, 1, 1, "node-1", "SOMETHING_NEW", "2024-05-01T09:00:00Z");
  Row("do-1", 2, 1, 1, 2, "node-1", "PROVIDER_REJECTED", "2024-05-01T09:00:00.5Z");
  auto got = service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", testkit::SiteTestOperator());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SourceOrderVersion, 2);
  EXPECT_EQ(got->AssignmentGeneration, 2);
  EXPECT_EQ(got->ReasonCode, "PROVIDER_REJECTED");
  // With the winner gone, generation 1 of version 2 becomes the latest, and its stored code is one
  // the app does not know.
  db_.Exec("DELETE FROM delivery_sync_diagnostics WHERE reason_code = 'PROVIDER_REJECTED'");
  got = service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", testkit::SiteTestOperator());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ReasonCode, "SYNC_REASON_UNAVAILABLE");  // an unknown stored code is masked
  // Optional fields without a value are left out of the JSON altogether instead of appearing as
  // null, and a time on a whole second prints without a fraction.
  const std::string text = json::EncodeText(*got);
  EXPECT_NE(text.find(R"("received_at":"2024-05-01T09:00:00Z")"), std::string::npos) << text;
  EXPECT_EQ(text.find("acknowledged_at"), std::string::npos) << text;
  EXPECT_EQ(text.find("source_event_id"), std::string::npos) << text;
  db_.Exec("UPDATE delivery_sync_diagnostics SET reason_code = NULL");
  EXPECT_EQ(json::EncodeText(*service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", testkit::SiteTestOperator()))
                .find("reason_code"),
            std::string::npos);
  // A time that cannot be parsed must fail the read. Searching backwards from position 0 matches
  // only at the very start, so this checks the prefix and leaves the parser's own wording open.
  db_.Exec("UPDATE delivery_sync_diagnostics SET received_at = 'yesterday'");
  auto broken = service_->GetSyncDiagnosticAsOperator(ctx_, "do-1", testkit::SiteTestOperator());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("parse delivery sync diagnostic received_at: ", 0), 0u)
      << broken.error().message();
}

TEST_F(SyncDiagnosticReadTest, PagesHaveOneEntryPerVersion) {
  // Four rows make three entries, so a limit of 2 gives versions 3 and 2, then version 1 alone.
  Row("do-1", 1, 1, 1);
  Row("do-1", 2, 1, 1);
  Row("do-1", 2, 3, 4);  // the same version again: listed once, as this row
  Row("do-1", 3, 1, 1);
  auto first = List("do-1", 2);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Items.size(), 2u);
  EXPECT_EQ(first->Items[0].SourceOrderVersion, 3);
  EXPECT_EQ(first->Items[1].SourceOrderVersion, 2);
  // Fact sequence 3 shows that the row with the higher sequences stands for version 2, not the one
  // stored first.
  EXPECT_EQ(first->Items[1].LatestFactSequence, 3);
  ASSERT_FALSE(first->NextCursor.empty());
  auto second = List("do-1", 2, first->NextCursor);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].SourceOrderVersion, 1);
  // The second page has fewer entries than its limit, so it is the last one and carries an empty
  // cursor.
  EXPECT_EQ(second->NextCursor, "");
  EXPECT_NE(json::EncodeText(*second).find(R"("next_cursor":"")"), std::string::npos);

  // Two entries and a limit of 1 are what it takes to get a cursor issued for do-9. It is well
  // formed, so its refusal for do-1 comes from the order it names.
  Row("do-9", 1, 1, 1);
  Row("do-9", 2, 1, 1);
  const std::string of_other_order = List("do-9", 1)->NextCursor;
  ASSERT_FALSE(of_other_order.empty());
  // Each handmade object departs from a good cursor in a single point, so its refusal can be put
  // down to that point. The last case has the same base contents plus an unknown key and is
  // accepted, which shows that the base itself is valid.
  struct Case {
    std::string name;
    std::string cursor;
    std::string want;
  } cases[] = {
      {"another order's cursor", of_other_order, "invalid domain operation"},
      {"version 2", Cursor(R"({"v":2,"r":"rest-1","o":"do-1","sv":2,"ag":1,"n":"node-1","t":"t","s":"s","i":"i"})"),
       "invalid domain operation"},
      {"a zero version", Cursor(R"({"v":1,"r":"rest-1","o":"do-1","sv":0,"ag":1,"n":"node-1","t":"t","s":"s","i":"i"})"),
       "invalid domain operation"},
      {"an empty node", Cursor(R"({"v":1,"r":"rest-1","o":"do-1","sv":2,"ag":1,"n":"","t":"t","s":"s","i":"i"})"),
       "invalid domain operation"},
      {"padding", Cursor(R"({"v":1,"r":"rest-1","o":"do-1","sv":2,"ag":1,"n":"node-1","t":"t","s":"s","i":"i"})") + "=",
       "invalid domain operation"},
      {"standard alphabet", "a+b/", "invalid domain operation"},
      {"not JSON", Cursor("[1]"), "invalid domain operation"},
      {"too long", std::string(16385, 'A'), "invalid domain operation"},
      {"an extra key is ignored",
       Cursor(R"({"v":1,"r":"rest-1","o":"do-1","sv":2,"ag":1,"n":"node-1","t":"t","s":"s","i":"i","x":true})"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(List("do-1", 2, c.cursor)), c.want) << c.name;
  // Past the last entry: an empty page, not "not found".
  auto after = List("do-1", 2, Cursor(R"({"v":1,"r":"rest-1","o":"do-1","sv":1,"ag":1,"n":"node-1","t":"t","s":"s","i":"i"})"));
  // The cursor equals the key of the version 1 entry, and the comparison is strict, so that entry
  // is not repeated and nothing remains after it.
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Items.empty());
  EXPECT_EQ(json::EncodeText(*after), R"({"items":[],"next_cursor":""})");
  // An order without rows is not found on its first page, yet gives an empty page once a valid
  // cursor is passed, since the reader then takes the lack of rows for the end of a list.
  EXPECT_EQ(Outcome(List("do-none", 2)), "not found");
  EXPECT_EQ(Outcome(List("do-none", 2, Cursor(R"({"v":1,"r":"rest-1","o":"do-none","sv":1,"ag":1,"n":"n","t":"t","s":"s","i":"i"})"))),
            "ok");
  // The store itself refuses a limit out of range; the service never hands one on.
  EXPECT_EQ(Outcome(reader_->ListSyncDiagnostics(ctx_, "rest-1", "do-1", 201, "")), "invalid domain operation");
}

TEST_F(SyncDiagnosticReadTest, LimitsOutsideTheRangeGiveFiftyEntries) {
  // Sixty entries are more than the fifty of a default page, so a cursor must follow it, and fewer
  // than the largest limit of 200, so one page can hold them all.
  for (int v = 1; v <= 60; ++v) Row("do-1", v, 1, 1);
  // These lie just outside the range of 1 to 200, apart from -1, which stands for negative limits.
  // The service swaps them for 50, where the reader itself would refuse.
  for (int limit : {0, -1, 201}) {
    auto page = List("do-1", limit);
    ASSERT_TRUE(page) << limit;
    EXPECT_EQ(page->Items.size(), 50u) << limit;
    EXPECT_FALSE(page->NextCursor.empty()) << limit;
  }
  EXPECT_EQ(List("do-1", 200)->Items.size(), 60u);
}

}  // namespace norva::delivery::store::sync_diagnostic_reader_test
