#pragma once
// For tests and benchmarks on a migrated database: the composite over the stores the operator-session
// check reads (auth, staff, terminal) plus any further slots.

#include <memory>
#include <utility>

#include "backend/auth/store/repository.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/site.h"

namespace norva::testkit {

template <class... More>
std::shared_ptr<posstore::Repository> NewSiteTestRepository(const std::shared_ptr<sqldb::Db>& db, More&&... more) {
  return posstore::NewRepository(db, posstore::WithAuthRepository(auth::store::NewRepository(db)),
                                 posstore::WithStaffRepository(staff::store::NewRepository(db)),
                                 posstore::WithTerminalRepository(terminal::store::NewRepository(db)),
                                 std::forward<More>(more)...);
}

}  // namespace norva::testkit
