/*
 * Splits incoming requests between the metrics page and the measured application. For a measured
 * request an Exchange is built on the stack, the telemetry middleware runs around it, and the
 * inner lambda unwraps it to call the application with the original request and response.
 */
#include "backend/edgeruntime/http_tree.h"

#include <httplib.h>

namespace norva::edgeruntime {

namespace http_tree_internal {

// One request as the telemetry middleware sees it.
class Exchange final : public telemetry::HTTPExchange {
 public:
  Exchange(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}
  const Context& Ctx() const override { return ctx_; }
  void SetCtx(Context ctx) override { ctx_ = std::move(ctx); }
  std::string_view Method() const override { return req_.method; }
  std::string_view Path() const override { return req_.path; }
  telemetry::StatusWriter& status() override { return status_; }

  const httplib::Request& req_;
  httplib::Response& res_;

 private:
  Context ctx_ = Context::Background();
  telemetry::StatusWriter status_;
};

}  // namespace http_tree_internal

httpserver::Handler newHTTPHandlerTree(httpserver::Handler app, std::shared_ptr<telemetry::Runtime> runtime,
                                       telemetry::MetricsHandler metrics_page) {
  using http_tree_internal::Exchange;
  telemetry::HTTPHandler measured =
      telemetry::HTTPMiddleware(runtime.get(), [app = std::move(app)](telemetry::HTTPExchange& exchange) {
        // The cast holds because `measured` is invoked in one place, below, and is given an
        // Exchange there.
        auto& ex = static_cast<Exchange&>(exchange);
        app(ex.req_, ex.res_);
        // An answer without a status of its own is a 200.
        if (ex.res_.status > 0) ex.status().WriteStatus(ex.res_.status);
      });
  // The closure keeps `runtime` alive: the middleware was given only the raw pointer, which would
  // dangle if this capture were dropped.
  return [runtime, measured = std::move(measured), metrics_page = std::move(metrics_page)](
             const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/metrics") {
      res.status = 200;
      res.set_content(metrics_page(), std::string(telemetry::kMetricsContentType));
      return;
    }
    Exchange exchange(req, res);
    measured(exchange);
  };
}

}  // namespace norva::edgeruntime
