/*
 * Tests the store helpers at two levels: time texts, instant keys and error kinds on literal
 * values, and the statement helpers and the SQL function against a migrated database that each
 * such test creates for itself. ParsedKey is the reference for instant keys: it parses and formats
 * the text, and the direct path, InstantKey and norva_instant must all give the same result. Error
 * cases are judged by the kind found in the chain as well as by the message.
 */
#include "backend/platform/sqlite/store_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/tx/tx.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::sqlite::store_support_test {

using namespace std::chrono_literals;

// Has no zero-time fallback, unlike ParseDBTime, so it is meant for literals that parse.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

TEST(StoreSupport, StoredTimeText) {
  // Two changes at once: the +03:00 offset turns 12:30 into 09:30, and .120 loses its last zero.
  EXPECT_EQ(DBTime(At("2024-05-01T12:30:00.120+03:00")), "2024-05-01T09:30:00.12Z");
  EXPECT_EQ(DBTime(At("2024-05-01T09:30:00Z")), "2024-05-01T09:30:00Z");
  // One nanosecond needs all nine digits, since only trailing zeros are dropped.
  EXPECT_EQ(DBTime(At("2024-05-01T09:30:00Z") + 1ns), "2024-05-01T09:30:00.000000001Z");
  EXPECT_EQ(DBTimePtr(std::nullopt), std::nullopt);
  EXPECT_EQ(DBTimePtr(At("2024-05-01T09:30:00.5Z")), "2024-05-01T09:30:00.5Z");
}

TEST(StoreSupport, OptionalTimeReadBack) {
  EXPECT_EQ(TimePtr(std::nullopt), std::nullopt);
  EXPECT_EQ(TimePtr(std::string("2024-05-01T09:30:00+03:00")), At("2024-05-01T06:30:00Z"));
  // Unparsable text is a present zero time, not an error.
  EXPECT_EQ(TimePtr(std::string("2024-05-01 09:30:00")), Time{});
  EXPECT_EQ(TimePtr(std::string("")), Time{});
  EXPECT_EQ(ParseDBTime("garbage"), Time{});
  // Stored text beyond what the clock holds reads as unparsable, never as an overflowed instant.
  EXPECT_EQ(ParseDBTime("2424-05-01T09:00:00Z"), Time{});
  // An optional equals a plain Time only when it holds a value, so comparing with Time{} also
  // proves that the result is present.
  EXPECT_EQ(TimePtr(std::string("1500-05-01T09:00:00Z")), Time{});
}

TEST(StoreSupport, NormalizeErrTable) {
  using namespace domainerror;
  // A row with a null kind expects the very same error back. The row whose message names both a
  // unique and a check constraint fixes the order of the tests in NormalizeErr.
  struct Case {
    std::string name;
    Error in;
    const ErrorKind* kind;  // null: returned unchanged
    std::string message;
  } cases[] = {
      {"unique upper case", Error::New("UNIQUE constraint failed: orders.id"), &kErrDuplicateResource,
       "duplicate resource: UNIQUE constraint failed: orders.id"},
      {"unique lower case", Error::New("unique constraint failed: x"), &kErrDuplicateResource,
       "duplicate resource: unique constraint failed: x"},
      {"unique before check", Error::New("UNIQUE constraint ... CHECK constraint"), &kErrDuplicateResource,
       "duplicate resource: UNIQUE constraint ... CHECK constraint"},
      {"foreign key", Error::New("FOREIGN KEY constraint failed"), &kErrInvalidDomainOperation,
       "invalid domain operation: FOREIGN KEY constraint failed"},
      {"check", Error::New("CHECK constraint failed: attempts >= 0"), &kErrInvalidDomainOperation,
       "invalid domain operation: CHECK constraint failed: attempts >= 0"},
      {"application index", Error::New("duplicate application_index for order financial modifiers"),
       &kErrInvalidDomainOperation,
       "invalid domain operation: duplicate application_index for order financial modifiers"},
      {"not null", Error::New("NOT NULL constraint failed: orders.status"), nullptr,
       "NOT NULL constraint failed: orders.status"},
      {"trigger", Error::New("edge outbox recovery audit is append-only"), nullptr,
       "edge outbox recovery audit is append-only"},
  };
  for (const auto& c : cases) {
    Error out = NormalizeErr(c.in);
    EXPECT_EQ(out.message(), c.message) << c.name;
    if (c.kind == nullptr) {
      // An equal message would not be enough here: the error itself must come through, so that
      // callers can still match it.
      EXPECT_TRUE(out.SameAs(c.in)) << c.name;
    } else {
      // The kind must be in the chain and the original error must not be, so callers branch on the
      // kind and can only print the database message.
      EXPECT_TRUE(Is(out, *c.kind)) << c.name;
      // The database error survives only as text.
      EXPECT_FALSE(IsSame(out, c.in)) << c.name;
    }
  }

  // No rows, however deeply wrapped, is plain not found without the detail.
  Error no_rows = Wrap("read order 42", Error(sqldb::kErrNoRows));
  Error not_found = NormalizeErr(no_rows);
  EXPECT_TRUE(Is(not_found, kErrNotFound));
  EXPECT_EQ(not_found.message(), "not found");
  // Code that looks for kErrNoRows after normalising would miss the case; kErrNotFound has taken
  // its place.
  EXPECT_FALSE(Is(not_found, sqldb::kErrNoRows));

  // Status and Result<T> use separate overloads of NormalizeErr, so one is checked with a success
  // and the other with a failure.
  EXPECT_TRUE(NormalizeErr(Status(Ok())).has_value());
  Result<int> failed = Fail(Error::New("UNIQUE constraint failed: t.x"));
  EXPECT_TRUE(Is(testkit::RefusalOf(NormalizeErr(std::move(failed))), kErrDuplicateResource));
}

