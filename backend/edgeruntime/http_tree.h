#pragma once
// The outer levels of the back-end's one HTTP handler tree: "/metrics" answered by the metrics page
// directly (never measured, never wrapped), and every other request measured by the telemetry
// middleware on its way to the application handler (the web client wrapper and the POS API router).

#include <memory>

#include "backend/platform/httpserver/server.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

httpserver::Handler newHTTPHandlerTree(httpserver::Handler app, std::shared_ptr<telemetry::Runtime> runtime,
                                       telemetry::MetricsHandler metrics_page);

}  // namespace norva::edgeruntime
