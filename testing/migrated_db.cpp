/*
 * Opens a database file in the test's own folder and runs each embedded migration on it in
 * catalogue order. The free helpers run one call against any handle and turn its error into a test
 * failure; the members and seeding methods pass their SQL to them on the owned handle.
 */
#include "testing/migrated_db.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "testing/site.h"

namespace norva::testkit {

void Exec(sqldb::Db& db, std::string_view sql, const sqldb::Args& args) {
  auto r = db.ExecContext(Context::Background(), sql, args);
  // FAIL returns from this function only, so the calling test carries on after the failure.
  if (!r) FAIL() << r.error().message() << "\n" << sql;
}

std::int64_t Count(sqldb::Db& db, std::string_view sql, const sqldb::Args& args) {
  // Stays -1 when the query or scan fails, which a real count cannot be.
  std::int64_t n = -1;
  Status s = db.QueryRowContext(Context::Background(), sql, args).Scan(n);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  return n;
}

std::string Text(sqldb::Db& db, std::string_view sql, const sqldb::Args& args) {
  std::string text;
  Status s = db.QueryRowContext(Context::Background(), sql, args).Scan(text);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  return text;
}

std::string NullableText(sqldb::Db& db, std::string_view sql, const sqldb::Args& args) {
  std::optional<std::string> text;
  Status s = db.QueryRowContext(Context::Background(), sql, args).Scan(text);
  EXPECT_TRUE(s) << sql << ": " << s.error().message();
  // A stored text of "<null>" would read the same as NULL.
  return text.value_or("<null>");
}

MigratedDb::MigratedDb() {
  auto opened = sqlite::OpenWithDriver(dir_.File("data/pos-edge.db"), nullptr);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    // db_ stays null here, and the member helpers dereference it.
    return;
  }
  db_ = *opened;
  // Every file of the catalogue in order, as the migration runner applies them (an annotated file's
  // markers are SQL comments).
  for (const std::string& name : migrations::Tree().List("sqlite")) {
    // List gives names relative to the folder, while Read wants the folder in front.
    auto file = migrations::Tree().Read("sqlite/" + name);
    if (!file) {
      ADD_FAILURE() << "migration " << name << " is not embedded";
      return;
    }
    if (auto r = db_->ExecContext(Context::Background(), std::string(*file)); !r) {
      ADD_FAILURE() << name << ": " << r.error().message();
      // Stops at the first failing file, since later ones may build on it.
      return;
    }
  }
}

MigratedDb::~MigratedDb() {
  // A close that fails leaves nothing a test could still check.
  if (db_) (void)db_->Close();
}

void MigratedDb::SeedSite() const { Exec(kSiteSeedSQL); }

void MigratedDb::SeedPairedSite() const {
  Exec(kSiteSeedSQL);
  Exec(kPairedNodeSQL);
}

void MigratedDb::Grant(std::initializer_list<std::string_view> permissions) const { Exec(GrantSQL(permissions)); }

}  // namespace norva::testkit
