#include "common/platform/dbmigrate/steplib.h"

#include <gtest/gtest.h>

#include "common/platform/dbmigrate/dsn.h"
#include "testing/temp_dir.h"

namespace norva::dbmigrate::steplib_test {

using namespace steplib;

class NoFiles final : public Source {
 public:
  std::vector<std::string> ReadDir() const override { return {}; }
  std::optional<std::string_view> ReadFile(std::string_view) const override { return std::nullopt; }
};

// A step that fails after ending its own transaction leaves a ROLLBACK that fails too: the step's error
// is reported and its connection is not handed out again, so the next user gets a fresh one.
TEST(Provider, AConnectionWhoseRollbackFailedIsNotReused) {
  testing::TempDir dir;
  auto db = sqldb::Db::Open("sqlite", SQLiteDSN(dir.File("steps.db")));
  ASSERT_TRUE(db) << db.error().message();
  (*db)->SetMaxOpenConns(1);
  auto store = NewVersionStore("sqlite3");
  ASSERT_TRUE(store) << store.error().message();
  NoFiles files;
  auto provider = Provider::New(
      db->get(), &files,
      {WithoutGlobalRegistry(), WithStore(store->get()),
       WithFuncMigration({.version = 1, .up = [](const Context& ctx, sqldb::Runner& runner) -> Status {
                            NORVA_TRY_VOID(runner.ExecContext(ctx, "COMMIT"));
                            return Fail(norva::Error::New("step gave up"));
                          }})});
  ASSERT_TRUE(provider) << provider.error().message();

  auto up = (*provider)->UpByOne(Context::Background());
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("step gave up"), std::string::npos) << up.error().message();
  const std::uint64_t opened = (*db)->OpenedConnections();
  auto conn = (*db)->GetConn(Context::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*db)->OpenedConnections(), opened + 1);
  // A connection that failed to close leaves nothing the test could check.
  (void)conn->Close();
  (void)(*db)->Close();
}

}  // namespace norva::dbmigrate::steplib_test
