#pragma once
// A database file in a fresh folder, opened the way the back-end opens its database and holding the
// real baseline schema, with the statement helpers tests use on it (and on any other handle). Every
// helper fails the running test when its statement fails.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/sqldb/sqldb.h"
#include "testing/temp_dir.h"

namespace norva::testkit {

// Runs statements.
void Exec(sqldb::Db& db, std::string_view sql, const sqldb::Args& args = {});
// The first column of the first row as a number (-1 when absent) or a text ("" when absent).
std::int64_t Count(sqldb::Db& db, std::string_view sql, const sqldb::Args& args = {});
std::string Text(sqldb::Db& db, std::string_view sql, const sqldb::Args& args = {});
// The first column of the first row as a text, "<null>" for NULL.
std::string NullableText(sqldb::Db& db, std::string_view sql, const sqldb::Args& args = {});

class MigratedDb {
 public:
  MigratedDb();
  ~MigratedDb();
  MigratedDb(const MigratedDb&) = delete;
  MigratedDb& operator=(const MigratedDb&) = delete;

  const std::shared_ptr<sqldb::Db>& db() const { return db_; }

  // The site of site.h; SeedPairedSite also pairs node-1 (kPairedNodeSQL).
  void SeedSite() const;
  void SeedPairedSite() const;
  // Gives the site's role exactly these permissions.
  void Grant(std::initializer_list<std::string_view> permissions) const;

  void Exec(std::string_view sql, const sqldb::Args& args = {}) const { testkit::Exec(*db_, sql, args); }
  std::int64_t Count(std::string_view sql, const sqldb::Args& args = {}) const {
    return testkit::Count(*db_, sql, args);
  }
  std::string Text(std::string_view sql, const sqldb::Args& args = {}) const { return testkit::Text(*db_, sql, args); }
  std::string NullableText(std::string_view sql, const sqldb::Args& args = {}) const {
    return testkit::NullableText(*db_, sql, args);
  }

 private:
  norva::testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
};

}  // namespace norva::testkit
