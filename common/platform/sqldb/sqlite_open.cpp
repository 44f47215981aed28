/*
 * Turns away the PostgreSQL driver name, opens the handle, holds its pool to one connection and
 * installs an initializer that sets the busy timeout and then runs the caller's own.
 */
#include "common/platform/sqldb/sqlite_open.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "common/platform/base/strings.h"

namespace norva::sqldb {

Result<std::shared_ptr<Db>> OpenSQLite(std::string_view driver_name, std::string dsn,
                                       std::chrono::milliseconds busy_timeout, ConnInitializer then) {
  if (driver_name == kPostgresDriver) return Fail(Errorf("sql: {} is not a SQLite driver", Quote(driver_name)));
  NORVA_TRY(std::shared_ptr<Db> db, Db::Open(driver_name, std::move(dsn)));
  db->SetMaxOpenConns(1);
  // SQLite takes the timeout as an int, so the count is clamped first: -5 ms becomes 0, which
  // means no waiting, and 30 days (2,592,000,000 ms) becomes 2,147,483,647 instead of overflowing.
  const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(busy_timeout.count(), 0,
                                                                              std::numeric_limits<int>::max()));
  db->SetConnInitializer([ms, then = std::move(then)](const Context& ctx, Conn& conn) -> Status {
    Connection* driver = conn.Driver();
    if (driver == nullptr || driver->raw() == nullptr) return Fail(Error::New("sql: not a SQLite connection"));
    // Set through the library, not a statement: nothing can run on the connection before it.
    if (int rc = sqlite3_busy_timeout(driver->raw(), ms); rc != SQLITE_OK) {
      return Fail(Errorf("sql: set busy timeout: {}", sqlite3_errstr(rc)));
    }
    return then ? then(ctx, conn) : Ok();
  });
  return db;
}

}  // namespace norva::sqldb
