/*
 * Runs the reference store against a migrated database, so the schema's triggers and checks take
 * part in the results. The fixture applies a stream inside one transaction; the tests then read
 * rows back, compare state hashes and check that a refused write leaves the earlier state in
 * place. Expected hashes are made from hand-written JSON by the same StateHash the store uses, so
 * they pin down which columns and names are hashed, not the digest itself.
 */
#include "backend/reference/store/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::reference::store::repository_test {

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// A hash failure is recorded against the running test and yields an empty string, so the caller's
// comparison still runs.
std::string HashOf(std::string_view projection) {
  auto hash = syncjson::StateHash(projection);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  return hash.value_or("");
}

// RestaurantRow repeats these values as JSON text, so the two change together. The half second in
// UpdatedAt shows that fractions survive storage: the row holds 09:00:00.5Z.
Restaurant MakeRestaurant(std::string id, std::string name, std::string currency, std::string mode = "standard") {
  return Restaurant{.ID = std::move(id),
                    .Name = std::move(name),
                    .Timezone = "Europe/Moscow",
                    .Currency = std::move(currency),
                    .BusinessDayMode = std::move(mode),
                    .BusinessDayBoundaryLocalTime = "05:00",
                    .Active = true,
                    .CreatedAt = At("2024-05-01T09:00:00Z"),
                    .UpdatedAt = At("2024-05-02T09:00:00.5Z")};
}

// Leaves CurrBasicName, CurrAddName, the show flags and Locale at their defaults; a test that
// needs them sets them afterwards.
CurrencyProfile Profile(int numeric, std::string alpha, int minor, std::string name, std::string symbol) {
  return CurrencyProfile{.NumericCode = numeric,
                         .AlphaCode = std::move(alpha),
                         .MinorUnitDigits = minor,
                         .DisplayName = std::move(name),
                         .Symbol = std::move(symbol)};
}

class ReferenceStoreTest : public ::testing::Test {
 protected:
  // Runs one stream's apply in one immediate transaction, as the cloud sync does.
  Status Apply(const std::function<Status(const Context&)>& work) { return tx_.WithinTx(ctx_, work); }

  // Plays one restaurant package: upserts first, then the archive step under the same version. A
  // failing upsert returns early, which skips the archive step and fails the whole transaction.
  Status ApplyRestaurants(const std::vector<Restaurant>& restaurants, std::int64_t version, const std::string& at) {
    return Apply([&](const Context& c) -> Status {
      for (const Restaurant& r : restaurants) {
        // CloudUpdatedAt and CloudDeletedAt stay unset and are stored as NULL, as RestaurantRow
        // expects.
        NORVA_TRY_VOID(repo_.UpsertMasterRestaurant(c, r, {.CloudVersion = version, .LastSyncedAt = at}));
      }
      return repo_.ArchiveMissingMasterRestaurants(c, version, at);
    });
  }

  // Declared first because repo_ and tx_ are built from its database; members are constructed in
  // this order and destroyed in reverse, so the fixture outlives both.
  testkit::MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  sqlite::TxManager tx_{fixture_.db()};
  Context ctx_ = Context::Background();
};

// The restaurant rows exactly as the hash reads them (every column of restaurants).
std::string RestaurantRow(const std::string& id, const std::string& name, const std::string& currency,
                          std::int64_t version, const std::string& synced) {
  // The flag is the stored integer 1 and the unset sync times are null. The text fits a live row
  // of MakeRestaurant in the standard mode.
  return R"({"id":")" + id + R"(","name":")" + name + R"(","timezone":"Europe/Moscow","currency":")" + currency +
         R"(","business_day_mode":"standard","business_day_boundary_local_time":"05:00","active":1,)"
         R"("created_at":"2024-05-01T09:00:00Z","updated_at":"2024-05-02T09:00:00.5Z","cloud_version":)" +
         std::to_string(version) + R"(,"cloud_updated_at":null,"cloud_deleted_at":null,"last_synced_at":")" + synced +
         R"("})";
}

