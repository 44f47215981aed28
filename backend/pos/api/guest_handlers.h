#pragma once
// The guest directory routes: GET "/guests/status", GET "/guests", GET "/guests/{id}",
// GET "/guests/{id}/visits", POST "/guests", PATCH "/guests/{id}", POST "/guests/{id}/contacts" and
// POST "/guests/{id}/addresses". The directory carries no operator identity, so every route checks
// the operator session and its permission itself before it reads its parameters or body, and the
// directory's errors become the shared kinds.

#include <memory>

#include "backend/commandkit/operator_session.h"
#include "backend/plugins/guestsport/guestsport.h"
#include "backend/pos/api/handler.h"

namespace norva::posapi {

struct GuestHandlerDeps {
  // Null while the guests plugin is not attached: every route then answers 503 "GUESTS_UNAVAILABLE"
  // after the session check.
  std::shared_ptr<guestsport::Directory> Guests;
  std::shared_ptr<shared::OperatorRepository> Operators;
  shared::SessionPolicy Sessions;
};

// The shared error of a directory failure (the directory's own text is not passed on).
Error guestError(const Error& err);

void MountGuestHandlers(Handler& handler, GuestHandlerDeps deps);

}  // namespace norva::posapi
