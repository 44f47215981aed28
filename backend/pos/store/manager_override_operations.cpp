// The composite's manager override audit: forwarded unchanged to the staff store, inside the approved
// action's transaction that the context carries.

#include "backend/pos/store/repository.h"

namespace norva::posstore {

Status Repository::CreateManagerOverrideAudit(const Context& ctx, const staff::ManagerOverrideAudit& audit) {
  if (!slots_.staff) return Fail(Error::New("staff repository is not configured"));
  return slots_.staff->CreateManagerOverrideAudit(ctx, audit);
}

}  // namespace norva::posstore