TEST_F(ReferenceStoreTest, RestaurantStreamArchivesMissingAndHashesStably) {
  // An earlier package carried a restaurant the current one no longer has.
  ASSERT_TRUE(ApplyRestaurants({MakeRestaurant("rest-old", "Old", "RUB")}, 3, "2024-05-01T10:00:00Z"));
  // rest-old is still at version 3 when the archive step runs with 7, so it is the one archived.
  // Its row stays, which is why the list below has three.
  ASSERT_TRUE(ApplyRestaurants({MakeRestaurant("rest-a", "Alpha", "RUB"), MakeRestaurant("rest-b", "Beta", "EUR")}, 7,
                               "2024-05-03T10:00:00Z"));

  auto list = repo_.ListRestaurants(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  for (const Restaurant& r : *list) EXPECT_EQ(r.Active, r.ID != "rest-old") << r.ID;
  std::string deleted_at;
  ASSERT_TRUE(fixture_.db()
                  ->QueryRowContext(ctx_, "SELECT cloud_deleted_at FROM restaurants WHERE id = 'rest-old'")
                  .Scan(deleted_at));
  // The deletion time is the synced_at of the package that lacked the restaurant.
  EXPECT_EQ(deleted_at, "2024-05-03T10:00:00Z");

  // Padding around the id must not matter, as the hash lookup trims it.
  auto hash = repo_.MasterRestaurantStateSHA256(ctx_, " rest-a ");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash,
            HashOf(R"({"restaurants":[)" + RestaurantRow("rest-a", "Alpha", "RUB", 7, "2024-05-03T10:00:00Z") + "]}"));
  // The archived restaurant hashes as the empty projection.
  EXPECT_EQ(repo_.MasterRestaurantStateSHA256(ctx_, "rest-old").value(), HashOf("{}"));

  // The same package applied again, in another order and at another time: same state.
  ASSERT_TRUE(ApplyRestaurants({MakeRestaurant("rest-b", "Beta", "EUR"), MakeRestaurant("rest-a", "Alpha", "RUB")}, 8,
                               "2024-05-04T10:00:00Z"));
  // cloud_version is now 8 and last_synced_at a day later, so equal hashes mean that StateHash
  // leaves both out of account.
  EXPECT_EQ(repo_.MasterRestaurantStateSHA256(ctx_, "rest-a").value(), *hash);

  auto got = repo_.GetRestaurant(ctx_, "rest-b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Currency, "EUR");
  EXPECT_EQ(got->CreatedAt, At("2024-05-01T09:00:00Z"));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetRestaurant(ctx_, "missing")), domainerror::kErrNotFound));
}

TEST_F(ReferenceStoreTest, CurrencyOfAnExistingRestaurantIsImmutable) {
  ASSERT_TRUE(ApplyRestaurants({MakeRestaurant("rest-a", "Alpha", "RUB")}, 1, "2024-05-03T10:00:00Z"));
  // The trigger's own abort text.
  auto raw = fixture_.db()->ExecContext(ctx_, "UPDATE restaurants SET currency = 'USD' WHERE id = 'rest-a'");
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("RESTAURANT_CURRENCY_IMMUTABLE"), std::string::npos) << raw.error().message();

  // Through the master upsert: the invalid-operation kind, and nothing of the row changes.
  Status s = ApplyRestaurants({MakeRestaurant("rest-a", "Renamed", "USD")}, 2, "2024-05-04T10:00:00Z");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), domainerror::kErrInvalidDomainOperation));
  EXPECT_EQ(s.error().message(), "invalid domain operation: restaurant currency is immutable");
  auto got = repo_.GetRestaurant(ctx_, "rest-a");
  ASSERT_TRUE(got.has_value());
  // The upsert also carried the name Renamed; the old name shows that the refused statement
  // changed no column.
  EXPECT_EQ(got->Name, "Alpha");
  EXPECT_EQ(got->Currency, "RUB");

  // The same currency again is fine; a boundary outside the table's check is an invalid operation.
  EXPECT_TRUE(ApplyRestaurants({MakeRestaurant("rest-a", "Renamed", "RUB")}, 2, "2024-05-04T10:00:00Z"));
  // "5:00" lacks the leading zero of HH:MM. The upsert runs without a transaction here, so the
  // refusal comes from this one statement.
  Restaurant bad = MakeRestaurant("rest-a", "Alpha", "RUB");
  bad.BusinessDayBoundaryLocalTime = "5:00";
  Status check = repo_.UpsertMasterRestaurant(ctx_, bad, {.CloudVersion = 2, .LastSyncedAt = "x"});
  ASSERT_FALSE(check);
  EXPECT_TRUE(Is(check.error(), domainerror::kErrInvalidDomainOperation)) << check.error().message();
}

