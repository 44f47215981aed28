#pragma once
// Opening a SQLite database file of the programs' own: one pooled connection that waits out a lock
// another connection or process holds from its very first statement.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqldb {

// How long every SQLite connection of the programs waits for a lock another connection or process
// holds (a backup copy, a database tool, a monitoring read) before a statement fails as locked.
inline constexpr std::chrono::milliseconds kSQLiteBusyTimeout{5000};

// A handle on a SQLite database through a registered driver (as Db::Open) whose pool holds one
// connection. Every connection the pool opens gets the busy timeout as it opens, before any statement
// runs on it, and then the initializer when one is given. The handle's initializer is taken: a later
// SetConnInitializer replaces both (its own first statement then sets the busy timeout).
Result<std::shared_ptr<Db>> OpenSQLite(std::string_view driver_name, std::string dsn,
                                       std::chrono::milliseconds busy_timeout = kSQLiteBusyTimeout,
                                       ConnInitializer then = nullptr);

}  // namespace norva::sqldb
