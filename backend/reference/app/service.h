#pragma once
// The reference service: the operator's read of the currency profile its restaurant works in.

#include <memory>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/operator_session.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "backend/reference/app/repository.h"
#include "backend/reference/domain/currency.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::reference::app {

class Service {
 public:
  // Use NewService. Only the repository of the record is used; sessions is the policy of the
  // operator-session check.
  Service(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

  // The synced profile of the operator's restaurant's currency. Any live operator session may read it
  // (no permission). Refusals: the session check's errors unchanged; no operator behind the metadata
  // (system origins) "invalid domain operation: operator session is required"; the restaurant's read
  // error; no synced profile for its currency "domain invariant violation: currency profile is not
  // synced for restaurant currency \"...\"". There is no fallback to the built-in catalogue.
  Result<EffectiveCurrencyProfile> GetEffectiveCurrencyProfileAsOperator(const Context& ctx,
                                                                         const shared::CommandMeta& meta) const;

 private:
  std::shared_ptr<Repository> repo_;
  shared::SessionPolicy sessions_;
};

std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps, shared::SessionPolicy sessions);

}  // namespace norva::reference::app