TEST_F(ReferenceStoreTest, CurrencyStreamReplacesTheTableAndHashesUnderPayloadNames) {
  auto replace = [&](const std::vector<CurrencyProfile>& profiles) {
    return Apply(
        [&](const Context& c) { return repo_.ReplaceMasterCurrencyProfiles(c, profiles, "2024-05-03T10:00:00Z"); });
  };
  // RUB sets some of the optional members and EUR none, so the hash covers filled and empty
  // values.
  CurrencyProfile rub = Profile(643, "RUB", 2, "Russian ruble", "₽");
  rub.CurrBasicName = "рубль";
  rub.ShowAdd = true;
  rub.Locale = "ru-RU";
  const CurrencyProfile eur = Profile(978, "EUR", 2, "Euro", "€");
  const CurrencyProfile usd = Profile(840, "USD", 2, "US dollar", "$");
  // USD goes in first so that the second call has something to remove.
  ASSERT_TRUE(replace({usd}));
  ASSERT_TRUE(replace({rub, eur}));

  // Rows stand in order of numeric code, 643 before 978. Flags are 0 or 1 and empty values are
  // present, unlike in the payload JSON of CurrencyProfile, which omits them.
  const std::string expected =
      HashOf(R"({"currencies":[)"
             R"({"currency_code":643,"currency_alpha_code":"RUB","minor_unit":2,"currency_iso_name":"Russian ruble",)"
             R"("currency_symbol":"₽","curr_basic_name":"рубль","curr_add_name":"","show_add":1,)"
             R"("show_currency_basic_name":0,"locale":"ru-RU"},)"
             R"({"currency_code":978,"currency_alpha_code":"EUR","minor_unit":2,"currency_iso_name":"Euro",)"
             R"("currency_symbol":"€","curr_basic_name":"","curr_add_name":"","show_add":0,)"
             R"("show_currency_basic_name":0,"locale":""}]})");
  EXPECT_EQ(repo_.MasterCurrencyStateSHA256(ctx_).value(), expected);
  ASSERT_TRUE(replace({eur, rub}));
  EXPECT_EQ(repo_.MasterCurrencyStateSHA256(ctx_).value(), expected);

  auto found = repo_.GetCurrencyProfile(ctx_, " rub ");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Symbol, "₽");
  EXPECT_TRUE((*found)->ShowAdd);
  EXPECT_FALSE((*found)->ShowCurrencyBasicName);
  // A replaced profile is absent without being an error: the outer result succeeds and the inner
  // optional is empty.
  auto gone = repo_.GetCurrencyProfile(ctx_, "USD");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  // A lower-case code fails the table's check; the transaction keeps the previous profiles whole.
  Status bad = replace({usd, Profile(392, "jpy", 0, "Yen", "¥")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), domainerror::kErrInvalidDomainOperation)) << bad.error().message();
  // By the time jpy is refused, the delete and the insert of USD have already run, so an unchanged
  // hash shows that both were rolled back.
  EXPECT_EQ(repo_.MasterCurrencyStateSHA256(ctx_).value(), expected);

  // An empty stream is valid and clears the table; the projection then has no currencies member.
  ASSERT_TRUE(replace({}));
  EXPECT_EQ(repo_.MasterCurrencyStateSHA256(ctx_).value(), HashOf("{}"));
}

TEST_F(ReferenceStoreTest, POSBehaviorDefaultsAndStoredRow) {
  fixture_.SeedSite();
  // Relies on rest-1 having no behaviour row yet. The padding has to be gone from the returned id
  // as well as from the lookup.
  auto defaults = repo_.GetPOSBehaviorSettings(ctx_, " rest-1 ");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->RestaurantID, "rest-1");
  EXPECT_EQ(defaults->MaxOpenOrders, 3);
  EXPECT_FALSE(defaults->AllowMultipleOrdersPerTable);
  EXPECT_EQ(defaults->KitchenPrintTiming, "on_add");
  EXPECT_FALSE(defaults->AllowLiveMenuRefreshForOpenOrders);

  // The stored values differ from the defaults (5 against 3, on_order_closed against on_add, both
  // flags set), so a column that was not read would show.
  ASSERT_TRUE(fixture_.db()->ExecContext(
      ctx_,
      "INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, allow_multiple_orders_per_table, "
      "kitchen_print_timing, allow_live_menu_refresh_for_open_orders) VALUES ('rest-1', 5, 1, 'on_order_closed', 1)"));
  auto stored = repo_.GetPOSBehaviorSettings(ctx_, "rest-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->MaxOpenOrders, 5);
  EXPECT_TRUE(stored->AllowMultipleOrdersPerTable);
  EXPECT_EQ(stored->KitchenPrintTiming, "on_order_closed");
  EXPECT_TRUE(stored->AllowLiveMenuRefreshForOpenOrders);
  // The table refuses values outside its checks.
  EXPECT_FALSE(fixture_.db()->ExecContext(
      ctx_, "UPDATE restaurant_pos_behavior SET max_open_orders = 6 WHERE restaurant_id = 'rest-1'"));
}

}  // namespace norva::reference::store::repository_test
