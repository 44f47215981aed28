#include "backend/pos/api/api_router.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/json_io.h"
#include "backend/pos/api/middleware.h"
#include "backend/pos/api/router.h"
#include "common/platform/buildinfo/buildinfo.h"

namespace norva::posapi {

namespace api_router_internal {

// The route's own operation when it is built, else the placeholder.
HandlerFunc OperationOrPlaceholder(const HandlerFunc& operation, std::string_view name) {
  return operation ? operation : NotBuilt(name);
}

void NoContent(ApiResponseWriter& w, ApiRequest&) { w.WriteStatus(204); }

}  // namespace api_router_internal

void Health(ApiResponseWriter& w, ApiRequest&) {
  buildinfo::Info info = buildinfo::Current();
  json::Json body = {{"build", {{"revision", info.Revision}, {"time", info.Time}, {"modified", info.Modified}}},
                     {"status", "ok"}};
  httpx::JSON(w, 200, body);  // object keys sorted
}

HandlerFunc NotBuilt(std::string_view name) {
  Error err = Wrap(domainerror::kErrCapabilityNotAvailable, std::string(name) + " is not available on this node yet");
  return [err](ApiResponseWriter& w, ApiRequest& req) { httpx::WriteError(w, err, &req); };
}

HandlerFunc NewRouter(const Handler& handler) {
  using namespace api_router_internal;
  Router router;
  // The client address is the connection's peer address set by the transport; forwarded-address
  // headers are not trusted. The context carries it to the PIN budgets of the services.
  router.Use(RequestIDMiddleware());
  router.Use(PeerAddressContext());
  router.Use(RequestAuditLog());
  router.Use(RecoverJSON());
  router.Use(LocalCORS());

  router.Handle("GET", "/health", Health);
  // Never reached through the chain (the CORS step answers every OPTIONS); the same rule at routing level.
  router.Handle("OPTIONS", "/*", NoContent);
  Router::Group pages = router.Route("");
  if (handler.RequestScope) pages = pages.With(handler.RequestScope);
  for (const CheckerRoute& route : CheckerRoutes()) {
    pages.Handle(route.method, route.pattern,
                 OperationOrPlaceholder(handler.checker.*route.operation, std::string("checker.") + std::string(route.name)));
  }
  Router::Group api = router.Route("/api/v1");
  if (handler.RequestScope) api = api.With(handler.RequestScope);
  for (const Route& route : APIRoutes()) {
    api.Handle(route.method, route.pattern, OperationOrPlaceholder(handler.*route.operation, route.name));
  }
  return router.Build();
}

}  // namespace norva::posapi