TEST(StoreSupport, StoredTimesCompareAsInstants) {
  // As text ".5Z" sorts after ".50001Z" although it is earlier.
  EXPECT_GT(std::string_view("2024-05-01T09:30:00.5Z"), std::string_view("2024-05-01T09:30:00.50001Z"));
  EXPECT_LT(CompareStoredTimes("2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00.50001Z"), 0);
  EXPECT_LT(CompareStoredTimes("2024-05-01T09:30:00Z", "2024-05-01T09:30:00.000000001Z"), 0);
  // Different texts for one instant must compare as exactly zero, because both give the same key.
  EXPECT_EQ(CompareStoredTimes("2024-05-01T12:30:00+03:00", "2024-05-01T09:30:00Z"), 0);
  EXPECT_GT(CompareStoredTimes("2024-05-01T09:30:01Z", "2024-05-01T09:30:00.999999999Z"), 0);
  EXPECT_EQ(InstantKey("2024-05-01T09:30:00.5Z"), "2024-05-01T09:30:00.500000000Z");
  EXPECT_EQ(InstantKey("not a time"), "not a time");
  EXPECT_EQ(InstantKey("2424-05-01T09:00:00Z"), "2424-05-01T09:00:00Z");
  // The year 2424 is beyond the parser's range, so its text is its own key. It still sorts after
  // 2261 because "4" is greater than "2" in the second place.
  EXPECT_GT(CompareStoredTimes("2424-05-01T09:00:00Z", "2261-12-31T23:59:59Z"), 0);
}

// The key the general way: the text parsed and written again, or the text itself.
std::string ParsedKey(std::string_view text) {
  // Built from the parser and formatter alone, without InstantKey, so the expected key does not
  // come from the code under test.
  auto parsed = ParseRFC3339(text);
  return parsed ? FormatRFC3339Fixed(*parsed, 9) : std::string(text);
}

