#pragma once
// For tests and benchmarks on a migrated database: the composite over the stores the operator-session
// check reads (auth, staff, terminal) plus any further slots, the logged-in operator of the store test
// site (store_test_site.h) and the session policy under which that operator's session is live.

#include <memory>
#include <utility>

#include "backend/auth/store/repository.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/shared/operator_session.h"
#include "backend/platform/sqlite/store_test_site.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"

namespace norva::posstore {

template <class... More>
std::shared_ptr<Repository> NewSiteTestRepository(const std::shared_ptr<sqldb::Db>& db, More&&... more) {
  return NewRepository(db, WithAuthRepository(auth::store::NewRepository(db)),
                       WithStaffRepository(staff::store::NewRepository(db)),
                       WithTerminalRepository(terminal::store::NewRepository(db)), std::forward<More>(more)...);
}

// emp-1 in session sess-1 on node-1, from client device pos-1.
inline shared::CommandMeta SiteTestOperator() {
  return shared::CommandMeta{.NodeDeviceID = sqlite::store_test_db::kNode,
                             .ClientDeviceID = "pos-1",
                             .ActorEmployeeID = sqlite::store_test_db::kEmployee,
                             .SessionID = sqlite::store_test_db::kSession,
                             .Origin = "edge_device"};
}

// The policy of the run the site's session belongs to, with the given clock.
inline shared::SessionPolicy SiteTestSessions(std::shared_ptr<const clock::Clock> clock) {
  return shared::SessionPolicy{.RuntimeSessionEpoch = sqlite::store_test_db::kSessionEpoch, .Clock = std::move(clock)};
}

}  // namespace norva::posstore
