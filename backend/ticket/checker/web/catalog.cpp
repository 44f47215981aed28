/*
 * Fills the catalog from the shared list of texts and picks the text for a failure. In safeError
 * the session test comes first, then the permission test, then the error kind.
 */
#include "backend/ticket/checker/web/catalog.h"

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"

namespace norva::checker::web {

catalog NewCatalog() {
  catalog t;
#define NORVA_CHECKER_CATALOG_SET_(field, text) t.field = text;
  NORVA_CHECKER_CATALOG_TEXTS(NORVA_CHECKER_CATALOG_SET_)
#undef NORVA_CHECKER_CATALOG_SET_
  return t;
}

std::string pinLockedMessage(const catalog& t, std::string_view wait_seconds) {
  // The pattern is a run-time string, so fmt::runtime is needed to pass it past the compile-time
  // format check.
  return fmt::format(fmt::runtime(t.PinLocked), wait_seconds);
}

const std::string& safeError(const catalog& t, const Error& err) {
  auto [status, body] = httpx::ClassifyError(err);
  if (status == 401) return t.SessionRequired;
  if (body.Code == "PERMISSION_DENIED" || status == 403) return t.PermissionDenied;
  if (Is(err, domainerror::kErrInvalidDomainOperation)) return t.InvalidCode;
  return t.RequestFailed;
}

}  // namespace norva::checker::web