TEST(StoreSupport, InstantKeyOfTheStoredFormIsTheParsedKey) {
  struct Case {
    std::string text;
    bool direct;  // taken by the direct path
  };
  // A false here means only that the direct path declines the text, not that the text is no time:
  // 12:30:00+03:00 is declined and then keyed by the parser, while 2023-02-29 comes back
  // unchanged. The February rows cover the century rule, where 2000 is a leap year and 1900 and
  // 2100 are not. The last two rows hold a NUL character, so they are built with an explicit
  // length; otherwise the string would end at the NUL.
  const std::vector<Case> cases = {
      {"2024-05-01T09:30:00Z", true},
      {"2024-05-01T09:30:00.5Z", true},
      {"2024-05-01T09:30:00.000000001Z", true},
      {"2024-05-01T09:30:00.123456789Z", true},
      {"2024-05-01T09:30:00.0Z", true},
      {"2024-05-01T09:30:00.1234567890Z", false},  // ten fraction digits: not a time
      {"2024-05-01T09:30:00.Z", false},
      {"2024-05-01T09:30:00xZ", false},
      {"2024-05-01T09:30:00.12a4Z", false},
      {"2024-05-01T09:30:00", false},
      {"2024-05-01T09:30:00.5", false},
      {"2024-05-01t09:30:00Z", false},  // parsed, written with "T"
      {"2024-05-01T09:30:00z", false},
      {"2024-05-01T12:30:00+03:00", false},
      {"2024-05-01T09:30:00.5-00:00", false},
      {"2024-05-01T09:30:00Z ", false},
      {" 2024-05-01T09:30:00Z", false},
      {"2024-05-01 09:30:00Z", false},
      {"2024/05/01T09:30:00Z", false},
      {"2024-05-01T09-30-00Z", false},
      {"2000-02-29T00:00:00Z", true},
      {"2024-02-29T23:59:59.999999999Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2100-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-12-31T23:59:59Z", true},
      {"2024-00-10T00:00:00Z", false},
      {"2024-13-10T00:00:00Z", false},
      {"2024-05-00T00:00:00Z", false},
      {"2024-05-32T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T23:60:00Z", false},
      {"2024-05-01T23:59:60Z", false},  // a leap second reads as the second before it
      {"2024-05-01T23:59:60.5Z", false},
      {"1678-01-01T00:00:00Z", true},
      {"1677-12-31T23:59:59.999999999Z", false},
      {"2261-12-31T23:59:59.999999999Z", true},
      {"2262-01-01T00:00:00Z", false},
      {"2424-05-01T09:00:00Z", false},
      {"0000-01-01T00:00:00Z", false},
      {"+024-05-01T09:30:00Z", false},
      {"2024-05-01T09:30:00.5ZZ", false},
      {"", false},
      {"Z", false},
      {"not a time", false},
      {std::string("2024-05-01T09:30:00\0Z", 21), false},
      {std::string("2024-05-01T09:30:00.\0Z", 22), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char key[kInstantKeyBytes];
    // The filler makes a partial write visible: after a refusal all thirty characters must still
    // be "#".
    std::fill(std::begin(key), std::end(key), '#');
    const bool direct = StoredFormInstantKey(c.text, key);
    EXPECT_EQ(direct, c.direct);
    if (direct) {
      // The key has no terminating NUL, so its length is given explicitly.
      EXPECT_EQ(std::string(key, kInstantKeyBytes), ParsedKey(c.text));
    } else {
      EXPECT_EQ(std::string(key, kInstantKeyBytes), std::string(kInstantKeyBytes, '#'));
    }
    // Checked for declined texts too, since InstantKey must hide which path was taken.
    EXPECT_EQ(InstantKey(c.text), ParsedKey(c.text));
  }
  // Every one-character change of stored times, through both paths alike.
  const std::string alphabet = "0123456789-:.TZtz+ \x7f";
  int direct_hits = 0;
  // The bases sit on edges: a leap day, the first second of the earliest year accepted and the
  // last day of the latest. Changing one digit can therefore cross a limit, as 2024 to 2023 makes
  // 29 February invalid. With 24, 20 and 22 positions and 20 characters, the loops try 1,320
  // texts.
  for (const std::string base : {"2024-02-29T23:59:59.123Z", "1678-01-01T00:00:00Z", "2261-12-31T23:59:59.9Z"}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (char ch : alphabet) {
        std::string text = base;
        text[at] = ch;
        SCOPED_TRACE(text);
        char key[kInstantKeyBytes];
        if (StoredFormInstantKey(text, key)) {
          ++direct_hits;
          EXPECT_EQ(std::string(key, kInstantKeyBytes), ParsedKey(text));
        }
        EXPECT_EQ(InstantKey(text), ParsedKey(text));
      }
    }
  }
  // Guards the loop itself: if the direct path declined everything, the comparison inside the if
  // would never run and the test would still pass.
  EXPECT_GT(direct_hits, 100);
}

TEST(StoreSupport, InstantFunctionGivesTheKeyOfEveryText) {
  testkit::MigratedDb fixture;
  // Mixes texts the direct path takes with ones it leaves to the parser, such as an offset and
  // second 60, and ones that do not parse, so both branches of the SQL function run.
  for (const std::string text : {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00.5Z", "2024-05-01T12:30:00.5+03:00",
                                 "2024-05-01T23:59:60Z", "2023-02-29T00:00:00Z", "not a time", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fixture.Text("SELECT norva_instant(?)", {text}), ParsedKey(text));
  }
}

TEST(StoreSupport, InstantFunctionOnEveryConnection) {
  testkit::MigratedDb fixture;
  auto& db = *fixture.db();
  const Context ctx = Context::Background();
  // A fatal assertion leaves only the lambda, so the calls are wrapped in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  auto check = [&] {
    std::optional<std::string> key, none;
    // SQLite gives a comparison as the integer 1 or 0, hence an integer and not a bool.
    std::int64_t ordered = 0;
    ASSERT_TRUE(
        db.QueryRowContext(ctx,
                           "SELECT norva_instant(?), norva_instant(NULL), "
                           "norva_instant('2024-05-01T09:30:00.5Z') < norva_instant('2024-05-01T09:30:00.50001Z')",
                           {"2024-05-01T12:30:00.5+03:00"})
            .Scan(key, none, ordered));
    EXPECT_EQ(key, "2024-05-01T09:30:00.500000000Z");
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(ordered, 1);
  };
  ASSERT_NO_FATAL_FAILURE(check());
  // A replacement connection (the first one discarded) gets the function too.
  {
    auto conn = db.GetConn(ctx);
    ASSERT_TRUE(conn.has_value());
    // Marked before it is closed, so that the connection is discarded and not used again.
    conn->MarkBad();
    ASSERT_TRUE(conn->Close());
  }
  // Read before the second check: a rise of exactly one proves that the check ran on a newly
  // opened connection and not on an old one that already had the function.
  const auto opened = db.OpenedConnections();
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(db.OpenedConnections(), opened + 1);
}

