#pragma once
// Every route of the POS API over the wired services: the one place that knows which handler code
// serves which part of the handler set, so the runtime mounts the API with a single call.

#include "backend/pos/api/handler.h"
#include "backend/pos/composition/composition.h"
#include "common/platform/base/result.h"

namespace norva::posapi {

// Mounts the session, system, master-data, shift, info-centre, menu, inventory, order, pricing,
// printing, checkout, kitchen, cash, ticket, entrance checker and sync routes, the event streams and the mobile-access document over deps. Routes whose
// service is not built stay empty (and answer 501).
// The cloud-connection function of the handler set is the runtime's and is left as it is. Fails when
// a mount finds a source missing.
Status MountAll(Handler& handler, const composition::Deps& deps);

}  // namespace norva::posapi
