/*
 * Connects the guest routes to the guest directory. Each handler passes Gate first, which checks
 * the operator and the directory and writes the refusal itself, then reads its query or body,
 * calls the directory and writes the result. Failures of the directory go through Mapped and
 * guestError, which turn the port's errors into the domain errors that the API answers with.
 * Errors from the gate and from decoding are written as they are. The handlers share no mutable
 * state here, only their copies of the dependencies.
 */
#include "backend/pos/api/guest_handlers.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/api/conventions.h"
#include "backend/pos/api/responses.h"

namespace norva::posapi {

namespace guest_handlers {

using guestsport::Directory;

// The display-name change, the contact addition and the address addition: the input's keys at the
// top level next to the expected revision.
struct DisplayNameChange {
  std::int64_t ExpectedRevision = 0;
  // Optional, so that no name stays distinct from an empty one. It is passed to the directory as
  // it is.
  std::optional<std::string> DisplayName;
};
NORVA_JSON_RECORD(DisplayNameChange, (ExpectedRevision, "expected_revision"), (DisplayName, "display_name"));

struct ContactAddition {
  std::int64_t ExpectedRevision = 0;
  std::string Kind;
  std::string Value;
};
NORVA_JSON_RECORD(ContactAddition, (ExpectedRevision, "expected_revision"), (Kind, "kind"), (Value, "value"));

struct AddressAddition {
  std::int64_t ExpectedRevision = 0;
  std::string AddressLine;
  std::string Details;
  std::string Comment;
};
NORVA_JSON_RECORD(AddressAddition, (ExpectedRevision, "expected_revision"), (AddressLine, "address_line"),
                  (Details, "details"), (Comment, "comment"));

// The directory gate: the operator with the route's permission, then the attached directory. On a
// refusal the answer has been written and there is no directory.
Directory* Gate(const GuestHandlerDeps& deps, httpx::ResponseWriter& w, ApiRequest& req, std::string_view permission) {
  shared::CommandMeta meta;
  SetRequestMeta(meta, req);
  // The operator is checked before the directory, so a caller without the permission gets that
  // error even when no directory is attached.
  auto op = shared::EnsureOperatorSession(req.Ctx(), *deps.Operators, deps.Sessions, meta, permission);
  if (!op) {
    httpx::WriteError(w, op.error(), &req);
    return nullptr;
  }
  if (!deps.Guests) {
    httpx::WriteError(w, Error(domainerror::kErrGuestsUnavailable), &req);
    return nullptr;
  }
  // A borrowed pointer: the handler that calls Gate keeps its own copy of deps, which holds the
  // directory for the length of the request.
  return deps.Guests.get();
}

template <class T>
Result<T> Mapped(Result<T> result) {
  // Only the error is replaced; a good result passes through unchanged.
  if (!result) return Fail(guestError(result.error()));
  return result;
}

// A decimal integer query value; absent or empty is 0. False when present and not an int.
bool QueryInt(const ApiRequest& req, std::string_view name, int& out) {
  const std::string text = req.Query(name);
  // Set before any check, so out is 0 after a refusal too.
  out = 0;
  if (text.empty()) return true;
  const std::optional<std::int64_t> v = ParseInt64(text);
  // The range is checked before narrowing: 3000000000 parses as 64 bits but does not fit a 32-bit
  // int, and is refused instead of wrapping to another number.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(*v);
  return true;
}

}  // namespace guest_handlers

// Translates the directory's errors for the API. Both kinds of conflict become the same invariant
// violation, and an error that is not listed is reported as guests being unavailable, so its own
// text does not reach the client.
Error guestError(const Error& err) {
  using namespace guestsport;
  if (Is(err, kErrGuestNotFound)) return Error(domainerror::kErrNotFound);
  if (Is(err, kErrGuestsCloudUnavailable)) return Error(domainerror::kErrGuestsCloudUnavailable);
  if (Is(err, kErrGuestsUnavailable)) return Error(domainerror::kErrGuestsUnavailable);
  if (Is(err, kErrInvalidGuestData)) return Error(domainerror::kErrInvalidDomainOperation);
  if (Is(err, kErrGuestConflict) || Is(err, kErrGuestVersionConflict)) {
    return Error(domainerror::kErrDomainInvariantViolation);
  }
  return Error(domainerror::kErrGuestsUnavailable);
}

// Each handler captures deps by value, so the handlers stay usable after this function returns.
// Reading routes ask for the view permission and changing routes for the manage permission.
void MountGuestHandlers(Handler& handler, GuestHandlerDeps deps) {
  namespace gh = guest_handlers;
  constexpr std::string_view kView = "pos.guests.view";
  constexpr std::string_view kManage = "pos.guests.manage";
  handler.guestStatus = [deps, kView](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kView);
    if (!dir) return;
    // Wrapped in a Result for WriteOK. Unlike the other routes, this one does not use Mapped.
    WriteOK(w, req, Result<guestsport::Status>(dir->Status(req.Ctx())));
  };
  handler.searchGuests = [deps, kView](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kView);
    if (!dir) return;
    int limit = 0;
    // A query with a broken escape is refused here, before the directory may ask the cloud.
    if (req.query_malformed || !gh::QueryInt(req, "limit", limit)) {
      return httpx::WriteError(w, Error(domainerror::kErrInvalidDomainOperation), &req);
    }
    // An absent limit arrives at the directory as 0.
    WriteOK(w, req, gh::Mapped(dir->Search(req.Ctx(), {req.Query("query"), req.Query("after"), limit})));
  };
  handler.getGuest = [deps, kView](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kView);
    if (!dir) return;
    auto profile = dir->Get(req.Ctx(), req.PathValue("id"));
    // A tombstoned guest gets the same answer as an unknown one. The port's error is set before
    // Mapped, which then turns it into the domain's not-found error.
    if (profile && profile->Tombstoned) profile = Fail(Error(guestsport::kErrGuestNotFound));
    WriteOK(w, req, gh::Mapped(std::move(profile)));
  };
  handler.guestVisits = [deps, kView](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kView);
    if (!dir) return;
    int limit = 0;
    int offset = 0;
    // The checks stop at the first failure. Negative numbers are valid integers here and are
    // passed on to the directory.
    if (req.query_malformed || !gh::QueryInt(req, "limit", limit) || !gh::QueryInt(req, "offset", offset)) {
      return httpx::WriteError(w, Error(domainerror::kErrInvalidDomainOperation), &req);
    }
    WriteOK(w, req, gh::Mapped(dir->Visits(req.Ctx(), req.PathValue("id"), limit, offset)));
  };
  handler.createGuest = [deps, kManage](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kManage);
    if (!dir) return;
    auto body = httpx::Decode<guestsport::CreateProfile>(req);
    // Not sent through guestError, which would report a decoding error it does not know as guests
    // being unavailable.
    if (!body) return httpx::WriteError(w, body.error(), &req);
    WriteCreated(w, req, gh::Mapped(dir->Create(req.Ctx(), *body)));
  };
  handler.updateGuest = [deps, kManage](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kManage);
    if (!dir) return;
    auto body = httpx::Decode<gh::DisplayNameChange>(req);
    if (!body) return httpx::WriteError(w, body.error(), &req);
    // The expected revision goes along with the change; a version conflict reported by the
    // directory is answered as an invariant violation.
    WriteOK(w, req,
            gh::Mapped(dir->UpdateDisplayName(req.Ctx(), req.PathValue("id"), body->ExpectedRevision, body->DisplayName)));
  };
  handler.addGuestContact = [deps, kManage](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kManage);
    if (!dir) return;
    auto body = httpx::Decode<gh::ContactAddition>(req);
    if (!body) return httpx::WriteError(w, body.error(), &req);
    WriteCreated(w, req,
                 gh::Mapped(dir->AddContact(req.Ctx(), req.PathValue("id"), body->ExpectedRevision,
                                            {body->Kind, body->Value})));
  };
  handler.addGuestAddress = [deps, kManage](ApiResponseWriter& w, ApiRequest& req) {
    gh::Directory* dir = gh::Gate(deps, w, req, kManage);
    if (!dir) return;
    auto body = httpx::Decode<gh::AddressAddition>(req);
    if (!body) return httpx::WriteError(w, body.error(), &req);
    // Adding to a guest is answered as a creation, while the name change above is answered with
    // WriteOK.
    WriteCreated(w, req,
                 gh::Mapped(dir->AddAddress(req.Ctx(), req.PathValue("id"), body->ExpectedRevision,
                                            {body->AddressLine, body->Details, body->Comment})));
  };
}

}  // namespace norva::posapi