TEST(StoreSupport, StatementRunnerPrefersTheContextTransaction) {
  testkit::MigratedDb fixture;
  sqldb::Runner& handle = *fixture.db();
  const Context plain = Context::Background();
  // Addresses are compared because the result must be the same runner, not an equivalent one.
  EXPECT_EQ(&StatementRunner(plain, handle), &handle);
  auto conn = fixture.db()->GetConn(plain);
  ASSERT_TRUE(conn.has_value());
  // No transaction is begun; a bare connection is enough, since the choice depends only on the
  // runner the context carries. The context holds a pointer, so conn must outlive it.
  const Context in_tx = tx::WithRunner(plain, &*conn);
  EXPECT_EQ(&StatementRunner(in_tx, handle), static_cast<sqldb::Runner*>(&*conn));
}

TEST(StoreSupport, ExecNormalisesTheErrorAndNullIfEmptyBindsNull) {
  testkit::MigratedDb fixture;
  fixture.SeedSite();
  sqldb::Runner& db = *fixture.db();
  const Context ctx = Context::Background();
  // The seeded site already has role-1, so this insert breaks the uniqueness of the id.
  Status duplicate = Exec(db, ctx,
                          "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
                          "VALUES ('role-1', 'Again', '{}', 1, 't', 't')");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(Is(duplicate.error(), domainerror::kErrDuplicateResource)) << duplicate.error().message();

  ASSERT_NO_FATAL_FAILURE(fixture.Exec("CREATE TABLE texts (id INTEGER PRIMARY KEY, v TEXT)"));
  // The temporary strings live until the whole expression ends, so the bound values outlast the
  // call.
  ASSERT_TRUE(Exec(db, ctx, "INSERT INTO texts (id, v) VALUES (1, ?), (2, ?)", {NullIfEmpty(""), NullIfEmpty("x")}));
  // The fixture shows NULL as "<null>", which tells it apart from a stored empty text.
  EXPECT_EQ(fixture.NullableText("SELECT v FROM texts WHERE id = 1"), "<null>");
  EXPECT_EQ(fixture.NullableText("SELECT v FROM texts WHERE id = 2"), "x");
}

// The changed-row count and the must-change-a-row form: a statement that changed no row is
// kErrNotFound only for the latter, and a database error comes back normalised from both.
TEST(StoreSupport, ExecChangedCountsRowsAndExecChangingRowRefusesNone) {
  testkit::MigratedDb fixture;
  fixture.SeedSite();
  sqldb::Runner& db = *fixture.db();
  const Context ctx = Context::Background();
  // For the error row, changed is not compared; changed_kind decides which branch runs.
  struct Case {
    const char* name;
    const char* sql;
    std::int64_t changed;           // what ExecChanged gives; -1 for an error
    const ErrorKind* changed_kind;  // ExecChanged's error kind
    const ErrorKind* row_kind;      // ExecChangingRow's error kind; nullptr when it succeeds
  } cases[] = {
      {"one row changed", "UPDATE roles SET name = 'Till' WHERE id = 'role-1'", 1, nullptr, nullptr},
      {"no row changed", "UPDATE roles SET name = 'Till' WHERE id = 'role-9'", 0, nullptr, &domainerror::kErrNotFound},
      {"a duplicate", "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
                      "SELECT 'role-1', 'Again', '{}', 1, 't', 't'",
       -1, &domainerror::kErrDuplicateResource, &domainerror::kErrDuplicateResource},
  };
  // Both helpers run the same statement in turn, so each statement must give the same outcome
  // twice. The update does: SQLite counts a matched row as changed even when the name is already
  // "Till".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::int64_t> changed = ExecChanged(db, ctx, c.sql);
    if (c.changed_kind == nullptr) {
      ASSERT_TRUE(changed) << changed.error().message();
      EXPECT_EQ(*changed, c.changed);
    } else {
      ASSERT_FALSE(changed);
      EXPECT_TRUE(Is(changed.error(), *c.changed_kind)) << changed.error().message();
    }
    // With no row changed, ExecChanged succeeds with 0 while this call fails with kErrNotFound,
    // which is the difference between the two.
    Status row = ExecChangingRow(db, ctx, c.sql);
    if (c.row_kind == nullptr) {
      EXPECT_TRUE(row) << row.error().message();
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(Is(row.error(), *c.row_kind)) << row.error().message();
    }
  }
}

}  // namespace norva::sqlite::store_support_test
